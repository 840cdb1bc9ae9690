// The one way the helper tells of a failure that nobody asked about: a tray call that failed,
// the server that stopped serving, a shell open or a link registration that failed. A
// GUI-subsystem program has no stderr, so on Windows the line goes to OutputDebugStringW, where
// DebugView and debuggers see it; the native build writes it to stderr. Thread-safe; never fails.
#pragma once

#include <string_view>

#include "winplat/result.h"

namespace mirel {

// Writes one line, "Mirel Helper: <what>: <why>": `what` says what failed, with its context,
// `why` is the system's text (or the error's).
void reportFailure(std::string_view what, std::string_view why);
inline void reportFailure(std::string_view what, const Error& e) { reportFailure(what, e.text); }

}  // namespace mirel
