// Conversions between FileTime and other time formats. Pure functions.
#pragma once

#include <cstdint>

#include "winplat/platform.h"

namespace mirel {

// 100-nanosecond intervals between 1601-01-01 and 1970-01-01 (UTC).
inline constexpr uint64_t kWindowsTicksTo1970 = 116'444'736'000'000'000;

// A Windows FILETIME value (100-ns intervals since 1601-01-01 UTC, as one 64-bit number) as a
// FileTime: whole seconds rounded towards the earlier time, the rest in nanoseconds.
FileTime fileTimeFromWindows(uint64_t ticks);

// Milliseconds since 1970-01-01T00:00:00Z, any fraction dropped towards the earlier time; times
// beyond the 64-bit range of milliseconds saturate.
int64_t unixMillis(FileTime t);

}  // namespace mirel
