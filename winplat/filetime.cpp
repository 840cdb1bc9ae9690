#include "winplat/filetime.h"

#include <limits>

namespace mirel {

FileTime fileTimeFromWindows(uint64_t ticks) {
  constexpr uint64_t kTicksPerSecond = 10'000'000;
  constexpr uint32_t kNanosPerTick = 100;
  // Unsigned arithmetic on each side of 1970: every 64-bit tick count fits without overflow.
  if (ticks >= kWindowsTicksTo1970) {
    const uint64_t t = ticks - kWindowsTicksTo1970;
    return {static_cast<int64_t>(t / kTicksPerSecond),
            static_cast<uint32_t>(t % kTicksPerSecond) * kNanosPerTick};
  }
  const uint64_t before = kWindowsTicksTo1970 - ticks;
  const uint64_t wholeSeconds = (before + kTicksPerSecond - 1) / kTicksPerSecond;
  const uint64_t rest = wholeSeconds * kTicksPerSecond - before;
  return {-static_cast<int64_t>(wholeSeconds), static_cast<uint32_t>(rest) * kNanosPerTick};
}

int64_t unixMillis(FileTime t) {
  // sec is already rounded down and nsec counts forwards from it, so truncating nsec drops any
  // fraction of a millisecond towards the earlier time, before 1970 as well. Times beyond the
  // 64-bit range of milliseconds saturate instead of overflowing.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  const int64_t millis = static_cast<int64_t>(t.nsec / 1'000'000);
  if (t.sec > (kMax - millis) / 1000) return kMax;
  if (t.sec < kMin / 1000) return kMin;
  return t.sec * 1000 + millis;
}

}  // namespace mirel
