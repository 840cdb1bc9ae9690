// The tray icon: an ICO file of seven PNG images (16, 20, 24, 32, 48, 64 and 256 pixels square,
// 8-bit RGBA), compiled into the program. The bytes are constant and live as long as the program.
#pragma once

#include <span>

namespace mirel {

std::span<const unsigned char> trayIcon();

}  // namespace mirel
