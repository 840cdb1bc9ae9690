#include <gtest/gtest.h>

#include <string_view>

#include "snapshots/snapshots.h"

namespace mirel {
namespace {

struct JoinCase {
  std::string_view base, name, want;
};

void PrintTo(const JoinCase& c, std::ostream* os) { *os << '"' << c.base << "\" + \"" << c.name << '"'; }

class WindowsJoinTest : public ::testing::TestWithParam<JoinCase> {};

TEST_P(WindowsJoinTest, Joins) {
  const JoinCase& c = GetParam();
  EXPECT_EQ(joinPathWindows(c.base, c.name), c.want);
}

INSTANTIATE_TEST_SUITE_P(
    Table, WindowsJoinTest,
    ::testing::Values(
        // Snapshot folders as users set them.
        JoinCase{R"(D:\Snaps\)", "PlayerHeroesModel.dat", R"(D:\Snaps\PlayerHeroesModel.dat)"},
        JoinCase{"D:/Snaps", "PlayerHeroesModel.dat", R"(D:\Snaps\PlayerHeroesModel.dat)"},
        JoinCase{R"(C:\Users\player)", R"(AppData\LocalLow\Hit_Zone\Invokers\aggregate_snapshots)",
                 R"(C:\Users\player\AppData\LocalLow\Hit_Zone\Invokers\aggregate_snapshots)"},
        JoinCase{"", R"(AppData\LocalLow)", R"(AppData\LocalLow)"},
        // Drives, bare drives and UNC volumes stay as written.
        JoinCase{R"(C:\a)", "b", R"(C:\a\b)"},
        JoinCase{R"(C:\)", "b", R"(C:\b)"},
        JoinCase{"C:", "b", "C:b"},
        JoinCase{"C:", R"(\b)", R"(C:\b)"},
        JoinCase{"C:", "", "C:"},
        JoinCase{R"(\\server\share\x)", "b", R"(\\server\share\x\b)"},
        JoinCase{R"(\\server\share)", "b", R"(\\server\share\b)"},
        JoinCase{"//server/share/x", "b", R"(//server/share\x\b)"},
        // ".." resolves, but never past the root or into the volume.
        JoinCase{R"(C:\a\b\..)", "c", R"(C:\a\c)"},
        JoinCase{R"(C:\a\..\..\..)", "b", R"(C:\b)"},
        JoinCase{R"(\\server\share\..\..)", "b", R"(\\server\share\b)"},
        JoinCase{R"(\..)", "b", R"(\b)"},
        JoinCase{R"(a\..\..)", "b", R"(..\b)"},
        JoinCase{"a", R"(..\..\c)", R"(..\c)"},
        JoinCase{R"(a\..)", "", "."},
        // Forward slashes, repeated separators, "." parts and trailing separators.
        JoinCase{"C:/a//b/./c/", "d", R"(C:\a\b\c\d)"},
        JoinCase{R"(C:\a\\\)", R"(\\b)", R"(C:\a\b)"},
        JoinCase{R"(C:\a\)", "", R"(C:\a)"},
        JoinCase{"a", ".", "a"},
        // Leading separators of the next part never make a UNC path.
        JoinCase{"\\", R"(\server\share)", R"(\server\share)"},
        // Resolving never turns a relative path into one on a drive.
        JoinCase{R"(a\..)", "c:x", R"(.\c:x)"},
        JoinCase{"", "", ""}));

class PosixJoinTest : public ::testing::TestWithParam<JoinCase> {};

TEST_P(PosixJoinTest, Joins) {
  const JoinCase& c = GetParam();
  EXPECT_EQ(joinPathPosix(c.base, c.name), c.want);
}

INSTANTIATE_TEST_SUITE_P(
    Table, PosixJoinTest,
    ::testing::Values(JoinCase{"/tmp/x", "PlayerModel.dat", "/tmp/x/PlayerModel.dat"},
                      JoinCase{"/tmp/x/", "/PlayerModel.dat", "/tmp/x/PlayerModel.dat"},
                      JoinCase{"//tmp//x/./y/..", "a", "/tmp/x/a"},
                      JoinCase{"/..", "a", "/a"},
                      JoinCase{"rel/..", "../a", "../a"},
                      // Backslashes and colons are ordinary name characters here.
                      JoinCase{R"(a\b)", "c", R"(a\b/c)"},
                      JoinCase{"C:", "a", "C:/a"},
                      JoinCase{"", "a", "a"}));

}  // namespace
}  // namespace mirel
