// The tray icon, compiled into the program: an ICO file of seven PNG images (16, 20, 24, 32, 48,
// 64 and 256 pixels square, 8-bit RGBA), and the same pixels as the Linux tray hands them to a
// StatusNotifierItem host. The bytes are constant and live as long as the program.
#pragma once

#include <span>

namespace mirel {

std::span<const unsigned char> trayIcon();

// One image of the icon as StatusNotifierItem carries it: `side` pixels square, row by row from
// the top, four bytes a pixel A, R, G, B (ARGB32 in network byte order, straight alpha).
struct IconPixmap {
  int side = 0;
  std::span<const unsigned char> argb;
};
// The images of 16, 20, 24, 32, 48 and 64 pixels, in that order (a host scales the nearest; the
// 256-pixel image would only cost memory). Drawn by make_icon.py, not decoded at run time.
// Native build only.
std::span<const IconPixmap> trayPixmaps();

}  // namespace mirel
