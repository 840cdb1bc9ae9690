// Reading the directory of an ICO file and choosing the image for a size.
#include <gtest/gtest.h>

#include <vector>

#include "tray/ico.h"

namespace mirel::tray {
namespace {

using Bytes = std::vector<unsigned char>;

void put16(Bytes& b, size_t at, unsigned v) {
  b[at] = v & 0xff;
  b[at + 1] = (v >> 8) & 0xff;
}
void put32(Bytes& b, size_t at, unsigned v) {
  put16(b, at, v & 0xffff);
  put16(b, at + 2, v >> 16);
}

// An ICO file with one image of `sizes[i]` pixels (256 stored as 0) and `len` bytes each, laid
// out one after the other behind the directory; image i is filled with the byte i + 1.
Bytes makeIco(std::vector<int> sizes, unsigned len = 4) {
  const size_t dir = 6 + 16 * sizes.size();
  Bytes b(dir + len * sizes.size(), 0);
  put16(b, 2, 1);
  put16(b, 4, static_cast<unsigned>(sizes.size()));
  for (size_t i = 0; i < sizes.size(); ++i) {
    const size_t e = 6 + 16 * i;
    b[e] = b[e + 1] = sizes[i] >= 256 ? 0 : static_cast<unsigned char>(sizes[i]);
    put16(b, e + 4, 1);
    put16(b, e + 6, 32);
    put32(b, e + 8, len);
    put32(b, e + 12, static_cast<unsigned>(dir + len * i));
    for (unsigned k = 0; k < len; ++k) b[dir + len * i + k] = static_cast<unsigned char>(i + 1);
  }
  return b;
}

TEST(ReadIco, ReadsEveryImageAsAViewIntoTheFile) {
  const Bytes file = makeIco({16, 32, 256});
  auto images = readIco(file);
  ASSERT_TRUE(images) << images.error().text;
  ASSERT_EQ(images->size(), 3u);
  EXPECT_EQ((*images)[2].width, 256);
  EXPECT_EQ((*images)[2].height, 256);
  EXPECT_EQ((*images)[1].bitCount, 32);
  for (size_t i = 0; i < 3; ++i) {
    const auto data = (*images)[i].data;
    ASSERT_EQ(data.size(), 4u);
    EXPECT_EQ(data.front(), i + 1);
    EXPECT_TRUE(data.data() >= file.data() && data.data() + data.size() <= file.data() + file.size());
  }
}

TEST(ReadIco, RefusesWhatIsNoIconFile) {
  struct Case {
    const char* name;
    Bytes file;
  };
  Bytes wrongType = makeIco({16});
  put16(wrongType, 2, 2);  // a cursor file
  Bytes noImages = makeIco({16});
  put16(noImages, 4, 0);
  Bytes cutDirectory = makeIco({16, 32});
  cutDirectory.resize(6 + 16 + 8);
  Bytes pastTheEnd = makeIco({16});
  put32(pastTheEnd, 6 + 8, 5);  // one byte more than there is
  Bytes offsetOutside = makeIco({16});
  put32(offsetOutside, 6 + 12, 0xfffffff0);  // offset + size wraps a 32-bit sum
  Bytes emptyImage = makeIco({16});
  put32(emptyImage, 6 + 8, 0);
  const Case cases[] = {
      {"empty", {}},
      {"header only, cut", {0, 0, 1}},
      {"cursor", wrongType},
      {"no images", noImages},
      {"directory cut short", cutDirectory},
      {"image past the end", pastTheEnd},
      {"offset far outside", offsetOutside},
      {"empty image", emptyImage},
  };
  for (const Case& c : cases) {
    // Exact-size copies, so that a read past the end is caught by the sanitizers.
    const std::vector<unsigned char> exact(c.file.begin(), c.file.end());
    auto images = readIco(exact);
    ASSERT_FALSE(images) << c.name;
    EXPECT_EQ(images.error().code, kErrorInvalidData) << c.name;
  }
}

TEST(PickImage, TakesTheSmallestLargeEnoughElseTheLargest) {
  struct Case {
    std::vector<int> sizes;
    int want;
    size_t pick;
  } cases[] = {
      {{16, 20, 24, 32, 48, 64, 256}, 16, 0},
      {{16, 20, 24, 32, 48, 64, 256}, 20, 1},
      {{16, 20, 24, 32, 48, 64, 256}, 30, 3},  // 150 % of 20: scaled down from 32
      {{16, 20, 24, 32, 48, 64, 256}, 100, 6},
      {{256, 64, 48, 32, 16}, 24, 3},          // order of the directory does not matter
      {{16, 32}, 48, 1},                       // none large enough: the largest
  };
  for (const Case& c : cases) {
    const Bytes file = makeIco(c.sizes);
    auto images = readIco(file);
    ASSERT_TRUE(images);
    EXPECT_EQ(pickImage(*images, c.want), c.pick) << "size " << c.want;
  }
}

}  // namespace
}  // namespace mirel::tray
