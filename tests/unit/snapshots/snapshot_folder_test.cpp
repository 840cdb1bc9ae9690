#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "snapshots/snapshots.h"
#include "tests/unit/snapshots/test_env.h"

namespace mirel {
namespace {

#ifdef _WIN32
constexpr bool kWindows = true;
#else
constexpr bool kWindows = false;
#endif

constexpr const char* kDisplayDefault =
    R"(%USERPROFILE%\AppData\LocalLow\Hit_Zone\Invokers\aggregate_snapshots)";

// The environment as the helper may find it, and what it makes of it. The native build joins
// with "/" (see platformJoin), so the expected paths differ where a join happens.
struct FolderCase {
  const char* name;
  std::optional<std::string> snapshots, userProfile;
  std::string wantDirWindows, wantDirNative;
  std::string wantDisplay;
  std::string wantHeroesWindows, wantHeroesNative;
};

void PrintTo(const FolderCase& c, std::ostream* os) { *os << c.name; }

class SnapshotFolderTest : public ::testing::TestWithParam<FolderCase> {};

TEST_P(SnapshotFolderTest, FollowsEnvironment) {
  const FolderCase& c = GetParam();
  testing::ScopedEnv snapshots("MIREL_SNAPSHOTS", c.snapshots);
  testing::ScopedEnv profile("USERPROFILE", c.userProfile);
  EXPECT_EQ(snapshotDir(), kWindows ? c.wantDirWindows : c.wantDirNative);
  EXPECT_EQ(displayDir(), c.wantDisplay);
  EXPECT_EQ(snapshotPath("PlayerHeroesModel.dat"), kWindows ? c.wantHeroesWindows : c.wantHeroesNative);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SnapshotFolderTest,
    ::testing::Values(
        FolderCase{"profile",
                   std::nullopt, R"(C:\Users\player)",
                   R"(C:\Users\player\AppData\LocalLow\Hit_Zone\Invokers\aggregate_snapshots)",
                   R"(C:\Users\player/AppData/LocalLow/Hit_Zone/Invokers/aggregate_snapshots)",
                   kDisplayDefault,
                   R"(C:\Users\player\AppData\LocalLow\Hit_Zone\Invokers\aggregate_snapshots\PlayerHeroesModel.dat)",
                   R"(C:\Users\player/AppData/LocalLow/Hit_Zone/Invokers/aggregate_snapshots/PlayerHeroesModel.dat)"},
        FolderCase{"empty override acts as unset",
                   "", "/home/p",
                   R"(\home\p\AppData\LocalLow\Hit_Zone\Invokers\aggregate_snapshots)",
                   "/home/p/AppData/LocalLow/Hit_Zone/Invokers/aggregate_snapshots",
                   kDisplayDefault,
                   R"(\home\p\AppData\LocalLow\Hit_Zone\Invokers\aggregate_snapshots\PlayerHeroesModel.dat)",
                   "/home/p/AppData/LocalLow/Hit_Zone/Invokers/aggregate_snapshots/PlayerHeroesModel.dat"},
        FolderCase{"no profile: relative folder",
                   std::nullopt, std::nullopt,
                   R"(AppData\LocalLow\Hit_Zone\Invokers\aggregate_snapshots)",
                   "AppData/LocalLow/Hit_Zone/Invokers/aggregate_snapshots",
                   kDisplayDefault,
                   R"(AppData\LocalLow\Hit_Zone\Invokers\aggregate_snapshots\PlayerHeroesModel.dat)",
                   "AppData/LocalLow/Hit_Zone/Invokers/aggregate_snapshots/PlayerHeroesModel.dat"},
        FolderCase{"empty profile: relative folder",
                   std::nullopt, "",
                   R"(AppData\LocalLow\Hit_Zone\Invokers\aggregate_snapshots)",
                   "AppData/LocalLow/Hit_Zone/Invokers/aggregate_snapshots",
                   kDisplayDefault,
                   R"(AppData\LocalLow\Hit_Zone\Invokers\aggregate_snapshots\PlayerHeroesModel.dat)",
                   "AppData/LocalLow/Hit_Zone/Invokers/aggregate_snapshots/PlayerHeroesModel.dat"},
        FolderCase{"non-ASCII profile",
                   std::nullopt, "C:\\Users\\Zo\u00eb \u00d6degaard",
                   "C:\\Users\\Zo\u00eb \u00d6degaard\\AppData\\LocalLow\\Hit_Zone\\Invokers\\aggregate_snapshots",
                   "C:\\Users\\Zo\u00eb \u00d6degaard/AppData/LocalLow/Hit_Zone/Invokers/aggregate_snapshots",
                   kDisplayDefault,
                   "C:\\Users\\Zo\u00eb \u00d6degaard\\AppData\\LocalLow\\Hit_Zone\\Invokers\\aggregate_snapshots\\PlayerHeroesModel.dat",
                   "C:\\Users\\Zo\u00eb \u00d6degaard/AppData/LocalLow/Hit_Zone/Invokers/aggregate_snapshots/PlayerHeroesModel.dat"},
        // An override is taken verbatim, shown verbatim, and only the join normalises it.
        FolderCase{"override with trailing backslash",
                   R"(D:\Snaps\)", "C:\\Users\\player",
                   R"(D:\Snaps\)", R"(D:\Snaps\)", R"(D:\Snaps\)",
                   R"(D:\Snaps\PlayerHeroesModel.dat)", R"(D:\Snaps\/PlayerHeroesModel.dat)"},
        FolderCase{"override with forward slashes",
                   "D:/Snaps", std::nullopt,
                   "D:/Snaps", "D:/Snaps", "D:/Snaps",
                   R"(D:\Snaps\PlayerHeroesModel.dat)", "D:/Snaps/PlayerHeroesModel.dat"},
        FolderCase{"override neither trimmed, unquoted nor expanded",
                   R"( "%TEMP%\x" )", std::nullopt,
                   R"( "%TEMP%\x" )", R"( "%TEMP%\x" )", R"( "%TEMP%\x" )",
                   R"( "%TEMP%\x" \PlayerHeroesModel.dat)", R"( "%TEMP%\x" /PlayerHeroesModel.dat)"}));

}  // namespace
}  // namespace mirel
