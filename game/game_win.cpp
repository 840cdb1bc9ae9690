// The game's launcher on Windows: its URL scheme, registered for the user or the machine.
#include <array>

#include "game/game.h"
#include "winplat/platform.h"

namespace mirel {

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
