/*
 * Builds the tray menu and then keeps it current from a detached event thread. ready() runs
 * buildMenu and its first refresh on the calling thread, then moves the dependencies and the
 * ticker into the thread that runs handleEvents. There each tick or pick is carried out to its end
 * before the next wait, so a long action delays the refreshes. The status lines are rebuilt from
 * their sources each time; the only state read back from the menu is the sign-in check mark.
 */
#include "tray/menu.h"

#include <array>
#include <memory>
#include <thread>

#include "build_config.h"

namespace mirel::tray {

std::string_view gameTitle(bool gameRunning) {
  return gameRunning ? "● Invokers: Titan Legacy is running"
                     : "○ Invokers: Titan Legacy isn't running";
}

std::string_view launchTitle(bool launcherInstalled) {
  return launcherInstalled ? "Launch Invokers: Titan Legacy" : "Get Invokers: Titan Legacy…";
}

std::string_view syncTitle(SyncState state) {
  switch (state) {
    case SyncState::Ready: return "✓ Ready to sync";
    case SyncState::Processing: return "◌ Processing: the game is saving your roster…";
    case SyncState::Missing: break;
  }
  return "Game roster files not found: open the game";
}

std::string formatSavedTime(const CivilTime& t) {
  static constexpr std::array<std::string_view, 12> kMonths = {
      "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // A month outside 1..12 shows as "Jan" rather than reading past the table.
  std::string out(kMonths[(t.month >= 1 && t.month <= 12) ? t.month - 1 : 0]);
  // Hours 0 and 12 both show as 12, and 13 shows as 1; AM or PM comes from the 24-hour value.
  const int hour12 = t.hour % 12 == 0 ? 12 : t.hour % 12;
  out += ' ' + std::to_string(t.day) + ", " + std::to_string(t.year) + ' ' +
         std::to_string(hour12) + ':' + (t.minute < 10 ? "0" : "") + std::to_string(t.minute) +
         (t.hour < 12 ? " AM" : " PM");
  return out;
}

std::string savedTitle(const CivilTime& t) { return "Game roster saved " + formatSavedTime(t); }

std::string iconTooltip() { return std::string("Mirel Helper for ") + build::kSiteHost; }

std::string rosterPageURL() {
  return std::string("https://") + build::kSiteHost + "/invokers/?sync=helper#roster";
}

MenuItems buildMenu(Facility& tray, const TrayDeps& deps) {
  MenuItems m;
  tray.setIcon(deps.icon);
  tray.setTooltip(iconTooltip());
  m.running = tray.addItem(kRunningTitle);
  tray.disable(m.running);
  // The status lines get their text from the first refresh below.
  for (ItemId* line : {&m.game, &m.sync, &m.saved}) {
    *line = tray.addItem("");
    tray.disable(*line);
  }
  tray.addSeparator();
  // A provisional title: the first refresh replaces it, or hides the entry if the game is running.
  m.launch = tray.addItem(launchTitle(true));
  m.site = tray.addItem(kSiteTitle);
  tray.addSeparator();
  m.quit = tray.addItem(kQuitTitle);
  m.login = tray.addCheckbox(kLoginTitle, deps.actions.startsAtLogin());
  refresh(tray, m, deps.status);
  return m;
}

void refresh(Facility& tray, const MenuItems& items, const StatusSources& status) {
  if (status.gameRunning()) {
    tray.setTitle(items.game, gameTitle(true));
    tray.hide(items.launch);
  } else {
    tray.setTitle(items.game, gameTitle(false));
    tray.setTitle(items.launch, launchTitle(status.launcherInstalled()));
    tray.show(items.launch);
  }
  tray.setTitle(items.sync, syncTitle(status.state()));
  if (const std::optional<FileTime> saved = status.lastSaved()) {
    tray.setTitle(items.saved, savedTitle(status.localTime(*saved)));
    tray.show(items.saved);
  } else {
    tray.hide(items.saved);
  }
}

void switchStartAtLogin(Facility& tray, const MenuItems& items, const Actions& actions) {
  // The wish is the opposite of what the menu shows; the system is not asked first.
  if (Status done = actions.setStartAtLogin(!tray.checked(items.login)); !done)
    actions.message(kLoginFailedCaption, done.error().text + std::string(kLoginFailedHint),
                    kMessageWarning);
  // Whatever happened, the check mark shows what the system now has.
  tray.setChecked(items.login, actions.startsAtLogin());
}

void handleEvents(Facility& tray, EventHub& hub, const MenuItems& items, const TrayDeps& deps) {
  // Only these items can produce a pick. The array outlives every wait(), which keeps just a view
  // of it.
  const std::array<ItemId, 4> picks = {items.site, items.launch, items.login, items.quit};
  for (;;) {
    const Event e = hub.wait(picks);
    if (e.kind == Event::Kind::Tick) {
      refresh(tray, items, deps.status);
    } else if (e.item == items.site) {
      deps.actions.openURL(rosterPageURL());
    } else if (e.item == items.launch) {
      // Without a launcher the pick leads to the game's site instead. The refresh after it shows a
      // change at once, not at the next tick.
      if (!deps.actions.launchGame()) deps.actions.openURL(build::kGameSiteURL);
      refresh(tray, items, deps.status);
    } else if (e.item == items.login) {
      switchStartAtLogin(tray, items, deps.actions);
    } else if (e.item == items.quit) {
      // The icon has to go first, because exitProcess normally does not return.
      tray.quit();
      deps.actions.exitProcess();
      return;
    }
  }
}

void ready(Facility& tray, EventHub& hub, TrayDeps deps) {
  const MenuItems items = buildMenu(tray, deps);
  // The ticker starts only now, so the first tick comes one period after the first refresh.
  auto ticker = std::make_unique<Ticker>(hub, deps.tickPeriod);
  // The thread owns the ticker, so if handleEvents returns, the ticks stop with it. A Ticker
  // cannot be copied or moved, hence the unique_ptr.
  std::thread([&tray, &hub, items, deps = std::move(deps), ticker = std::move(ticker)] {
    handleEvents(tray, hub, items, deps);
  }).detach();
}

}  // namespace mirel::tray
