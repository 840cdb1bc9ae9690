// The tray menu: a table of its entries, the status lines and their refresh, and the event loop
// that carries out the picks of its items. Portable: it speaks to the shell only through a Facility
// and to the rest of the program only through the functions in TrayDeps, so tests can fake
// both.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "snapshots/snapshots.h"
#include "tray/events.h"
#include "tray/facility.h"
#include "tray/local_time.h"
#include "winplat/platform.h"
#include "winplat/result.h"

namespace mirel::tray {

// What the status lines are made of.
struct Roster {
  std::optional<FileTime> saved;  // nullopt: no roster file readable
  SyncState state = SyncState::Missing;
};
struct StatusSources {
  std::function<bool()> gameRunning;
  std::function<bool()> launcherInstalled;  // asked only while the game is not running
  std::function<Roster()> roster;           // one read of the roster files
  std::function<CivilTime(FileTime)> localTime;
};
// The program's own sources: the game's process and launcher, the snapshot folder, the
// machine's time zone (tray/system_status.cpp).
StatusSources systemStatus();

// What one refresh shows: the sources are each asked once.
struct Facts {
  bool gameRunning = false;
  bool launcherInstalled = false;  // false while the game runs: not asked then
  SyncState state = SyncState::Missing;
  std::optional<CivilTime> saved;  // the last save, in local time
};
Facts readFacts(const StatusSources& status);

// What the menu's items do.
struct Actions {
  std::function<bool()> launchGame;  // false: the launcher is missing and nothing was opened
  std::function<void(std::string_view url)> openURL;
  std::function<bool()> startsAtLogin;
  std::function<Status(bool on)> setStartAtLogin;
  std::function<void(std::string_view caption, std::string_view text, unsigned flags)> message;
  // Ends the process at once with status 0. In the program it does not return; if it does (in
  // tests), the event loop returns after it.
  std::function<void()> exitProcess;
};

struct TrayDeps {
  IconImages icon;  // must outlive the tray
  StatusSources status;
  Actions actions;
  std::chrono::milliseconds tickPeriod{5000};
};

// The entries of the built menu: one for each row of the table below, in its order.
struct MenuItems {
  std::vector<ItemId> ids;    // ids[i] is the entry of menuRows()[i]
  std::vector<ItemId> picks;  // the entries whose rows have an action
  // The entry of the row named `row`; kNoItem when the table has none.
  ItemId id(std::string_view row) const;
};
inline constexpr ItemId kNoItem = ~ItemId{0};

// ---- The menu as data -------------------------------------------------------------------
// One row per entry, top to bottom. A row's title is fixed (`text`) or made from the facts at
// every refresh (`title`); a row with `shown` is hidden while it answers false (its title is
// then neither made nor set); a row without an action is a greyed-out status line. Adding a
// line to the menu is adding a row here (tray/menu.cpp) and, for an item, its action.
enum class EntryKind { Item, Checkbox, Separator };
// Carries out a pick to its end; false ends the event loop.
using MenuAction = bool (*)(Facility& tray, const MenuItems& items, const TrayDeps& deps);
struct MenuRow {
  std::string_view name;  // how actions and tests find the entry; empty for a separator
  EntryKind kind = EntryKind::Item;
  std::string_view text;
  std::string (*title)(const Facts&) = nullptr;
  bool (*shown)(const Facts&) = nullptr;     // nullptr: always there
  MenuAction action = nullptr;
  bool (*checked)(const Actions&) = nullptr;  // a checkbox's state when the menu is built
};
std::span<const MenuRow> menuRows();

// ---- Texts ------------------------------------------------------------------------------
inline constexpr std::string_view kRunningTitle = "● Mirel Helper is running";
inline constexpr std::string_view kSiteTitle = "Open Vantoria";
inline constexpr std::string_view kQuitTitle = "Quit Mirel Helper";
inline constexpr std::string_view kLoginFailedCaption = "Couldn't change Start at sign-in";
#ifdef _WIN32
inline constexpr std::string_view kLoginTitle = "Start when I sign in to Windows";
inline constexpr std::string_view kLoginFailedHint =
    "\n\nYou can also turn it on in Settings → Apps → Startup.";
#else
// Linux has no Windows to sign in to; the switch is the systemd user unit's enablement.
inline constexpr std::string_view kLoginTitle = "Start when I sign in";
inline constexpr std::string_view kLoginFailedHint =
    "\n\nYou can also run: systemctl --user enable mirel-helper.service";
#endif

std::string_view gameTitle(bool gameRunning);
std::string_view launchTitle(bool launcherInstalled);
std::string_view syncTitle(SyncState state);
// "Mar 5, 2025 2:07 PM": English month abbreviation, day and hour without leading zero,
// 12-hour clock; the same whatever the user's regional settings.
std::string formatSavedTime(const CivilTime& t);
std::string savedTitle(const CivilTime& t);  // "Game roster saved " + formatSavedTime(t)
std::string iconTooltip();   // "Mirel Helper for " + site host
std::string rosterPageURL();  // "https://" + site host + "/invokers/?sync=helper#roster"


// ---- The menu ---------------------------------------------------------------------------
// Sets the icon and tooltip, adds an entry for each row and runs the first refresh.
MenuItems buildMenu(Facility& tray, const TrayDeps& deps);

// Reads the facts once and rewrites the rows that follow them: titles made from the facts, and
// rows shown or hidden.
void refresh(Facility& tray, const MenuItems& items, const StatusSources& status);

// Switches start at sign-in to the opposite of the checkbox's state, shows a warning box if
// that fails, and then sets the checkbox to what the system reports.
void switchStartAtLogin(Facility& tray, const MenuItems& items, const Actions& actions);

// The event task: for ever, waits for a tick (a refresh) or a pick of an entry with an action
// and carries it out to its end. Returns when an action ends the loop (Quit, once exitProcess
// has returned).
void handleEvents(Facility& tray, EventHub& hub, const MenuItems& items, const TrayDeps& deps);

// The on-ready action: builds the menu, then starts the ticker and the event task (a detached
// thread that lives as long as the process) and returns. `tray` and `hub` must outlive the
// process's other threads.
void ready(Facility& tray, EventHub& hub, TrayDeps deps);

}  // namespace mirel::tray
