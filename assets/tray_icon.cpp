#include "assets/tray_icon.h"

namespace mirel {
namespace {

// icon/mirel.ico, as byte literals written by the build (embed_bytes.cmake).
constexpr unsigned char kTrayIcon[] = {
#include "tray_icon_bytes.inc"
};

}  // namespace

std::span<const unsigned char> trayIcon() { return kTrayIcon; }

}  // namespace mirel
