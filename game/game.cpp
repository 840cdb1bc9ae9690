#include "game/game.h"

#include <algorithm>
#include <array>

#include "winplat/platform.h"
#include "winplat/unicode.h"

#ifndef _WIN32
#include "snapshots/discovery.h"
#endif

namespace mirel {

bool isGameExeName(std::string_view exeName) { return equalFold(exeName, kGameExeName); }

bool gameRunning() { return anyProcess([](std::string_view exeName) { return isGameExeName(exeName); }); }

std::optional<std::string> steamGameLink(std::string_view app) {
  // Steam's app ids, also those it gives non-Steam games, are decimal numbers of 32 bits.
  if (app.empty() || app.size() > 10 || !std::all_of(app.begin(), app.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  return "steam://rungameid/" + std::string(app);
}

#ifdef _WIN32

bool launcherInstalled() {
  // The per-user registration first, then the machine-wide one. Opening the key is the whole
  // test; the key goes out of scope, and is closed, before the answer is given.
  for (Hive hive : std::array{Hive::CurrentUser, Hive::LocalMachine}) {
    if (openKey(hive, kLauncherKey, KeyAccess::Query)) return true;
  }
  return false;
}

bool launchGame() {
  if (!launcherInstalled()) return false;
  shellOpen(kLauncherLink);
  return true;
}

#else

namespace {
// The link that starts the game whose Proton prefix holds the folder in use, when there is an
// opener to hand it to.
std::optional<std::string> protonLaunchLink() {
  if (!canOpenLinks()) return std::nullopt;
  const std::optional<std::string> app = steamAppInUse();
  return app ? steamGameLink(*app) : std::nullopt;
}
}  // namespace

bool launcherInstalled() { return protonLaunchLink().has_value(); }

bool launchGame() {
  const std::optional<std::string> link = protonLaunchLink();
  if (!link) return false;
  shellOpen(*link);
  return true;
}

#endif

}  // namespace mirel
