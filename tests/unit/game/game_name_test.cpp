#include <gtest/gtest.h>

#include <string_view>

#include "game/game.h"

namespace mirel {
namespace {

struct NameCase {
  std::string_view exe;
  bool want;
};

void PrintTo(const NameCase& c, std::ostream* os) { *os << '"' << c.exe << '"'; }

class GameNameTest : public ::testing::TestWithParam<NameCase> {};

TEST_P(GameNameTest, Matches) {
  const NameCase& c = GetParam();
  EXPECT_EQ(isGameExeName(c.exe), c.want);
}

using namespace std::string_view_literals;

INSTANTIATE_TEST_SUITE_P(
    Table, GameNameTest,
    ::testing::Values(NameCase{"Invokers.exe", true},
                      NameCase{"INVOKERS.EXE", true},
                      NameCase{"invokers.exe", true},
                      // Characters that fold to the same letter: KELVIN SIGN and LONG S.
                      NameCase{"Invo\u212Aers.exe", true},
                      NameCase{"Invoker\u017F.exe", true},
                      // Whole name only.
                      NameCase{"InvokersLauncher.exe", false},
                      NameCase{"Invokers.exe.bak", false},
                      NameCase{"Invokers", false},
                      NameCase{"xInvokers.exe", false},
                      NameCase{"Invokers.exe ", false},
                      NameCase{"Invokers.exe\0"sv, false},
                      NameCase{"", false},
                      // Folding, not lower-casing: CAPITAL I WITH DOT ABOVE lower-cases to "i"
                      // but has no simple folding.
                      NameCase{"\u0130nvokers.exe", false}));

}  // namespace
}  // namespace mirel
