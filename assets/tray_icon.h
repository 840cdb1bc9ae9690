// The tray icon: an ICO file of seven PNG images, compiled into the program.
#pragma once

#include <span>

namespace mirel {

std::span<const unsigned char> trayIcon();

}  // namespace mirel
