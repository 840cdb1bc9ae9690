/*
 * Checks the conversion of a time in seconds and nanoseconds to whole milliseconds since 1970,
 * running one parameterised test per table row; results must round down on both sides of the epoch
 * and stop at the int64_t limits.
 */
#include <gtest/gtest.h>

#include <limits>

#include "winplat/filetime.h"

namespace mirel {
namespace {

struct MillisCase {
  const char* name;
  // Nanoseconds count forward from the second, even before the epoch: {-1, 999'500'000} is -1000 +
  // 999.5 = -0.5 ms, which rounds down to -1, where truncation would give 0.
  FileTime time;
  int64_t want;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// MillisCase.
void PrintTo(const MillisCase& c, std::ostream* os) { *os << c.name; }

class UnixMillisTest : public ::testing::TestWithParam<MillisCase> {};

TEST_P(UnixMillisTest, DropsFractionsTowardsTheEarlierTime) {
  const MillisCase& c = GetParam();
  EXPECT_EQ(unixMillis(c.time), c.want);
}

// As seconds, either limit would overflow when multiplied by 1000; as results, they are the values
// to clamp to.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

INSTANTIATE_TEST_SUITE_P(
    Table, UnixMillisTest,
    ::testing::Values(MillisCase{"epoch", {0, 0}, 0},
                      MillisCase{"2024-01-01T00:00:00Z", {1'704'067'200, 0}, 1'704'067'200'000},
                      MillisCase{"1970-01-01T00:00:01.9999999Z", {1, 999'999'900}, 1999},
                      MillisCase{"sub-millisecond after the epoch", {0, 999'999}, 0},
                      MillisCase{"1969-12-31T23:59:59.9995Z", {-1, 999'500'000}, -1},
                      MillisCase{"one ns before the epoch", {-1, 999'999'999}, -1},
                      MillisCase{"whole second before the epoch", {-1, 0}, -1000},
                      MillisCase{"1969-12-31T23:59:58.000999999Z", {-2, 999'999}, -2000},
                      MillisCase{"1601-01-01T00:00:00Z", {-11'644'473'600, 0}, -11'644'473'600'000},
                      MillisCase{"beyond the range, late", {kMax, 999'999'999}, kMax},
                      MillisCase{"beyond the range, early", {kMin, 0}, kMin}));

}  // namespace
}  // namespace mirel
