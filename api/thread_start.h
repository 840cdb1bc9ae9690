// Starting the server's own detached threads with a chosen stack size (pthreads, or
// _beginthreadex on Windows). Internal to the API module.
#pragma once

#include <cstddef>

#include "winplat/result.h"

namespace mirel {

// Starts a detached thread that runs fn(arg) on a stack of `stackBytes` (on Windows a
// reservation: pages are committed only as the stack grows into them). On failure fn never runs.
Status startThread(void (*fn)(void*), void* arg, size_t stackBytes);

}  // namespace mirel
