// The Linux tray's images (only the native build carries them).
#include <array>
#include <cstddef>

#include "assets/tray_icon.h"

namespace mirel {
namespace {

// icon/mirel-sni.argb, as byte literals written by the build (embed_bytes.cmake).
constexpr unsigned char kPixmapBytes[] = {
#include "tray_pixmap_bytes.inc"
};

constexpr std::array<int, 6> kPixmapSides = {16, 20, 24, 32, 48, 64};

constexpr size_t pixmapBytes() {
  size_t n = 0;
  for (int side : kPixmapSides) n += size_t(side) * size_t(side) * 4;
  return n;
}
static_assert(sizeof kPixmapBytes == pixmapBytes(),
              "icon/mirel-sni.argb does not hold the images of kPixmapSides: run make_icon.py");

std::array<IconPixmap, kPixmapSides.size()> pixmaps() {
  std::array<IconPixmap, kPixmapSides.size()> out;
  size_t at = 0;
  for (size_t i = 0; i < kPixmapSides.size(); ++i) {
    const size_t n = size_t(kPixmapSides[i]) * size_t(kPixmapSides[i]) * 4;
    out[i] = {kPixmapSides[i], std::span<const unsigned char>(kPixmapBytes).subspan(at, n)};
    at += n;
  }
  return out;
}

}  // namespace

std::span<const IconPixmap> trayPixmaps() {
  static const std::array<IconPixmap, kPixmapSides.size()> images = pixmaps();
  return images;
}

}  // namespace mirel
