#include "winplat/filetime.h"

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

}  // namespace mirel
