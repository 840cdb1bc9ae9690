// Reading the directory of an ICO file held in memory, and choosing the image to show at a
// given size. Pure functions over the bytes; every offset and size is checked against them.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "winplat/result.h"

namespace mirel::tray {

struct IcoImage {
  int width = 0;   // pixels; a stored 0 means 256
  int height = 0;
  int bitCount = 0;
  std::span<const unsigned char> data;  // the image (PNG or DIB), a view into the file's bytes
};

// The images of an ICO file (header: reserved 0, type 1, a count; then 16-byte entries whose
// images lie inside the file). Fails with kErrorInvalidData (winplat/result.h) when the bytes
// are not such a file: empty, truncated, no image, or an image outside the bytes.
Result<std::vector<IcoImage>> readIco(std::span<const unsigned char> file);

// The index of the image to scale to `size` pixels: the smallest one at least that large, or
// failing that the largest; among equals the deepest colour. `images` must not be empty.
size_t pickImage(std::span<const IcoImage> images, int size);

}  // namespace mirel::tray
