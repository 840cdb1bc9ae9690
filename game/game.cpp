#include "game/game.h"

#include <array>

#include "winplat/platform.h"
#include "winplat/unicode.h"

namespace mirel {

bool isGameExeName(std::string_view exeName) { return equalFold(exeName, kGameExeName); }

bool gameRunning() { return anyProcess([](std::string_view exeName) { return isGameExeName(exeName); }); }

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

}  // namespace mirel
