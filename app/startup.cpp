#include "app/startup.h"

#include <system_error>
#include <thread>
#include <utility>

#include "api/gate.h"
#include "api/status_feed.h"
#include "winplat/diagnostics.h"
#include "winplat/link_registration.h"
#include "winplat/platform.h"
#include "winplat/unicode.h"

namespace mirel {

namespace {
constexpr std::string_view kLinkScheme = "mirelhelper:";
// The error that binding a port the system has reserved gives (WSAEACCES); the native build
// has no such reservation, and its listen never fails with a Windows code (its EACCES, 13 in
// the POSIX domain, is another failure).
constexpr ErrorCode kReservedPortError = windowsCode(10013);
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

namespace {
bool isHelper(const PortHolder& holder, std::string_view ownExeName) {
  const std::string_view name = holder.exeName;
  return equalFold(name, "MirelHelper.exe") || equalFold(name, "mirel-helper") ||
         (!ownExeName.empty() && equalFold(name, ownExeName));
}
}  // namespace

RefusedStartBox refusedStartBox(const Error& listenError, const std::optional<PortHolder>& holder,
                                std::string_view ownExeName) {
  const RefusedStartBox alreadyRunning{alreadyRunningText(listenError.text), kMessageInformation};
  const std::string port = std::to_string(kPort);
  if (holder && holder->otherUser) {
    const bool named = !holder->userName.empty();
    const std::string who = named ? holder->userName : std::string("that user");
    return {"Mirel Helper can't start: port " + port + " is in use by a program of another user of this PC" +
                (named ? ", " + holder->userName : std::string()) +
                " (perhaps their own Mirel Helper). Only one user at a time can run Mirel Helper on a PC."
                "\n\nAsk " + who + " to quit it, or sign " + (named ? who : std::string("them")) +
                " out, then start Mirel Helper again.",
            kMessageWarning};
  }
  if (holder) {
    const std::string_view name = holder->exeName;
    if (isHelper(*holder, ownExeName) || holder->pid == 0) return alreadyRunning;
    std::string text = "Mirel Helper can't start: another program is using port " + port +
                       ", which Mirel Helper needs.\n\nThat program is ";
    if (!name.empty()) text.append(name).append(", ");
    text += "process id " + std::to_string(holder->pid) +
            ". Quit it (or end it in Task Manager), then start Mirel Helper again.";
    return {std::move(text), kMessageWarning};
  }
  if (listenError.code == kReservedPortError) {
    return {"Mirel Helper can't start: Windows has reserved port " + port +
                " for other uses (Hyper-V, WSL and Docker reserve ranges of ports), so no program "
                "may listen on it.\n\nTo see the reserved port ranges, run this command in a "
                "Command Prompt:\n\nnetsh interface ipv4 show excludedportrange protocol=tcp",
            kMessageWarning};
  }
  return alreadyRunning;
}

std::string refusedStartLine(ErrorCode listenCode, const std::optional<PortHolder>& holder,
                             std::string_view ownExeName) {
  const std::string port = std::to_string(kPort);
  if (!holder) return "cannot start on port " + port + ": " + errorText(listenCode);
  const std::string pid = std::to_string(holder->pid);
  if (holder->otherUser && !holder->userName.empty()) {
    return "cannot start: port " + port + " is in use by a program of the user " + holder->userName +
           " (perhaps their own Mirel Helper); only one user at a time can run Mirel Helper here";
  }
  if (holder->pid == 0 || holder->otherUser) {
    return "cannot start: port " + port + " is in use by a program of another user (perhaps their own Mirel Helper)";
  }
  if (isHelper(*holder, ownExeName)) {
    return "Mirel Helper is already running (process id " + pid + ") and serves http://127.0.0.1:" + port +
           "; this copy ends";
  }
  const std::string name = holder->exeName.empty() ? std::string("a program") : holder->exeName;
  return "cannot start: port " + port + " is in use by " + name + " (process id " + pid +
         "); end that program (kill " + pid + "), then start Mirel Helper again";
}

StartupSteps defaultSteps(std::function<void()> runDesktop) {
  return StartupSteps{
      .registerLink = [] { registerLink(); },
      .listen = [] { return listen(kPort); },
      .message = [](std::string_view caption, std::string_view text,
                    unsigned flags) { message(caption, text, flags); },
      .findPortHolder = [] { return portHolder(kPort); },
      .serve =
          [](Listener listener) {
            // Serving ends only when it has failed for good (nothing asks it to stop); the helper
            // goes on without its API (the tray stays), so this is the one trace of it.
            const Status served = serve(std::move(listener), route, {}, {.statusFeed = &systemStatusFeed()});
            if (!served) reportFailure("the server stopped", served.error());
          },
      .runDesktop = std::move(runDesktop),
  };
}

void runHelper(const std::optional<std::string>& firstArg, const StartupSteps& steps) {
  // Before the single-instance check, so that a refused copy also leaves its own path in the
  // registration.
  steps.registerLink();

  const bool launchedByLink = firstArg && isLinkArgument(*firstArg);

  Result<Listener> listener = steps.listen();
  if (!listener) {
    // A link start stays silent whatever the cause: the page that opened the link already
    // talks to the running copy, or has its own way of telling the player. Otherwise the box
    // says what holds the port, so that the player is not sent looking for an icon that is not
    // there.
    if (!launchedByLink) {
      const std::optional<PortHolder> holder = steps.findPortHolder ? steps.findPortHolder() : std::nullopt;
      std::string ownName;
      if (const Result<std::string> own = executablePath()) {
        ownName = own->substr(own->find_last_of("/\\") + 1);
      }
      const RefusedStartBox box = refusedStartBox(listener.error(), holder, ownName);
      steps.message(kAlreadyRunningCaption, box.text, box.flags);
    }
    return;
  }

  try {
    std::thread(steps.serve, std::move(*listener)).detach();
  } catch (const std::system_error& e) {
    // No thread for the server: the helper goes on without its API, as when serving ends.
    reportFailure("starting the server failed", e.what());
  }

  steps.runDesktop();
}

}  // namespace mirel
