/*
 * Turns the directory of an ICO file into a list of views and picks one of them for a wanted size;
 * nothing is decoded or copied, so the file's bytes must outlive the list.
 */
#include "tray/ico.h"

#include "winplat/platform.h"

namespace mirel::tray {
namespace {

constexpr size_t kHeaderSize = 6;
constexpr size_t kEntrySize = 16;

uint32_t le16(std::span<const unsigned char> b, size_t at) { return b[at] | (b[at + 1] << 8); }
// Each half is widened to uint32_t before the shift, so a set top bit cannot overflow a signed
// int.
uint32_t le32(std::span<const unsigned char> b, size_t at) {
  return le16(b, at) | (le16(b, at + 2) << 16);
}

}  // namespace

Result<std::vector<IcoImage>> readIco(std::span<const unsigned char> file) {
  if (file.size() < kHeaderSize || le16(file, 0) != 0 || le16(file, 2) != 1)
    return fail(kErrorInvalidData, "not an icon file");
  const size_t count = le16(file, 4);
  if (count == 0) return fail(kErrorInvalidData, "icon file without images");
  if (file.size() < kHeaderSize + count * kEntrySize)
    return fail(kErrorInvalidData, "icon directory cut short");
  std::vector<IcoImage> images;
  images.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    const size_t e = kHeaderSize + i * kEntrySize;
    const uint64_t size = le32(file, e + 8), offset = le32(file, e + 12);
    // The offset is checked first, so the subtraction cannot wrap. In a 100-byte file, offset 90
    // leaves 10 bytes and a size of 11 is refused.
    if (size == 0 || offset > file.size() || size > file.size() - offset)
      return fail(kErrorInvalidData, "icon image outside the file");
    images.push_back(IcoImage{file[e] == 0 ? 256 : file[e], file[e + 1] == 0 ? 256 : file[e + 1],
                              static_cast<int>(le16(file, e + 6)),
                              file.subspan(static_cast<size_t>(offset), static_cast<size_t>(size))});
  }
  return images;
}

// For widths 16, 32 and 48, size 20 picks 32 and size 64 picks 48. Full equals keep the earlier
// index.
size_t pickImage(std::span<const IcoImage> images, int size) {
  // Ranks an image: any that is large enough beats every smaller one, then the closer in size,
  // then the deeper colour.
  auto better = [size](const IcoImage& a, const IcoImage& b) {
    const bool aFits = a.width >= size, bFits = b.width >= size;
    if (aFits != bFits) return aFits;
    if (a.width != b.width) return aFits ? a.width < b.width : a.width > b.width;
    return a.bitCount > b.bitCount;
  };
  size_t best = 0;
  for (size_t i = 1; i < images.size(); ++i)
    if (better(images[i], images[best])) best = i;
  return best;
}

}  // namespace mirel::tray
