// The tray side of the program.
#pragma once

#ifndef _WIN32
#include <functional>

#include "winplat/result.h"
#endif

namespace mirel {

#ifdef _WIN32
// Runs the notification-area facility on the calling (main) thread until its window is closed
// or its message loop fails. `startedBySetup`: the setup program has just installed and started
// this copy, and the icon shows one balloon that says where to find it.
void runTray(bool startedBySetup);

// The balloon's title and text.
inline constexpr const char* kInstalledBalloonTitle = "Mirel Helper is running";
inline constexpr const char* kInstalledBalloonText =
    "Its icon is here by the clock.\n"
    "On Windows 11 it may sit under ^: drag it onto the taskbar to keep it in sight,\n"
    "or turn it on in Settings → Personalization → Taskbar → Other system tray icons.";
#else
// Where the Linux build keeps its start at login (the systemd user unit's enablement); the
// program above the tray knows it.
struct LoginStart {
  std::function<bool()> enabled;
  std::function<Status(bool on)> set;
};

enum class TrayStart {
  Shown,   // a status notifier host shows the icon
  NoHost,  // a session bus without a watcher: the icon appears once one comes
  NoBus,   // no session bus: headless
};

// Starts the StatusNotifierItem on the session bus, builds its menu, and returns; its threads
// (bus, event task, ticker) live as long as the process. Quit ends the process with status 0.
TrayStart startTray(LoginStart login);
#endif

}  // namespace mirel
