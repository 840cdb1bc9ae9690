// Decoding the icon's PNG images and the DEFLATE streams inside them.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "assets/tray_icon.h"
#include "tray/ico.h"
#include "tray/png.h"

namespace mirel::tray {
namespace {

using Bytes = std::vector<unsigned char>;

// Takes two hex digits per byte, so "0126" gives {0x01, 0x26}. An unpaired last digit is dropped,
// and std::stoi throws on a pair such as "zz".
Bytes hex(std::string_view h) {
  Bytes b;
  for (size_t i = 0; i + 1 < h.size(); i += 2) b.push_back(static_cast<unsigned char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return b;
}

// The xor comes before the multiply and the product wraps modulo 2^64; swapping the two steps
// would invalidate the hashes the icon test expects.
uint64_t fnv1a(const Bytes& b) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : b) h = (h ^ c) * 0x100000001b3ull;
  return h;
}

// Every image of the embedded icon decodes to the pixels that an independent decoder (Python's
// zlib and the PNG filters) gave for the committed artwork. Between them the images use dynamic
// Huffman codes and all four row filters.
TEST(Png, EmbeddedIconImagesDecodeToTheirPixels) {
  // Keyed by image width. A size added to the icon needs its hash here, or the count check below
  // fails.
  const std::map<int, uint64_t> want = {
      {16, 0x0e6b8ddac3a36f6dull},  {20, 0xa59ecd53a5be7785ull}, {24, 0xe191cc52803b8851ull},
      {32, 0xff6665584d51eb44ull},  {48, 0xf9796fe0612a2835ull}, {64, 0x3f65b033b39213bdull},
      {256, 0xf63d5d236ad8ed91ull}};
  Result<std::vector<IcoImage>> images = readIco(trayIcon());
  ASSERT_TRUE(images);
  ASSERT_EQ(images->size(), want.size());
  for (const IcoImage& image : *images) {
    Result<Pixels> px = decodePng(image.data);
    ASSERT_TRUE(px) << image.width << ": " << px.error().text;
    EXPECT_EQ(px->width, image.width);
    EXPECT_EQ(px->rgba.size(), size_t(image.width) * image.width * 4);
    EXPECT_EQ(fnv1a(px->rgba), want.at(image.width)) << image.width;
  }
}

struct InflateCase {
  const char* name;
  std::string_view stream;  // hex
  // An inclusive limit on the decoded bytes: the 38-byte text passes with 38 and fails with 37.
  size_t maxOut;
  bool ok;
};
class InflateTest : public ::testing::TestWithParam<InflateCase> {};

TEST_P(InflateTest, Inflates) {
  const InflateCase& c = GetParam();
  const std::string text = "abcabcabcabcabcabcab hello hello hello";
  Bytes in = hex(c.stream);
  Result<Bytes> out = inflate(in, c.maxOut);
  // Stops here on a mismatch, so out is dereferenced below only when it holds a value.
  ASSERT_EQ(out.has_value(), c.ok) << c.name;
  if (c.ok) {
    EXPECT_EQ(std::string(out->begin(), out->end()), text) << c.name;
  }
}

// 01 marks a final stored block, 2600 is the little-endian length 38, and d9ff is its ones'
// complement. The 38 raw bytes follow.
constexpr std::string_view kStored =
    "012600d9ff61626361626361626361626361626361626361622068656c6c6f2068656c6c6f2068656c6c6f";
constexpr std::string_view kFixed = "4b4c4a4e44470a19a93939f9c82400";  // with overlapping copies
// The cuts count hex digits: 40 of them leave the 5 header bytes and 15 of the 38 data bytes. In
// the length check case, 2600 would need d9ff, not d9fe. The bits of 07, lowest first, are the
// final flag and then block type 3.
INSTANTIATE_TEST_SUITE_P(
    Streams, InflateTest,
    ::testing::Values(InflateCase{"stored block", kStored, 1000, true},
                      InflateCase{"fixed codes", kFixed, 1000, true},
                      InflateCase{"exactly the room", kFixed, 38, true},
                      InflateCase{"one byte short of room", kFixed, 37, false},
                      InflateCase{"stored, one byte short of room", kStored, 37, false},
                      InflateCase{"cut short", kFixed.substr(0, 16), 1000, false},
                      InflateCase{"stored, cut short", kStored.substr(0, 40), 1000, false},
                      InflateCase{"stored, length check wrong", "012600d9fe61", 1000, false},
                      InflateCase{"reserved block type", "07", 1000, false},
                      InflateCase{"empty", "", 1000, false}),
    [](const auto& info) {
      std::string n = info.param.name;
      // GoogleTest accepts only letters, digits and underscores here, and names must stay distinct
      // after the replacement: "stored, cut short" becomes "stored__cut_short".
      for (char& ch : n) if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return n;
    });

TEST(Png, RefusesWhatItCannotRead) {
  const IcoImage first = readIco(trayIcon())->front();
  const Bytes good(first.data.begin(), first.data.end());
  Bytes notPng = good;
  notPng[1] = 'X';
  Bytes cut(good.begin(), good.begin() + static_cast<long>(good.size() / 2));
  Bytes palette = good;
  // Skips the 8-byte signature, the chunk's length and type (8), then width, height and bit depth
  // (9), which gives offset 25.
  palette[8 + 8 + 9] = 3;  // IHDR's colour type
  for (const Bytes* b : {&notPng, &cut, &palette}) EXPECT_FALSE(decodePng(*b));
}

}  // namespace
}  // namespace mirel::tray
