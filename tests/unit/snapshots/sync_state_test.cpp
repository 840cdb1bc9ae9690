#include <gtest/gtest.h>

#include <limits>
#include <optional>

#include "snapshots/snapshots.h"

namespace mirel {
namespace {

constexpr int64_t kTen = 36'000;  // 10:00:00 as seconds of the day; only differences matter

struct StateCase {
  const char* name;
  std::optional<FileTime> saved;
  FileTime now;
  SyncState want;
};

void PrintTo(const StateCase& c, std::ostream* os) { *os << c.name; }

class StateAtTest : public ::testing::TestWithParam<StateCase> {};

TEST_P(StateAtTest, Judges) {
  const StateCase& c = GetParam();
  EXPECT_EQ(syncStateName(syncStateAt(c.saved, c.now)), syncStateName(c.want));
}

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

INSTANTIATE_TEST_SUITE_P(
    Table, StateAtTest,
    ::testing::Values(
        StateCase{"none", std::nullopt, {kTen, 0}, SyncState::Missing},
        // Saved at 10:00:05.000: still settling at 10:00:19.999, ready at 10:00:20.000.
        StateCase{"one ms short", FileTime{kTen + 5, 0}, {kTen + 19, 999'000'000}, SyncState::Processing},
        StateCase{"one ns short", FileTime{kTen + 5, 0}, {kTen + 19, 999'999'999}, SyncState::Processing},
        StateCase{"exactly 15 s", FileTime{kTen + 5, 0}, {kTen + 20, 0}, SyncState::Ready},
        // The nanoseconds borrow across a second.
        StateCase{"borrow short", FileTime{kTen, 500'000'000}, {kTen + 15, 499'999'999}, SyncState::Processing},
        StateCase{"borrow exact", FileTime{kTen, 500'000'000}, {kTen + 15, 500'000'000}, SyncState::Ready},
        StateCase{"just saved", FileTime{kTen, 0}, {kTen, 0}, SyncState::Processing},
        // Dated a minute ahead: settling until the clock has passed it by 15 s.
        StateCase{"future", FileTime{kTen + 60, 0}, {kTen, 0}, SyncState::Processing},
        StateCase{"future, passed by 14 s", FileTime{kTen + 60, 0}, {kTen + 74, 0}, SyncState::Processing},
        StateCase{"future, passed by 15 s", FileTime{kTen + 60, 0}, {kTen + 75, 0}, SyncState::Ready},
        // Ages beyond the 64-bit range of nanoseconds clamp instead of wrapping.
        StateCase{"far past", FileTime{kMin, 0}, {kMax, 999'999'999}, SyncState::Ready},
        StateCase{"far future", FileTime{kMax, 999'999'999}, {kMin, 0}, SyncState::Processing},
        StateCase{"ns overflow", FileTime{0, 0}, {kMax / 1'000'000'000 + 1, 0}, SyncState::Ready}));

}  // namespace
}  // namespace mirel
