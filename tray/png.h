// Decoding the PNG images of the embedded icon into pixels, without a library: the 8-bit RGBA
// and RGB images that the icon holds (not interlaced), with the zlib stream inflated here.
// Every length and offset is checked against the bytes; anything else fails.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "winplat/result.h"

namespace mirel::tray {

struct Pixels {
  int width = 0;
  int height = 0;
  // Row by row, top to bottom: four bytes a pixel, R, G, B, A.
  std::vector<unsigned char> rgba;
};

// Inflates a raw DEFLATE stream (no zlib header), at most `maxOut` bytes of output. Fails with
// kErrorInvalidData on a malformed stream or one that would exceed `maxOut`.
Result<std::vector<unsigned char>> inflate(std::span<const unsigned char> in, size_t maxOut);

// Decodes a PNG file: colour type 6 (RGBA) or 2 (RGB), bit depth 8, no interlace, at most
// 1024 pixels a side. Fails with kErrorInvalidData otherwise.
Result<Pixels> decodePng(std::span<const unsigned char> png);

}  // namespace mirel::tray
