// The status sources of the running program, the same on both builds.
#include "game/game.h"
#include "snapshots/snapshots.h"
#include "tray/menu.h"
#include "winplat/platform.h"

namespace mirel::tray {

StatusSources systemStatus() {
  return {.gameRunning = gameRunning,
          .launcherInstalled = launcherInstalled,
          .roster =
              [] {
                // The state follows from the same read, as the status endpoint's does.
                const std::optional<FileTime> saved = lastSaved();
                return Roster{saved, syncStateAt(saved, now())};
              },
          .localTime = localTime};
}

}  // namespace mirel::tray
