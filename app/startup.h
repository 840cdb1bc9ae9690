// The startup sequence shared by both builds: link registration, the single-instance rule
// (whoever holds the loopback port is the running helper), the server, then the desktop part.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "api/server.h"

namespace mirel {

// True when `firstArg` (the first command-line argument, UTF-8), lower-cased by the simple
// Unicode mapping, is at least 12 bytes long and its first 12 bytes are "mirelhelper:".
bool isLinkArgument(std::string_view firstArg);

// The caption and the text of the box that a refused start shows; `listenError` is the text of
// the error that claiming the port gave.
inline constexpr std::string_view kAlreadyRunningCaption = "Mirel Helper";
std::string alreadyRunningText(std::string_view listenError);

// The operations the sequence calls, in its order. defaultSteps() gives the real ones; tests
// pass their own.
struct StartupSteps {
  std::function<void()> registerLink;
  std::function<Result<Listener>()> listen;
  std::function<void(std::string_view caption, std::string_view text, unsigned flags)> message;
  // Runs on a thread of its own that nobody waits for; owns the listener from then on.
  std::function<void(Listener)> serve;
  // Takes the calling thread until the desktop part ends (the tray on Windows, a wait for a
  // stop signal natively).
  std::function<void()> runDesktop;
};

// The real steps: registerLink, listen on 127.0.0.1:47313, the system message box, serve with
// the request gate as handler, and `runDesktop`.
StartupSteps defaultSteps(std::function<void()> runDesktop);

// Runs the startup sequence on the calling thread:
//   1. steps.registerLink() (every copy, also one that is refused below);
//   2. launchedByLink = firstArg && isLinkArgument(*firstArg);
//   3. steps.listen();
//   4. on failure: unless launchedByLink, steps.message(kAlreadyRunningCaption,
//      alreadyRunningText(error), 0x40), which returns when the box is closed; then return;
//   5. steps.serve(listener) on a detached thread;
//   6. steps.runDesktop() until it returns.
// `firstArg` is the first argument after the program name, nullopt when there is none. Returns
// the exit status, always 0. The caller ends the process with it at once (ExitProcess / _exit),
// because the server thread may still run and must never see static destructors.
int runHelper(const std::optional<std::string>& firstArg, const StartupSteps& steps);

}  // namespace mirel
