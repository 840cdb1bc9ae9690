// The startup sequence shared by both builds.
#pragma once

#include <functional>
#include <string_view>

namespace mirel {

// True when `firstArg` (the first command-line argument, UTF-8), lower-cased by the simple
// Unicode mapping, begins with "mirelhelper:".
bool isLinkArgument(std::string_view firstArg);

// Runs the startup sequence: register the link scheme, claim the port (or tell the user that
// the helper already runs, unless a link started it), start the server, then hand the calling
// thread to `runDesktop` (the tray on Windows, a wait for a signal natively). Returns the exit
// status, always 0.
int runHelper(bool launchedByLink, const std::function<void()>& runDesktop);

}  // namespace mirel
