// The one thread on which the program calls into the shell (ShellExecuteW). Shell extensions and
// URL-protocol handlers may be COM objects, so the shell wants COM initialised on the calling
// thread, as a single-threaded apartment without OLE1 DDE; connection threads and the tray's
// event thread hand their shell calls to this thread instead of initialising COM themselves.
#pragma once

#include <chrono>
#include <functional>

namespace mirel {

// Runs `work` on the shell thread (started, with COM initialised, on first use) and waits until
// it has run or `wait` has passed. False when it had not run in time (it still runs later; it
// must own what it uses) or no thread could be started.
bool runOnShellThread(std::function<void()> work, std::chrono::milliseconds wait);

}  // namespace mirel
