/*
 * Checks which folder the helper takes for snapshots, how it displays that folder and what path it
 * builds for a file in it, under different settings of MIREL_SNAPSHOTS and USERPROFILE. A table
 * row carries the expectations for both platforms, and a single parameterized body sets the
 * environment and compares the matching columns. Scoped variables put the process environment back
 * after each row, so rows do not affect one another. Outside Windows the body also fixes HOME,
 * WINEPREFIX and USER, and replaces a marker from the table with a path known only at run time.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "snapshots/snapshots.h"
#include "tests/unit/test_env.h"

namespace mirel {
namespace {

#ifdef _WIN32
constexpr bool kWindows = true;
#else
constexpr bool kWindows = false;
#endif

// Natively, without an override, the folder comes from discovery in Wine and Proton prefixes and
// USERPROFILE plays no part: the test gives it an empty home, so it is the Wine prefix's default
// (see discovery_test.cpp for the search itself), shown as it is.
constexpr const char* kNativeDefault = "(native default)";

// The variable stays unexpanded in this text, so the Windows rows expect the same display whether
// the profile is set, empty or missing.
constexpr const char* kDisplayDefault =
    R"(%USERPROFILE%\AppData\LocalLow\Hit_Zone\Invokers\aggregate_snapshots)";

// The environment as the helper may find it, and what it makes of it. The native build joins
// with "/" (see platformJoin), so the expected paths differ where a join happens.
struct FolderCase {
  const char* name;
  // nullopt removes the variable, while "" sets it to an empty value; the table has rows for both.
  std::optional<std::string> snapshots, userProfile;
  std::string wantDirWindows, wantDirNative;
  std::string wantDisplay;
  std::string wantHeroesWindows, wantHeroesNative;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the row's name instead of
// the raw bytes of the struct.
void PrintTo(const FolderCase& c, std::ostream* os) { *os << c.name; }

class SnapshotFolderTest : public ::testing::TestWithParam<FolderCase> {};

TEST_P(SnapshotFolderTest, FollowsEnvironment) {
  const FolderCase& c = GetParam();
  testing::ScopedEnv snapshots("MIREL_SNAPSHOTS", c.snapshots);
  testing::ScopedEnv profile("USERPROFILE", c.userProfile);
  // An ordinary if rather than #ifdef, so both branches are compiled on both platforms.
  if (kWindows) {
    EXPECT_EQ(snapshotDir(), c.wantDirWindows);
    EXPECT_EQ(displayDir(), c.wantDisplay);
    EXPECT_EQ(snapshotPath("PlayerHeroesModel.dat"), c.wantHeroesWindows);
    return;
  }
  // Declared before homeVar and therefore destroyed after it: HOME is restored before the folder
  // is removed.
  const testing::TempDir home;
  testing::ScopedEnv homeVar("HOME", home.text());
  // An inherited prefix must not count here, because the expected path is the .wine folder under
  // HOME.
  testing::ScopedEnv prefixVar("WINEPREFIX", std::nullopt);
  testing::ScopedEnv userVar("USER", "player");
  const std::string nativeDefault =
      home.text() + "/.wine/drive_c/users/player/AppData/LocalLow/Hit_Zone/Invokers/aggregate_snapshots";
  // Only the marker is replaced, and only then is the tail added. "D:/Snaps/PlayerHeroesModel.dat"
  // comes back unchanged, since the table already holds the file name for overrides.
  auto want = [&](const std::string& text, const std::string& tail) {
    return text == kNativeDefault ? nativeDefault + tail : text;
  };
  EXPECT_EQ(snapshotDir(), want(c.wantDirNative, ""));
  // The default is shown natively as a full path, so wantDisplay counts here only for rows with an
  // override.
  EXPECT_EQ(displayDir(), c.wantDirNative == kNativeDefault ? nativeDefault : c.wantDisplay);
  EXPECT_EQ(snapshotPath("PlayerHeroesModel.dat"), want(c.wantHeroesNative, "/PlayerHeroesModel.dat"));
}

INSTANTIATE_TEST_SUITE_P(
    Table, SnapshotFolderTest,
    ::testing::Values(
        FolderCase{"profile",
                   std::nullopt, R"(C:\Users\player)",
                   R"(C:\Users\player\AppData\LocalLow\Hit_Zone\Invokers\aggregate_snapshots)",
                   kNativeDefault,
                   kDisplayDefault,
                   R"(C:\Users\player\AppData\LocalLow\Hit_Zone\Invokers\aggregate_snapshots\PlayerHeroesModel.dat)",
                   kNativeDefault},
        FolderCase{"empty override acts as unset",
                   "", "/home/p",
                   R"(\home\p\AppData\LocalLow\Hit_Zone\Invokers\aggregate_snapshots)",
                   kNativeDefault,
                   kDisplayDefault,
                   R"(\home\p\AppData\LocalLow\Hit_Zone\Invokers\aggregate_snapshots\PlayerHeroesModel.dat)",
                   kNativeDefault},
        FolderCase{"no profile: relative folder",
                   std::nullopt, std::nullopt,
                   R"(AppData\LocalLow\Hit_Zone\Invokers\aggregate_snapshots)",
                   kNativeDefault,
                   kDisplayDefault,
                   R"(AppData\LocalLow\Hit_Zone\Invokers\aggregate_snapshots\PlayerHeroesModel.dat)",
                   kNativeDefault},
        FolderCase{"empty profile: relative folder",
                   std::nullopt, "",
                   R"(AppData\LocalLow\Hit_Zone\Invokers\aggregate_snapshots)",
                   kNativeDefault,
                   kDisplayDefault,
                   R"(AppData\LocalLow\Hit_Zone\Invokers\aggregate_snapshots\PlayerHeroesModel.dat)",
                   kNativeDefault},
        FolderCase{"non-ASCII profile",
                   std::nullopt, "C:\\Users\\Zo\u00eb \u00d6degaard",
                   "C:\\Users\\Zo\u00eb \u00d6degaard\\AppData\\LocalLow\\Hit_Zone\\Invokers\\aggregate_snapshots",
                   kNativeDefault,
                   kDisplayDefault,
                   "C:\\Users\\Zo\u00eb \u00d6degaard\\AppData\\LocalLow\\Hit_Zone\\Invokers\\aggregate_snapshots\\PlayerHeroesModel.dat",
                   kNativeDefault},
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
