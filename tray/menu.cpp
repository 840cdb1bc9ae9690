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

namespace {

// ---- The actions ---------------------------------------------------------------------------

bool openSite(Facility&, const MenuItems&, const TrayDeps& deps) {
  deps.actions.openURL(rosterPageURL());
  return true;
}

bool launch(Facility& tray, const MenuItems& items, const TrayDeps& deps) {
  if (!deps.actions.launchGame()) deps.actions.openURL(build::kGameSiteURL);
  refresh(tray, items, deps.status);
  return true;
}

bool switchLogin(Facility& tray, const MenuItems& items, const TrayDeps& deps) {
  switchStartAtLogin(tray, items, deps.actions);
  return true;
}

bool quit(Facility& tray, const MenuItems&, const TrayDeps& deps) {
  tray.quit();
  deps.actions.exitProcess();
  return false;
}

// ---- The table -----------------------------------------------------------------------------

constexpr MenuRow kRows[] = {
    {.name = "running", .text = kRunningTitle},
    {.name = "game", .title = [](const Facts& f) { return std::string(gameTitle(f.gameRunning)); }},
    {.name = "sync", .title = [](const Facts& f) { return std::string(syncTitle(f.state)); }},
    {.name = "saved",
     .title = [](const Facts& f) { return savedTitle(*f.saved); },
     .shown = [](const Facts& f) { return f.saved.has_value(); }},
    {.kind = EntryKind::Separator},
    {.name = "launch",
     .title = [](const Facts& f) { return std::string(launchTitle(f.launcherInstalled)); },
     .shown = [](const Facts& f) { return !f.gameRunning; },
     .action = launch},
    {.name = "site", .text = kSiteTitle, .action = openSite},
    {.kind = EntryKind::Separator},
    {.name = "quit", .text = kQuitTitle, .action = quit},
    {.name = "login",
     .kind = EntryKind::Checkbox,
     .text = kLoginTitle,
     .action = switchLogin,
     .checked = [](const Actions& a) { return a.startsAtLogin(); }},
};

}  // namespace

std::span<const MenuRow> menuRows() { return kRows; }

ItemId MenuItems::id(std::string_view row) const {
  for (size_t i = 0; i < std::size(kRows) && i < ids.size(); ++i)
    if (kRows[i].name == row) return ids[i];
  return kNoItem;
}

Facts readFacts(const StatusSources& status) {
  Facts f;
  f.gameRunning = status.gameRunning();
  if (!f.gameRunning) f.launcherInstalled = status.launcherInstalled();
  const Roster roster = status.roster();
  f.state = roster.state;
  if (roster.saved) f.saved = status.localTime(*roster.saved);
  return f;
}

MenuItems buildMenu(Facility& tray, const TrayDeps& deps) {
  MenuItems m;
  tray.setIcon(deps.icon);
  tray.setTooltip(iconTooltip());
  for (const MenuRow& row : kRows) {
    // A title made from the facts comes with the first refresh below.
    ItemId id = kNoItem;
    switch (row.kind) {
      case EntryKind::Separator: id = tray.addSeparator(); break;
      case EntryKind::Checkbox:
        id = tray.addCheckbox(row.text, row.checked && row.checked(deps.actions));
        break;
      case EntryKind::Item: id = tray.addItem(row.text); break;
    }
    m.ids.push_back(id);
    if (row.action) m.picks.push_back(id);
    else if (row.kind != EntryKind::Separator) tray.disable(id);
  }
  refresh(tray, m, deps.status);
  return m;
}

void refresh(Facility& tray, const MenuItems& items, const StatusSources& status) {
  const Facts facts = readFacts(status);
  for (size_t i = 0; i < std::size(kRows) && i < items.ids.size(); ++i) {
    const MenuRow& row = kRows[i];
    if (row.shown && !row.shown(facts)) {
      tray.hide(items.ids[i]);
      continue;
    }
    if (row.title) tray.setTitle(items.ids[i], row.title(facts));
    if (row.shown) tray.show(items.ids[i]);
  }
}

void switchStartAtLogin(Facility& tray, const MenuItems& items, const Actions& actions) {
  const ItemId login = items.id("login");
  // The wish is the opposite of what the menu shows; the system is not asked first.
  if (Status done = actions.setStartAtLogin(!tray.checked(login)); !done)
    actions.message(kLoginFailedCaption, done.error().text + std::string(kLoginFailedHint),
                    kMessageWarning);
  // Whatever happened, the check mark shows what the system now has.
  tray.setChecked(login, actions.startsAtLogin());
}

void handleEvents(Facility& tray, EventHub& hub, const MenuItems& items, const TrayDeps& deps) {
  for (;;) {
    const Event e = hub.wait(items.picks);
    if (e.kind == Event::Kind::Tick) {
      refresh(tray, items, deps.status);
      continue;
    }
    for (size_t i = 0; i < std::size(kRows) && i < items.ids.size(); ++i) {
      if (items.ids[i] != e.item || !kRows[i].action) continue;
      if (!kRows[i].action(tray, items, deps)) return;
      break;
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
