#include <windows.h>
#include "app/startup.h"
#include "tray/tray_app.h"
// placeholder: replaced by the real entry point
int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) { return mirel::runHelper(false, [] { mirel::runTray(); }); }
