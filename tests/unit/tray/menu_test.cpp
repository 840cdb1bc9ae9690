// The menu as the user sees it: its entries for each state of the game, the launcher and the
// roster, the last-saved time format, and the order of entries through hiding and showing.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>

#include "build_config.h"
#include "fake_tray.h"
#include "fake_world.h"
#include "tray/menu.h"
#include "tray/menu_layout.h"

namespace mirel::tray {
namespace {

// The checkbox's text: Linux has no Windows to sign in to.
#ifdef _WIN32
#define LOGIN_TITLE "Start when I sign in to Windows"
#else
#define LOGIN_TITLE "Start when I sign in"
#endif
// LOGIN_TITLE is a macro so that it can merge with the mark as adjacent string literals. The marks
// are the ones FakeTray::lines() puts before a checkbox.
const std::string kLoginOff = "[ ] " LOGIN_TITLE;
const std::string kLoginOn = "[x] " LOGIN_TITLE;

using testing::FakeTray;
using testing::FakeWorld;
using Lines = std::vector<std::string>;

// 2025-03-05 14:07:30 UTC; the fake world shows times in UTC.
constexpr FileTime kMarch5 = {1741183650, 0};

// A std::string, so that the tests below can join literals to it with +.
const std::string kSite = build::kSiteHost;

// The lines the table gives: the rows named in `titles` with the title given there (nullopt:
// not shown), every other row with its fixed text, the sign-in checkbox as `loginOn` says.
using Titles = std::map<std::string_view, std::optional<std::string>>;
Lines tableLines(const Titles& titles, bool loginOn = false) {
  Lines out;
  for (const MenuRow& row : menuRows()) {
    std::string title(row.text);
    if (auto it = titles.find(row.name); it != titles.end()) {
      if (!it->second) continue;
      title = *it->second;
    } else if (row.title || row.shown) {
      ADD_FAILURE() << "the case gives no title for row " << row.name;
    }
    switch (row.kind) {
      case EntryKind::Separator: out.push_back("---"); break;
      case EntryKind::Checkbox: out.push_back((loginOn ? "[x] " : "[ ] ") + title); break;
      case EntryKind::Item: out.push_back(row.action ? title : "(" + title + ")"); break;
    }
  }
  return out;
}

const std::string kGameAway = "○ Invokers: Titan Legacy isn't running";
const std::string kGameOn = "● Invokers: Titan Legacy is running";
const std::string kNotFound = "Game roster files not found: open the game";
const std::string kSavedMarch5 = "Game roster saved Mar 5, 2025 2:07 PM";
const std::string kLaunch = "Launch Invokers: Titan Legacy";
const std::string kGet = "Get Invokers: Titan Legacy…";
const std::optional<std::string> kNone;

// The whole menu written out once, so that the fixed texts and the order are pinned here too
// and not only in the table.
TEST(MenuTable, GivesTheMenuAsWrittenOut) {
  FakeWorld world;
  FakeTray tray;
  buildMenu(tray, world.deps());
  EXPECT_EQ(tray.lines(),
            (Lines{"(● Mirel Helper is running)", "(○ Invokers: Titan Legacy isn't running)",
                   "(Game roster files not found: open the game)", "---",
                   "Launch Invokers: Titan Legacy", "Open Vantoria", "---", "Quit Mirel Helper",
                   kLoginOff}));
}

// Every entry with an action is one the event loop waits for, and every other line but a
// separator is greyed out.
TEST(MenuTable, PicksAreTheRowsWithAnAction) {
  FakeWorld world;
  FakeTray tray;
  const MenuItems items = buildMenu(tray, world.deps());
  const std::span<const MenuRow> rows = menuRows();
  ASSERT_EQ(items.ids.size(), rows.size());
  std::vector<ItemId> want;
  for (size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].action) want.push_back(items.ids[i]);
    if (rows[i].kind != EntryKind::Separator) {
      EXPECT_EQ(tray.entry(items.ids[i]).disabled, rows[i].action == nullptr) << rows[i].name;
    }
  }
  EXPECT_EQ(items.picks, want);
  EXPECT_EQ(items.id("no such row"), kNoItem);
}

struct StateCase {
  const char* name;
  bool gameRunning;
  bool launcherInstalled;
  SyncState sync;
  std::optional<FileTime> saved;
  Titles want;  // the lines that follow the state
};

// Names the failing row in GoogleTest's output instead of dumping the struct's bytes.
void PrintTo(const StateCase& c, std::ostream* os) { *os << c.name; }

class MenuStates : public ::testing::TestWithParam<StateCase> {};

TEST_P(MenuStates, ShowTheLinesOfTheState) {
  const StateCase& c = GetParam();
  FakeWorld world;
  world.gameRunning = c.gameRunning;
  world.launcherInstalled = c.launcherInstalled;
  world.sync = c.sync;
  world.saved = c.saved;
  FakeTray tray;
  buildMenu(tray, world.deps());
  EXPECT_EQ(tray.lines(), tableLines(c.want));
}

INSTANTIATE_TEST_SUITE_P(
    Table, MenuStates,
    ::testing::Values(
        StateCase{"nothing there", false, true, SyncState::Missing, std::nullopt,
                  {{"game", kGameAway}, {"sync", kNotFound}, {"saved", kNone}, {"launch", kLaunch}}},
        StateCase{"no launcher", false, false, SyncState::Missing, std::nullopt,
                  {{"game", kGameAway}, {"sync", kNotFound}, {"saved", kNone}, {"launch", kGet}}},
        StateCase{"game saving", true, true, SyncState::Processing, kMarch5,
                  {{"game", kGameOn},
                   {"sync", "◌ Processing: the game is saving your roster…"},
                   {"saved", kSavedMarch5},
                   {"launch", kNone}}},
        StateCase{"game running, roster ready", true, false, SyncState::Ready, kMarch5,
                  {{"game", kGameOn}, {"sync", "✓ Ready to sync"}, {"saved", kSavedMarch5}, {"launch", kNone}}},
        StateCase{"game ended, roster ready", false, true, SyncState::Ready, kMarch5,
                  {{"game", kGameAway}, {"sync", "✓ Ready to sync"}, {"saved", kSavedMarch5}, {"launch", kLaunch}}},
        StateCase{"game running, files gone", true, true, SyncState::Missing, std::nullopt,
                  {{"game", kGameOn}, {"sync", kNotFound}, {"saved", kNone}, {"launch", kNone}}}));

TEST(MenuBuild, SetsIconTooltipAndSignInStateOnce) {
  FakeWorld world;
  world.signInEntry = true;
  const std::vector<unsigned char> ico = {0, 0, 1, 0, 7, 0, 42};
  FakeTray tray;
  const MenuItems items = buildMenu(tray, world.deps(ico));
  EXPECT_EQ(tray.icon(), ico);
  EXPECT_EQ(tray.tooltip(), "Mirel Helper for " + kSite);
  EXPECT_TRUE(tray.checked(items.id("login")));
  EXPECT_EQ(tray.lines().back(), kLoginOn);
  // The ticker is not part of building: exactly the first refresh ran.
  EXPECT_EQ(world.refreshes, 1);
}

TEST(MenuRefresh, FollowsTheWorldAndAsksTheLauncherOnlyWhileTheGameIsAway) {
  FakeWorld world;
  FakeTray tray;
  const MenuItems items = buildMenu(tray, world.deps());
  const StatusSources status = world.deps().status;
  EXPECT_EQ(world.launcherAsked, 1);

  // The game starts and saves: the launch item goes, the saved line comes, in their places.
  world.gameRunning = true;
  world.sync = SyncState::Processing;
  world.saved = kMarch5;
  refresh(tray, items, status);
  EXPECT_EQ(world.launcherAsked, 1);
  EXPECT_EQ(tray.lines(), tableLines({{"game", kGameOn},
                                      {"sync", "◌ Processing: the game is saving your roster…"},
                                      {"saved", kSavedMarch5},
                                      {"launch", kNone}}));

  // The game ends and the launcher is gone meanwhile; the roster files vanish.
  world.gameRunning = false;
  world.launcherInstalled = false;
  world.sync = SyncState::Missing;
  world.saved.reset();
  refresh(tray, items, status);
  EXPECT_EQ(world.launcherAsked, 2);
  EXPECT_EQ(tray.lines(),
            tableLines({{"game", kGameAway}, {"sync", kNotFound}, {"saved", kNone}, {"launch", kGet}}));
  EXPECT_TRUE(tray.entry(items.id("game")).disabled);
  EXPECT_FALSE(tray.entry(items.id("launch")).disabled);
}

struct TimeCase {
  CivilTime at;
  const char* want;
};

// The rows cover the edges of the 12-hour clock: hour 0 becomes 12 AM, 12 stays 12 PM and 13
// becomes 1 PM. Minutes are padded to two digits, but days and hours are not, as in "Jan 1, 2025
// 9:07 AM".
TEST(SavedTime, IsWrittenInTheFixedEnglishForm) {
  const TimeCase cases[] = {
      {{2025, 3, 5, 14, 7}, "Mar 5, 2025 2:07 PM"},
      {{2024, 11, 10, 0, 5}, "Nov 10, 2024 12:05 AM"},
      {{2025, 6, 15, 12, 30}, "Jun 15, 2025 12:30 PM"},
      {{2025, 1, 1, 9, 7}, "Jan 1, 2025 9:07 AM"},
      {{2025, 12, 31, 23, 59}, "Dec 31, 2025 11:59 PM"},
      {{2025, 2, 28, 11, 59}, "Feb 28, 2025 11:59 AM"},
      {{2025, 4, 30, 13, 0}, "Apr 30, 2025 1:00 PM"},
      {{2025, 9, 9, 0, 0}, "Sep 9, 2025 12:00 AM"},
  };
  for (const TimeCase& c : cases) EXPECT_EQ(formatSavedTime(c.at), c.want);
}

// The title has no parentheses of its own; those in the menu lines come from FakeTray's rendering
// of disabled entries.
TEST(SavedTime, TitleNamesTheSave) {
  EXPECT_EQ(savedTitle({2025, 3, 5, 14, 7}), "Game roster saved Mar 5, 2025 2:07 PM");
}

struct UtcCase {
  // Seconds since 1970-01-01 00:00 UTC, negative for earlier times.
  int64_t sec;
  CivilTime want;
};

// Second -1 must round down to 23:59 of the previous day; division that truncates toward zero
// would land on 1970. The year 2000 has a February 29 because it is divisible by 400, and 2100 has
// none. The last row is the start of the Windows FILETIME epoch.
TEST(CivilUtc, ConvertsAcrossEpochLeapDaysAndCenturies) {
  const UtcCase cases[] = {
      {0, {1970, 1, 1, 0, 0}},
      {-1, {1969, 12, 31, 23, 59}},
      {951782400, {2000, 2, 29, 0, 0}},
      {1741183650, {2025, 3, 5, 14, 7}},
      {4107542399, {2100, 2, 28, 23, 59}},  // 2100 is no leap year
      {-11644473600, {1601, 1, 1, 0, 0}},
  };
  for (const UtcCase& c : cases) {
    const CivilTime t = civilUtc({c.sec, 0});
    // Ties the fields into tuples, so the comparison needs no operator== on CivilTime.
    EXPECT_EQ(std::tie(t.year, t.month, t.day, t.hour, t.minute),
              std::tie(c.want.year, c.want.month, c.want.day, c.want.hour, c.want.minute))
        << c.sec;
  }
}

#ifndef _WIN32
// The machine's zone, not UTC: a fixed zone nine hours east moves the clock.
TEST(LocalTime, FollowsTheMachinesZone) {
  const char* old = std::getenv("TZ");
  // Copied before setenv, which may invalidate the pointer from getenv. Afterwards old is only
  // tested for null, to tell an unset TZ from an empty one.
  const std::string saved = old ? old : "";
  // POSIX counts offsets westward, so -9 lies nine hours east of UTC: 14:07 becomes 23:07.
  setenv("TZ", "XST-9", 1);
  // Makes the C library read the changed TZ.
  tzset();
  const CivilTime t = localTime({1741183650, 0});
  // Restored before the expectation, so that the rest of the program runs in the machine's own
  // zone again.
  if (old) setenv("TZ", saved.c_str(), 1); else unsetenv("TZ");
  tzset();
  EXPECT_EQ(formatSavedTime(t), "Mar 5, 2025 11:07 PM");
}
#endif

// The query has to stand before the #, since a browser does not send the fragment to the server.
TEST(Addresses, RosterPageOnTheSite) {
  EXPECT_EQ(rosterPageURL(), "https://" + kSite + "/invokers/?sync=helper#roster");
}

// Any sequence of hides and shows leaves the visible entries in the order of adding. The menu is
// kept as a Windows menu keeps it: a list changed only by removal and insertion at the
// positions the layout gives.
TEST(MenuLayoutOrder, SurvivesAnySequenceOfHidesAndShows) {
  constexpr size_t kEntries = 10;
  // std::mt19937 gives the same sequence everywhere, so the seed and step in a failure message are
  // enough to repeat it.
  for (unsigned seed = 1; seed <= 200; ++seed) {
    std::mt19937 rng(seed);
    MenuLayout layout;
    std::vector<size_t> menu;
    for (size_t i = 0; i < kEntries; ++i) {
      const size_t e = layout.add();
      // The position is asked for while the entry is still hidden, and only then is it marked
      // visible, the same order as in FakeTray::showLocked.
      menu.insert(menu.begin() + static_cast<std::ptrdiff_t>(layout.insertPosition(e)), e);
      layout.setVisible(e, true);
    }
    for (int step = 0; step < 60; ++step) {
      const size_t e = rng() % kEntries;
      if (rng() % 2) {
        // A hidden entry has no position, so hiding it again changes nothing.
        if (auto pos = layout.position(e)) {
          // Checks that the layout points at this very entry before it is erased; at() throws if
          // the position lies beyond the list.
          ASSERT_EQ(menu.at(*pos), e) << "seed " << seed;
          menu.erase(menu.begin() + static_cast<std::ptrdiff_t>(*pos));
          layout.setVisible(e, false);
        }
      } else if (!layout.visible(e)) {
        // With 0, 2 and 5 visible, entry 3 has to go in at position 2, between 2 and 5.
        menu.insert(menu.begin() + static_cast<std::ptrdiff_t>(layout.insertPosition(e)), e);
        layout.setVisible(e, true);
      }
      // Built from visibility alone, without the positions under test. Going through the indexes
      // in ascending order works because entries are numbered from 0 as they are added.
      std::vector<size_t> want;
      for (size_t i = 0; i < kEntries; ++i)
        if (layout.visible(i)) want.push_back(i);
      ASSERT_EQ(menu, want) << "seed " << seed << " step " << step;
    }
  }
}

// The same through the menu's own refresh: the game and the saves come and go in every
// combination and the entries that are there stand in the order of the table.
TEST(MenuLayoutOrder, RefreshesKeepTheTableOrder) {
  FakeWorld world;
  FakeTray tray;
  const MenuItems items = buildMenu(tray, world.deps());
  std::mt19937 rng(7);
  for (int step = 0; step < 100; ++step) {
    world.gameRunning = rng() % 2;
    world.saved = rng() % 2 ? std::optional<FileTime>(kMarch5) : std::nullopt;
    refresh(tray, items, world.deps().status);
    const Lines want = tableLines({{"game", world.gameRunning ? kGameOn : kGameAway},
                                   {"sync", kNotFound},
                                   {"saved", world.saved ? std::optional(kSavedMarch5) : kNone},
                                   {"launch", world.gameRunning ? kNone : std::optional(kLaunch)}});
    ASSERT_EQ(tray.lines(), want) << "step " << step;
  }
}

}  // namespace
}  // namespace mirel::tray
