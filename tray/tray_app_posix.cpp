#include <stdio.h>
#include <unistd.h>

#include "assets/tray_icon.h"
#include "game/game.h"
#include "tray/menu.h"
#include "tray/sni_tray.h"
#include "tray/tray_app.h"
#include "winplat/diagnostics.h"
#include "winplat/platform.h"

namespace mirel {

TrayStart startTray(LoginStart login) {
  using namespace tray;
  // The event task, the ticker and the bus thread use the hub and the facility until the
  // process ends, so both live as long as the process.
  auto* hub = new EventHub;
  auto* facility = new SniTray(*hub);
  if (Status connected = facility->connect(); !connected) {
    delete facility;
    delete hub;
    return TrayStart::NoBus;
  }
  const bool host = facility->watcherPresent();
  TrayDeps deps{
      .icon = {.ico = trayIcon(), .pixmaps = trayPixmaps()},
      .status = systemStatus(),
      .actions = {.launchGame = launchGame,
                  .openURL = shellOpen,
                  .startsAtLogin = std::move(login.enabled),
                  .setStartAtLogin = std::move(login.set),
                  .message = message,
                  // The server and its connections are not waited for: the process ends here.
                  .exitProcess =
                      [] {
                        std::fflush(nullptr);
                        _exit(0);
                      }},
  };
  // The menu is whole before the bus thread answers anyone, so a host's first look finds it
  // complete.
  ready(*facility, *hub, std::move(deps));
  facility->start();
  return host ? TrayStart::Shown : TrayStart::NoHost;
}

}  // namespace mirel
