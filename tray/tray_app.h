// The tray side of the program: runs the notification-area facility on the calling (main)
// thread until its window is closed or its message loop fails.
#pragma once

namespace mirel {

void runTray();

}  // namespace mirel
