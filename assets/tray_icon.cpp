#include "assets/tray_icon.h"
// placeholder: replaced by the generated icon bytes
namespace mirel {
std::span<const unsigned char> trayIcon() { return {}; }
}  // namespace mirel
