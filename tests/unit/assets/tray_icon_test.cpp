// The embedded tray icon is a well-formed ICO of seven PNG images: the tray facility hands these
// bytes to Windows as they are, and a bad offset or size there shows as a missing icon. The
// Linux tray's images are the same pixels.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "assets/tray_icon.h"

namespace {

using Bytes = std::span<const unsigned char>;

std::uint32_t le16(Bytes b, std::size_t at) { return b[at] | b[at + 1] << 8; }
std::uint32_t le32(Bytes b, std::size_t at) { return le16(b, at) | le16(b, at + 2) << 16; }
std::uint32_t be32(Bytes b, std::size_t at) {
  return std::uint32_t{b[at]} << 24 | b[at + 1] << 16 | b[at + 2] << 8 | b[at + 3];
}

std::uint32_t crc32(Bytes b) {
  std::uint32_t crc = 0xFFFFFFFF;
  for (unsigned char c : b) {
    crc ^= c;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320 & (0 - (crc & 1)));
  }
  return ~crc;
}

// Walks the PNG's chunks inside its slice of the icon and checks what Windows relies on: the
// signature, intact chunks (lengths within the slice, CRCs), an 8-bit RGBA IHDR of the expected
// size, sRGB and eXIf before the image data, and IEND ending exactly at the slice's end.
void expectPng(Bytes png, std::uint32_t side) {
  SCOPED_TRACE("PNG of " + std::to_string(side) + " pixels");
  static constexpr std::array<unsigned char, 8> kSignature = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  ASSERT_GE(png.size(), kSignature.size());
  ASSERT_TRUE(std::equal(kSignature.begin(), kSignature.end(), png.begin()));
  std::size_t at = kSignature.size();
  std::string order;  // the chunk types in file order, space separated
  bool sawIdat = false, sRgbFirst = false, exifFirst = false;
  while (at < png.size()) {
    ASSERT_LE(at + 12, png.size()) << "truncated chunk header at " << at;
    const std::uint32_t length = be32(png, at);
    ASSERT_LE(length, png.size() - at - 12) << "chunk runs past the image at " << at;
    const std::string type(reinterpret_cast<const char*>(png.data() + at + 4), 4);
    EXPECT_EQ(crc32(png.subspan(at + 4, 4 + length)), be32(png, at + 8 + length)) << type;
    if (type == "IHDR") {
      ASSERT_EQ(length, 13u);
      const Bytes ihdr = png.subspan(at + 8, 13);
      EXPECT_EQ(be32(ihdr, 0), side);
      EXPECT_EQ(be32(ihdr, 4), side);
      EXPECT_EQ(ihdr[8], 8) << "bit depth";
      EXPECT_EQ(ihdr[9], 6) << "colour type (RGBA)";
      EXPECT_EQ(ihdr[12], 0) << "interlace";
    }
    if (type == "sRGB") sRgbFirst = !sawIdat;
    if (type == "eXIf") exifFirst = !sawIdat;
    if (type == "IDAT") sawIdat = true;
    order += order.empty() ? type : " " + type;
    at += 12 + length;
    if (type == "IEND") break;
  }
  EXPECT_EQ(at, png.size()) << "bytes after IEND, or no IEND";
  EXPECT_TRUE(order.starts_with("IHDR ")) << order;
  EXPECT_TRUE(order.ends_with(" IEND")) << order;
  EXPECT_TRUE(sawIdat) << order;
  EXPECT_TRUE(sRgbFirst) << "sRGB missing or after IDAT: " << order;
  EXPECT_TRUE(exifFirst) << "eXIf missing or after IDAT: " << order;
}

TEST(TrayIcon, IsAnIcoOfSevenPngImagesInOrderWithoutGaps) {
  const Bytes ico = mirel::trayIcon();
  static constexpr std::array<std::uint32_t, 7> kSides = {16, 20, 24, 32, 48, 64, 256};
  constexpr std::size_t kFirstImage = 6 + 16 * kSides.size();  // 118
  ASSERT_GT(ico.size(), kFirstImage);
  EXPECT_EQ(le16(ico, 0), 0u) << "reserved";
  EXPECT_EQ(le16(ico, 2), 1u) << "type (icon)";
  ASSERT_EQ(le16(ico, 4), kSides.size()) << "image count";

  std::size_t next = kFirstImage;
  for (std::size_t i = 0; i < kSides.size(); ++i) {
    const std::uint32_t side = kSides[i];
    SCOPED_TRACE("directory entry " + std::to_string(i));
    const Bytes entry = ico.subspan(6 + 16 * i, 16);
    const unsigned char stored = side == 256 ? 0 : static_cast<unsigned char>(side);
    EXPECT_EQ(entry[0], stored) << "width";
    EXPECT_EQ(entry[1], stored) << "height";
    EXPECT_EQ(entry[2], 0) << "colour count";
    EXPECT_EQ(entry[3], 0) << "reserved";
    EXPECT_EQ(le16(entry, 4), 1u) << "planes";
    EXPECT_EQ(le16(entry, 6), 32u) << "bits per pixel";
    const std::uint32_t size = le32(entry, 8), offset = le32(entry, 12);
    ASSERT_EQ(offset, next) << "images must follow each other without gaps";
    ASSERT_LE(size, ico.size() - offset) << "image runs past the file";
    expectPng(ico.subspan(offset, size), side);
    next = offset + size;
  }
  EXPECT_EQ(next, ico.size()) << "bytes after the last image";
}

#ifndef _WIN32
std::uint64_t fnv1a(Bytes b) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : b) h = (h ^ c) * 0x100000001b3ull;
  return h;
}

// The Linux tray's images are the pixels of the icon's PNG images of the same sizes: the hashes
// are those of the RGBA pixels that an independent decoder (Python's zlib and the PNG filters)
// gave for the committed artwork, and each image is read back here from ARGB to RGBA.
TEST(TrayIcon, PixmapsAreThePixelsOfTheIconsImages) {
  const std::array<std::pair<int, std::uint64_t>, 6> want = {{{16, 0x0e6b8ddac3a36f6dull},
                                                              {20, 0xa59ecd53a5be7785ull},
                                                              {24, 0xe191cc52803b8851ull},
                                                              {32, 0xff6665584d51eb44ull},
                                                              {48, 0xf9796fe0612a2835ull},
                                                              {64, 0x3f65b033b39213bdull}}};
  const std::span<const mirel::IconPixmap> images = mirel::trayPixmaps();
  ASSERT_EQ(images.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    const mirel::IconPixmap& p = images[i];
    EXPECT_EQ(p.side, want[i].first);
    ASSERT_EQ(p.argb.size(), std::size_t(p.side) * std::size_t(p.side) * 4) << p.side;
    std::string rgba(p.argb.size(), '\0');
    for (std::size_t at = 0; at < p.argb.size(); at += 4) {
      rgba[at] = static_cast<char>(p.argb[at + 1]);
      rgba[at + 1] = static_cast<char>(p.argb[at + 2]);
      rgba[at + 2] = static_cast<char>(p.argb[at + 3]);
      rgba[at + 3] = static_cast<char>(p.argb[at]);
    }
    EXPECT_EQ(fnv1a({reinterpret_cast<const unsigned char*>(rgba.data()), rgba.size()}), want[i].second)
        << p.side;
  }
}
#endif

}  // namespace
