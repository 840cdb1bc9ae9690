// The game's launcher natively: Steam, for the Proton prefix in which discovery found the
// snapshot folder in use.
#include "game/game.h"
#include "snapshots/discovery.h"
#include "winplat/platform.h"

namespace mirel {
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

}  // namespace mirel
