#include "tray/tray_app.h"
// placeholder: replaced by the notification-area facility
#include <windows.h>
namespace mirel {
void runTray() {
  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) { TranslateMessage(&msg); DispatchMessageW(&msg); }
}
}  // namespace mirel
