#include <windows.h>

#include "assets/tray_icon.h"
#include "game/game.h"
#include "tray/menu.h"
#include "tray/tray_app.h"
#include "tray/win_tray.h"
#include "winplat/diagnostics.h"
#include "winplat/platform.h"
#include "winplat/sign_in.h"

namespace mirel {

void runTray(bool startedBySetup) {
  using namespace tray;
  // The event task and the ticker use the hub and the facility until the process ends, even
  // after this function has returned, so both live as long as the process and are never
  // destroyed.
  auto* hub = new EventHub;
  auto* facility = new Win32Tray(*hub);
  if (Status made = facility->create(); !made) {
    // No window or no menu: the on-ready action never runs. The thread keeps its message loop
    // (and the server keeps serving) until the process is ended from outside.
    reportFailure("tray: setting up the notification area failed", made.error());
    facility->run(nullptr);
    return;
  }
  TrayDeps deps{
      .icon = {.ico = trayIcon()},
      .status = systemStatus(),
      .actions = {.launchGame = launchGame,
                  .openURL = shellOpen,
                  .startsAtLogin = startsAtLogin,
                  .setStartAtLogin = setStartAtLogin,
                  .message = message,
                  // The server and its connections are not waited for: the process ends here.
                  .exitProcess = [] { ExitProcess(0); }},
  };
  facility->run([facility, hub, startedBySetup, deps = std::move(deps)] {
    ready(*facility, *hub, deps);
    // After ready, which gave the icon its image: the balloon points at it.
    if (startedBySetup) facility->showBalloon(kInstalledBalloonTitle, kInstalledBalloonText);
  });
}

}  // namespace mirel
