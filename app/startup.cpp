#include "app/startup.h"

#include <system_error>
#include <thread>
#include <utility>

#include "api/endpoints.h"
#include "api/gate.h"
#include "winplat/link_registration.h"
#include "winplat/platform.h"
#include "winplat/unicode.h"

namespace mirel {

namespace {
constexpr std::string_view kLinkScheme = "mirelhelper:";
}  // namespace

bool isLinkArgument(std::string_view firstArg) {
  // Lowering may change a character's byte length (U+212A KELVIN SIGN, 3 bytes, lowers to "k"),
  // so the prefix is compared on the lowered text, not on the argument's first 12 bytes.
  return toLowerSimple(firstArg).starts_with(kLinkScheme);
}

std::string alreadyRunningText(std::string_view listenError) {
  std::string text =
      "Mirel Helper is already running: look for its icon by the clock (you may need to click ^ "
      "to see it).\n\n(";
  text.append(listenError).append(")");
  return text;
}

StartupSteps defaultSteps(std::function<void()> runDesktop) {
  return StartupSteps{
      .registerLink = [] { registerLink(); },
      .listen = [] { return listen(kPort); },
      .message = [](std::string_view caption, std::string_view text,
                    unsigned flags) { message(caption, text, flags); },
      .serve = [](Listener listener) { (void)serve(std::move(listener), route, releaseFileBuffers); },
      .runDesktop = std::move(runDesktop),
  };
}

int runHelper(const std::optional<std::string>& firstArg, const StartupSteps& steps) {
  // Before the single-instance check, so that a refused copy also leaves its own path in the
  // registration.
  steps.registerLink();

  const bool launchedByLink = firstArg && isLinkArgument(*firstArg);

  Result<Listener> listener = steps.listen();
  if (!listener) {
    // Whatever the cause, the port is taken to be held by a running helper. A link start stays
    // silent: the page that opened the link already talks to the running copy.
    if (!launchedByLink) {
      steps.message(kAlreadyRunningCaption, alreadyRunningText(listener.error().text),
                    kMessageInformation);
    }
    return 0;
  }

  try {
    std::thread(steps.serve, std::move(*listener)).detach();
  } catch (const std::system_error&) {
    // No thread for the server: the helper goes on without its API, as when serving ends.
  }

  steps.runDesktop();
  return 0;
}

}  // namespace mirel
