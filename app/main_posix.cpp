// The headless helper for Linux: the API without a tray. It runs until SIGINT or SIGTERM.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>

#include "app/startup.h"

namespace {

// Waits on the main thread until SIGINT or SIGTERM arrives. Both are blocked in every thread
// (the mask is set before any thread starts and threads inherit it), so no handler runs on a
// server thread and the signal is taken here.
void waitForStopSignal(const sigset_t& stopSignals) {
  int received = 0;
  while (sigwait(&stopSignals, &received) != 0) {
  }
}

}  // namespace

int main(int argc, char** argv) {
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  std::optional<std::string> firstArg;
  if (argc > 1) firstArg = argv[1];

  const int status = mirel::runHelper(
      firstArg, mirel::defaultSteps([&stopSignals] { waitForStopSignal(stopSignals); }));

  // The server threads may still be running: end here, without static destructors.
  std::fflush(nullptr);
  _exit(status);
}
