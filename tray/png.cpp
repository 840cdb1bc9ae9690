/*
 * Turns a PNG file into RGBA pixels in three stages. decodePng walks the chunks, takes the size
 * and colour type from the header and joins the image data; inflate unpacks that data block by
 * block; then each row's filter is undone using the row above it. BitReader carries the bit
 * position from one block to the next, while build and decode make and use the Huffman codes of
 * the compressed blocks. The output size is worked out from the header before inflating, so a
 * small file cannot grow beyond it.
 */
#include "tray/png.h"

#include <array>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "winplat/platform.h"

namespace mirel::tray {
namespace {

std::unexpected<Error> bad(const char* what) { return fail(kErrorInvalidData, what); }

// ---- DEFLATE (RFC 1951), after the shape of zlib's small reference decoder ----------------

class BitReader {
 public:
  explicit BitReader(std::span<const unsigned char> in) : in_(in) {}
  // Takes `n` bits (n <= 16), least significant first; false past the end.
  bool bits(int n, unsigned& out) {
    // Bytes enter above the bits still waiting. Fewer than 8 bits stay behind after each call, and
    // at most 23 are held while loading for n = 16, so the 32-bit buffer suffices. Asking for 0
    // bits succeeds and gives 0.
    while (count_ < n) {
      if (pos_ >= in_.size()) return false;
      buf_ |= static_cast<uint32_t>(in_[pos_++]) << count_;
      count_ += 8;
    }
    out = buf_ & ((1u << n) - 1);
    buf_ >>= n;
    count_ -= n;
    return true;
  }
  // The bits left over belong to the last byte read, which pos_ has already passed, so dropping
  // them leaves pos_ at the next whole byte. Without this call rest() and skip() would disagree
  // with the bit position.
  void alignToByte() {
    buf_ = 0;
    count_ = 0;
  }
  size_t pos() const { return pos_; }
  void skip(size_t n) { pos_ += n; }
  std::span<const unsigned char> rest() const { return in_.subspan(pos_); }

 private:
  std::span<const unsigned char> in_;
  size_t pos_ = 0;
  uint32_t buf_ = 0;
  int count_ = 0;
};

constexpr int kMaxBits = 15;

// A canonical Huffman code: how many codes of each length, and the symbols in code order.
struct Huffman {
  // Entry 0 counts the symbols that have no code; decode() starts at length 1 and does not look at
  // it.
  std::array<uint16_t, kMaxBits + 1> count{};
  std::array<uint16_t, 288> symbol{};
};

// Builds the code from the symbols' lengths; false when the lengths over-subscribe it. An
// incomplete code is allowed (a stream with a single distance code has one).
bool build(Huffman& h, std::span<const uint8_t> lengths) {
  h.count.fill(0);
  for (uint8_t len : lengths) h.count[len]++;
  if (h.count[0] == lengths.size()) return true;  // no codes: any use of it fails
  // The number of codes still free at each length: it doubles with every bit added and drops by
  // the codes used. Lengths 1, 2, 2 give 1 and then 0, a full code; lengths 1, 1, 1 give -1 and
  // are refused.
  int left = 1;
  for (int len = 1; len <= kMaxBits; ++len) {
    left = (left << 1) - h.count[len];
    if (left < 0) return false;
  }
  // Where the symbols of each length start in `symbol`. Going through the symbols in ascending
  // order keeps those of equal length in canonical order: lengths 2, 1, 2 give the symbols 1, 0,
  // 2.
  std::array<uint16_t, kMaxBits + 1> offs{};
  for (int len = 1; len < kMaxBits; ++len) offs[len + 1] = offs[len] + h.count[len];
  for (size_t s = 0; s < lengths.size(); ++s)
    if (lengths[s] != 0) h.symbol[offs[lengths[s]]++] = static_cast<uint16_t>(s);
  return true;
}

// The next symbol in code `h`; -1 on a code that is not in the table or past the end.
int decode(BitReader& br, const Huffman& h) {
  // Codes arrive with their highest bit first, so they grow one bit at a time. `first` is the
  // lowest code of the current length and `index` the place of its symbol. With lengths 2, 1, 2
  // the bit 0 gives symbol 1 at once; the bits 1, 0 make code 2, which equals `first` at length 2
  // and gives symbol[1], which is 0.
  int code = 0, first = 0, index = 0;
  for (int len = 1; len <= kMaxBits; ++len) {
    unsigned bit = 0;
    if (!br.bits(1, bit)) return -1;
    code |= static_cast<int>(bit);
    const int count = h.count[len];
    if (code - count < first) return h.symbol[index + (code - first)];
    index += count;
    first = (first + count) << 1;
    code <<= 1;
  }
  return -1;
}

// Copy lengths by symbol, counted from 257: a base plus the value of the extra bits. Symbol 266
// has base 13 and one extra bit, so it means 13 or 14.
constexpr std::array<uint16_t, 29> kLenBase = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,
                                               15, 17, 19, 23, 27, 31, 35, 43, 51,  59,
                                               67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr std::array<uint8_t, 29> kLenExtra = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                               2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
// Copy distances work the same way, with symbols counted from 0: symbol 4 has base 5 and one extra
// bit, so it means 5 or 6.
constexpr std::array<uint16_t, 30> kDistBase = {
    1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
    193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr std::array<uint8_t, 30> kDistExtra = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                                6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

bool codes(BitReader& br, std::vector<unsigned char>& out, size_t maxOut, const Huffman& lit,
           const Huffman& dist) {
  for (;;) {
    const int sym = decode(br, lit);
    if (sym < 0) return false;
    if (sym < 256) {
      if (out.size() >= maxOut) return false;
      out.push_back(static_cast<unsigned char>(sym));
      continue;
    }
    if (sym == 256) return true;
    const int li = sym - 257;
    if (li >= static_cast<int>(kLenBase.size())) return false;
    unsigned extra = 0;
    if (!br.bits(kLenExtra[li], extra)) return false;
    const size_t len = kLenBase[li] + extra;
    const int di = decode(br, dist);
    if (di < 0 || di >= static_cast<int>(kDistBase.size())) return false;
    if (!br.bits(kDistExtra[di], extra)) return false;
    const size_t d = kDistBase[di] + extra;
    // A distance may reach into earlier blocks, since `out` holds the output of the whole stream,
    // but not before its start. The output never exceeds maxOut, so the subtraction cannot wrap.
    if (d > out.size() || len > maxOut - out.size()) return false;
    // Byte by byte: a copy may overlap the bytes it produces.
    for (size_t i = 0; i < len; ++i) out.push_back(out[out.size() - d]);
  }
}

bool fixedCodes(Huffman& lit, Huffman& dist) {
  std::array<uint8_t, 288> l{};
  // Symbols 286 and 287 get lengths because the fixed code is complete only with them; codes()
  // refuses them when they turn up in the data.
  for (size_t i = 0; i < l.size(); ++i) l[i] = i < 144 ? 8 : i < 256 ? 9 : i < 280 ? 7 : 8;
  std::array<uint8_t, 30> d{};
  d.fill(5);
  return build(lit, l) && build(dist, d);
}

bool dynamicCodes(BitReader& br, Huffman& lit, Huffman& dist) {
  unsigned nlen = 0, ndist = 0, ncode = 0;
  if (!br.bits(5, nlen) || !br.bits(5, ndist) || !br.bits(4, ncode)) return false;
  nlen += 257;
  ndist += 1;
  ncode += 4;
  // The fields can hold up to 288 and 32. These limits also keep the indices below inside
  // `lengths`.
  if (nlen > 286 || ndist > 30) return false;
  // The lengths come in this order so that a stream can leave out the rarely used ones at the end;
  // those not sent stay zero.
  static constexpr std::array<uint8_t, 19> kOrder = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                                     11, 4,  12, 3, 13, 2, 14, 1, 15};
  std::array<uint8_t, 19> clen{};
  for (unsigned i = 0; i < ncode; ++i) {
    unsigned v = 0;
    if (!br.bits(3, v)) return false;
    clen[kOrder[i]] = static_cast<uint8_t>(v);
  }
  Huffman lencode;
  if (!build(lencode, clen)) return false;
  // Both tables share one array because a repeat may start in the literal lengths and run on into
  // the distance lengths.
  std::array<uint8_t, 286 + 30> lengths{};
  unsigned index = 0;
  while (index < nlen + ndist) {
    const int sym = decode(br, lencode);
    if (sym < 0) return false;
    if (sym < 16) {
      lengths[index++] = static_cast<uint8_t>(sym);
      continue;
    }
    uint8_t value = 0;
    unsigned repeat = 0;
    // Symbol 16 repeats the previous length 3 to 6 times and so needs one before it. The other two
    // write runs of zeros: 17 with the bits for 5 writes 8 of them.
    if (sym == 16) {
      if (index == 0) return false;
      value = lengths[index - 1];
      if (!br.bits(2, repeat)) return false;
      repeat += 3;
    } else if (sym == 17) {
      if (!br.bits(3, repeat)) return false;
      repeat += 3;
    } else {
      if (!br.bits(7, repeat)) return false;
      repeat += 11;
    }
    if (index + repeat > nlen + ndist) return false;
    while (repeat-- > 0) lengths[index++] = value;
  }
  if (lengths[256] == 0) return false;  // no end-of-block code
  return build(lit, std::span(lengths).first(nlen)) &&
         build(dist, std::span(lengths).subspan(nlen, ndist));
}

// ---- PNG -----------------------------------------------------------------------------------

uint32_t be32(std::span<const unsigned char> b, size_t at) {
  return (uint32_t{b[at]} << 24) | (uint32_t{b[at + 1]} << 16) | (uint32_t{b[at + 2]} << 8) | b[at + 3];
}

// Picks the neighbour closest to a + b - c. Ties go to a, then b, and the order matters because
// the encoder made the same choice. For a = 10, b = 20, c = 10 the estimate is 20, so b is taken.
int paeth(int a, int b, int c) {
  const int p = a + b - c;
  const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  if (pa <= pb && pa <= pc) return a;
  return pb <= pc ? b : c;
}

}  // namespace

Result<std::vector<unsigned char>> inflate(std::span<const unsigned char> in, size_t maxOut) {
  BitReader br(in);
  std::vector<unsigned char> out;
  unsigned last = 0;
  do {
    unsigned type = 0;
    if (!br.bits(1, last) || !br.bits(2, type)) return bad("deflate stream cut short");
    if (type == 0) {
      // A stored block begins at a byte boundary, with its length and the complement of that
      // length: 5 is paired with 0xfffa. The reader moves only at skip(), past these four bytes
      // and the data.
      br.alignToByte();
      const std::span<const unsigned char> rest = br.rest();
      if (rest.size() < 4) return bad("deflate stream cut short");
      const size_t len = rest[0] | (rest[1] << 8);
      const size_t nlen = rest[2] | (rest[3] << 8);
      if (len != (~nlen & 0xffff)) return bad("deflate stored block with a wrong length");
      if (rest.size() - 4 < len) return bad("deflate stream cut short");
      if (len > maxOut - out.size()) return bad("deflate stream larger than allowed");
      out.insert(out.end(), rest.begin() + 4, rest.begin() + 4 + static_cast<ptrdiff_t>(len));
      br.skip(4 + len);
    } else if (type == 1 || type == 2) {
      Huffman lit, dist;
      const bool made = type == 1 ? fixedCodes(lit, dist) : dynamicCodes(br, lit, dist);
      if (!made || !codes(br, out, maxOut, lit, dist)) return bad("malformed deflate stream");
    } else {
      return bad("deflate block of an unknown type");
    }
  } while (!last);
  return out;
}

Result<Pixels> decodePng(std::span<const unsigned char> png) {
  static constexpr unsigned char kSignature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  // With this limit the unpacked data is at most (1024 * 4 + 1) * 1024 = 4195328 bytes, so the
  // size arithmetic below cannot overflow.
  constexpr uint32_t kMaxSide = 1024;
  if (png.size() < 8 || std::memcmp(png.data(), kSignature, 8) != 0) return bad("not a PNG image");
  uint32_t width = 0, height = 0;
  int channels = 0;
  std::vector<unsigned char> compressed;
  bool ended = false;
  for (size_t at = 8; !ended;) {
    // A chunk has 12 bytes besides its data: length, type and checksum. `at` never passes the end,
    // so the subtractions cannot wrap, and comparing against what remains avoids adding a huge
    // length.
    if (png.size() - at < 12) return bad("PNG image cut short");
    const uint32_t len = be32(png, at);
    if (len > png.size() - at - 12) return bad("PNG chunk outside the image");
    const std::string_view type(reinterpret_cast<const char*>(png.data() + at + 4), 4);
    const std::span<const unsigned char> data = png.subspan(at + 8, len);
    if (type == "IHDR") {
      if (len != 13) return bad("PNG header of a wrong size");
      width = be32(data, 0);
      height = be32(data, 4);
      const int depth = data[8], colour = data[9];
      if (depth != 8 || (colour != 6 && colour != 2) || data[10] != 0 || data[11] != 0 || data[12] != 0)
        return bad("PNG image of a kind not supported (8-bit RGB or RGBA, not interlaced)");
      channels = colour == 6 ? 4 : 3;
    } else if (type == "IDAT") {
      // One zlib stream may be split over several chunks at any byte, so the parts are joined
      // before inflating.
      compressed.insert(compressed.end(), data.begin(), data.end());
    } else if (type == "IEND") {
      ended = true;
    }
    at += 12 + len;
  }
  if (channels == 0 || width == 0 || height == 0 || width > kMaxSide || height > kMaxSide)
    return bad("PNG image without a usable header");
  // The zlib wrapper: a two-byte header (deflate, no preset dictionary) before the stream.
  if (compressed.size() < 2 || (compressed[0] & 0x0f) != 8 || (compressed[1] & 0x20) != 0 ||
      ((compressed[0] << 8) | compressed[1]) % 31 != 0)
    return bad("PNG image data not a zlib stream");
  const size_t stride = size_t{width} * static_cast<size_t>(channels);
  // Each row is preceded by a filter byte: 3 RGB pixels take 9 + 1 bytes.
  const size_t expected = (stride + 1) * height;
  Result<std::vector<unsigned char>> raw = inflate(std::span(compressed).subspan(2), expected);
  if (!raw) return std::unexpected(raw.error());
  if (raw->size() != expected) return bad("PNG image data of a wrong size");

  Pixels px{static_cast<int>(width), static_cast<int>(height), {}};
  px.rgba.resize(size_t{width} * height * 4);
  // The filters take the row above the first one as zeros.
  std::vector<unsigned char> prev(stride, 0), row(stride);
  const size_t bpp = static_cast<size_t>(channels);
  for (uint32_t y = 0; y < height; ++y) {
    const unsigned char* in = raw->data() + y * (stride + 1);
    const int filter = in[0];
    for (size_t i = 0; i < stride; ++i) {
      // The neighbours to the left, above, and above to the left, one whole pixel back. They must
      // be rebuilt bytes, not filtered ones, hence `row` and `prev` rather than `in`.
      const int a = i >= bpp ? row[i - bpp] : 0, b = prev[i], c = i >= bpp ? prev[i - bpp] : 0;
      int pred = 0;
      switch (filter) {
        case 0: pred = 0; break;
        case 1: pred = a; break;
        case 2: pred = b; break;
        case 3: pred = (a + b) / 2; break;
        case 4: pred = paeth(a, b, c); break;
        default: return bad("PNG row with an unknown filter");
      }
      // The sum wraps at 256, as the filters require: 250 + 10 gives 4.
      row[i] = static_cast<unsigned char>(in[1 + i] + pred);
    }
    unsigned char* out = px.rgba.data() + size_t{y} * width * 4;
    for (uint32_t x = 0; x < width; ++x) {
      const unsigned char* p = row.data() + x * bpp;
      out[x * 4] = p[0];
      out[x * 4 + 1] = p[1];
      out[x * 4 + 2] = p[2];
      out[x * 4 + 3] = channels == 4 ? p[3] : 0xff;
    }
    // The finished row becomes the row above. The old buffer needs no clearing, since each byte of
    // it is written before it is read.
    prev.swap(row);
  }
  return px;
}

}  // namespace mirel::tray
