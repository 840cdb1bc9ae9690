// The startup sequence shared by both builds: link registration, the single-instance rule
// (whoever holds the loopback port is the running helper), the server, then the desktop part.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "api/server.h"
#include "winplat/port_holder.h"

namespace mirel {

// True when `firstArg` (the first command-line argument, UTF-8), lower-cased by the simple
// Unicode mapping, is at least 12 bytes long and its first 12 bytes are "mirelhelper:".
bool isLinkArgument(std::string_view firstArg);

// The first argument with which the setup program starts the copy it has installed (Windows).
inline constexpr std::string_view kInstalledFlag = "--installed";

// The caption and the text of the box that a refused start shows; `listenError` is the text of
// the error that claiming the port gave.
inline constexpr std::string_view kAlreadyRunningCaption = "Mirel Helper";
std::string alreadyRunningText(std::string_view listenError);

// The box of a refused start (caption kAlreadyRunningCaption), told by what holds the port and
// by `listenError`, the error that claiming the port gave:
//   - a program of another user (their own helper, most likely): a warning that names that
//     user's account where it is known and says that one user at a time can run the helper;
//   - a Mirel Helper of this user (an executable named as this one, or as the helper is), or a
//     holder that cannot be found out: the already-running box, alreadyRunningText of the
//     error's text with the information flag;
//   - another program: a warning that names its executable and process id and says to quit it;
//   - nobody, while the error is WSAEACCES in the Windows domain (Windows has reserved the port,
//     as Hyper-V, WSL or Docker do): a warning that says so and gives the command that lists
//     the reserved ranges.
struct RefusedStartBox {
  std::string text;
  unsigned flags = 0;
};
RefusedStartBox refusedStartBox(const Error& listenError, const std::optional<PortHolder>& holder,
                                std::string_view ownExeName);

// The one line that the native helper writes for a refused start, in the words of a Linux
// user, told by what holds the port as refusedStartBox tells it: a program of another user,
// named (or, with no name, a listener found but not its process); this helper already running;
// another program, named with its process id; or, with nothing found, the system's text for
// `listenCode`.
std::string refusedStartLine(ErrorCode listenCode, const std::optional<PortHolder>& holder,
                             std::string_view ownExeName);

// The operations the sequence calls, in its order. defaultSteps() gives the real ones; tests
// pass their own.
struct StartupSteps {
  std::function<void()> registerLink;
  std::function<Result<Listener>()> listen;
  std::function<void(std::string_view caption, std::string_view text, unsigned flags)> message;
  // What holds the port when listen fails (nullopt: nothing found). May be left empty.
  std::function<std::optional<PortHolder>()> findPortHolder;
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
//   4. on failure: unless launchedByLink, steps.message(kAlreadyRunningCaption, box text, box
//      flags) with the box of refusedStartBox for what steps.findPortHolder() finds, which
//      returns when the box is closed; then return (a link start looks nothing up);
//   5. steps.serve(listener) on a detached thread;
//   6. steps.runDesktop() until it returns.
// `firstArg` is the first argument after the program name, nullopt when there is none. The
// caller ends the process with status 0 at once when it returns (ExitProcess / _exit), because
// the server thread may still run and must never see static destructors.
void runHelper(const std::optional<std::string>& firstArg, const StartupSteps& steps);

}  // namespace mirel
