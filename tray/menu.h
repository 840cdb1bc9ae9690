// The tray menu: its ten entries, the status lines and their refresh, and the event loop that
// carries out the picks of its items. Portable: it speaks to the shell only through a Facility
// and to the rest of the program only through the functions in TrayDeps, so tests can fake
// both.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "snapshots/snapshots.h"
#include "tray/events.h"
#include "tray/facility.h"
#include "tray/local_time.h"
#include "winplat/platform.h"
#include "winplat/result.h"

namespace mirel::tray {

// What the status lines are made of. Each is asked afresh on every refresh.
struct StatusSources {
  std::function<bool()> gameRunning;
  std::function<bool()> launcherInstalled;  // asked only while the game is not running
  std::function<SyncState()> state;
  std::function<std::optional<FileTime>()> lastSaved;  // nullopt: no roster file readable
  std::function<CivilTime(FileTime)> localTime;
};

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
  std::span<const unsigned char> icon;  // the bytes of the ICO file; must outlive the tray
  StatusSources status;
  Actions actions;
  std::chrono::milliseconds tickPeriod{5000};
};

// The entries that stay in use after the menu is built.
struct MenuItems {
  ItemId running = 0, game = 0, sync = 0, saved = 0, launch = 0, site = 0, quit = 0, login = 0;
};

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
// Sets the icon and tooltip, adds the ten entries and runs the first refresh.
MenuItems buildMenu(Facility& tray, const TrayDeps& deps);

// Rewrites the game, launch, sync and saved lines from the status sources.
void refresh(Facility& tray, const MenuItems& items, const StatusSources& status);

// Switches start at sign-in to the opposite of the checkbox's state, shows a warning box if
// that fails, and then sets the checkbox to what the system reports.
void switchStartAtLogin(Facility& tray, const MenuItems& items, const Actions& actions);

// The event task: for ever, waits for a tick or a pick of the launch, site, sign-in or quit item
// and carries it out to its end. Returns only when exitProcess does.
void handleEvents(Facility& tray, EventHub& hub, const MenuItems& items, const TrayDeps& deps);

// The on-ready action: builds the menu, then starts the ticker and the event task (a detached
// thread that lives as long as the process) and returns. `tray` and `hub` must outlive the
// process's other threads.
void ready(Facility& tray, EventHub& hub, TrayDeps deps);

}  // namespace mirel::tray
