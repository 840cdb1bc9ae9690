/*
 * Checks case mapping and the conversions between UTF-8, UTF-16 and single code points against
 * tables of inputs with known results. Single code points come first, then whole texts compared or
 * lowered, then the decoder, the encoder and UTF-16 in both directions. Malformed input matters
 * throughout: decoding, lowering and conversion replace it with U+FFFD, whereas comparison must
 * still tell two different bad bytes apart. The tables are fixed data and no state passes between
 * tests, so they can run in any order.
 */
#include "winplat/unicode.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mirel {
namespace {

// ---- The case tables --------------------------------------------------------------------------
struct MapCase {
  char32_t in;
  char32_t fold;
  char32_t lower;
  const char* what;
};

// Folding and lower-casing differ exactly where the Unicode data says so (İ, final sigma, ſ, ẞ).
const MapCase kMapCases[] = {
    {U'A', U'a', U'a', "ASCII capital"},
    {U'k', U'k', U'k', "ASCII small"},
    {U'@', U'@', U'@', "no case"},
    {0x212A, U'k', U'k', "Kelvin sign"},
    {0x00C0, 0x00E0, 0x00E0, "Latin-1 A grave"},
    {0x00DE, 0x00FE, 0x00FE, "Latin-1 thorn, end of the Latin-1 run"},
    {0x00D7, 0x00D7, 0x00D7, "multiplication sign inside the Latin-1 run"},
    {0x00DF, 0x00DF, 0x00DF, "sharp s: only a full folding exists"},
    {0x1E9E, 0x00DF, 0x00DF, "capital sharp s: status S"},
    {0x0100, 0x0101, 0x0101, "alternating pairs, first"},
    {0x012E, 0x012F, 0x012F, "alternating pairs, last"},
    {0x0101, 0x0101, 0x0101, "alternating pairs, small letter"},
    {0x0130, 0x0130, U'i', "I with dot: no simple folding, lower-case i"},
    {0x017F, U's', 0x017F, "long s folds to s"},
    {0x03A3, 0x03C3, 0x03C3, "Greek capital sigma"},
    {0x03C2, 0x03C3, 0x03C2, "Greek final sigma"},
    {0x0391, 0x03B1, 0x03B1, "Greek capital alpha"},
    {0x1F88, 0x1F80, 0x1F80, "Greek with prosgegrammeni: status S"},
    {0x0414, 0x0434, 0x0434, "Cyrillic De"},
    {0x0401, 0x0451, 0x0451, "Cyrillic Io"},
    {0x0400, 0x0450, 0x0450, "Cyrillic Ie grave"},
    {0x10400, 0x10428, 0x10428, "Deseret, beyond the BMP"},
    {0x10FFFF, 0x10FFFF, 0x10FFFF, "last code point"},
};

// Both mappings are checked for each row, so mixing them up shows: U+0130 must fold to itself but
// lower to i, while U+017F must fold to s but lower to itself.
TEST(CaseTables, MapEachCodePointAsTheUnicodeDataSays) {
  for (const MapCase& c : kMapCases) {
    EXPECT_EQ(simpleFold(c.in), c.fold) << c.what;
    EXPECT_EQ(simpleLower(c.in), c.lower) << c.what;
  }
}

struct FoldCase {
  std::string_view a, b;
  bool equal;
};

// Equality goes by code points, not by byte length: the name with the Kelvin sign has 14 bytes and
// equals the plain one with 12, because U+212A takes three bytes and folds to the one-byte k. A
// shortcut that compared sizes first would break that row.
TEST(EqualFold, ComparesWholeTextsUnderSimpleFolding) {
  const FoldCase cases[] = {
      {"Invokers.exe", "Invokers.exe", true},
      {"Invokers.exe", "INVOKERS.EXE", true},
      {"Invokers.exe", "invokers.exe", true},
      {"Invokers.exe", "Invo\u212Aers.exe", true},
      {"Invokers.exe", "InvokersLauncher.exe", false},
      {"Invokers.exe", "Invokers.exe.bak", false},
      {"Invokers.exe", "Invokers", false},
      {"Invokers.exe", "", false},
      {"", "", true},
      {"\u03A3\u0391\u03A3", "\u03C3\u03B1\u03C2", true},  // final sigma folds like sigma
      {"Stra\u00DFe", "STRASSE", false},                     // one code point never matches two
      {"\u0130", "i", false},
      {"\xFF", "\xFF", true},
      {"\xFF", "\xFE", false},             // two different malformed bytes
      {"\xEF\xBF\xBD", "\xFF", false},     // a real U+FFFD is not a malformed byte
      {"a\xE2\x82", "A\xE2\x82", true},
  };
  for (const FoldCase& c : cases) {
    EXPECT_EQ(equalFold(c.a, c.b), c.equal) << "'" << c.a << "' vs '" << c.b << "'";
    // The swapped call checks symmetry and lets either argument be the one that ends first, as
    // with "Invokers.exe" and "Invokers".
    EXPECT_EQ(equalFold(c.b, c.a), c.equal) << "'" << c.b << "' vs '" << c.a << "'";
  }
}

// The result can be shorter or longer than the input: the three bytes of U+212A become one k,
// while the single byte FF grows into the three bytes of U+FFFD.
TEST(ToLowerSimple, MapsEachCodePoint) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"MirelHelper:Open", "mirelhelper:open"},
      {"MIRELHELPER:", "mirelhelper:"},
      {"MIRELHELPER\u212A", "mirelhelperk"},
      {"\u00C0\u00C9\u00CE\u00D7", "\u00E0\u00E9\u00EE\u00D7"},
      {"\u0130", "i"},
      {"\u0414\u0401", "\u0434\u0451"},
      {"a\xFF", "a\xEF\xBF\xBD"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(toLowerSimple(in), want) << in;
}

// ---- UTF-8 ---------------------------------------------------------------------------------------
struct DecodeCase {
  const char* name;
  // Carries its own length, because NUL is an ordinary character here; the first row passes the
  // length 3, as a plain literal would end at the NUL.
  std::string_view in;
  std::u32string want;
};

// A failed sequence costs one byte, and the next byte is tried afresh as a lead. So C3 C3 A9 gives
// U+FFFD for the first C3, then the second C3 joins A9 to form U+00E9; E2 82 at the end gives two
// replacements, not one.
TEST(DecodeUtf8, YieldsReplacementAndStepsOneByteOverMalformedInput) {
  constexpr char32_t R = 0xFFFD;
  const DecodeCase cases[] = {
      {"ascii and NUL", std::string_view("a\0b", 3), {U'a', 0, U'b'}},
      {"two bytes", "\xC3\xA9", {0xE9}},
      {"three bytes", "\xE2\x82\xAC", {0x20AC}},
      {"four bytes", "\xF0\x9F\x98\x80", {0x1F600}},
      {"largest", "\xF4\x8F\xBF\xBF", {0x10FFFF}},
      {"real U+FFFD", "\xEF\xBF\xBD", {R}},
      {"overlong slash", "\xC0\xAF", {R, R}},
      {"overlong three bytes", "\xE0\x80\xAF", {R, R, R}},
      {"overlong four bytes", "\xF0\x80\x80\xAF", {R, R, R, R}},
      {"surrogate", "\xED\xA0\x80", {R, R, R}},
      {"above U+10FFFF", "\xF4\x90\x80\x80", {R, R, R, R}},
      {"lead F5", "\xF5\x80", {R, R}},
      {"lone continuation", "\x80x", {R, U'x'}},
      {"truncated at end", "\xE2\x82", {R, R}},
      {"truncated before ASCII", "\xE2\x82" "A", {R, R, U'A'}},
      {"lead then lead", "\xC3\xC3\xA9", {R, 0xE9}},
  };
  for (const DecodeCase& c : cases) {
    // An exact-size copy, so a read past the end shows under the sanitizers.
    const std::vector<char> buf(c.in.begin(), c.in.end());
    const std::string_view text(buf.data(), buf.size());
    std::u32string got;
    // The loop has no increment of its own: decodeUtf8 moves i past what it consumed.
    for (size_t i = 0; i < text.size();) {
      const size_t before = i;
      got.push_back(decodeUtf8(text, i));
      // Fatal, because a call that left i in place would repeat this loop forever while got grew.
      ASSERT_GT(i, before) << c.name;
      ASSERT_LE(i, text.size()) << c.name;
    }
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(AppendUtf8, EncodesAtEachLengthBoundaryAndReplacesNonScalars) {
  const std::pair<char32_t, std::string_view> cases[] = {
      {0x7F, "\x7F"},
      {0x80, "\xC2\x80"},
      {0x7FF, "\xDF\xBF"},
      {0x800, "\xE0\xA0\x80"},
      {0xFFFF, "\xEF\xBF\xBF"},
      {0x10000, "\xF0\x90\x80\x80"},
      {0x10FFFF, "\xF4\x8F\xBF\xBF"},
      {0xD800, "\xEF\xBF\xBD"},
      {0xDFFF, "\xEF\xBF\xBD"},
      {0x110000, "\xEF\xBF\xBD"},
  };
  for (const auto& [cp, want] : cases) {
    // The leading x shows that the encoding is appended: had the call replaced the string,
    // substr(1) would lose the first encoded byte.
    std::string out = "x";
    appendUtf8(out, cp);
    EXPECT_EQ(out.substr(1), want) << std::hex << static_cast<uint32_t>(cp);
  }
}

// ---- UTF-16 ------------------------------------------------------------------------------------
TEST(Utf16, ConvertsPairsAndReplacesUnpairedSurrogates) {
  // A pair combines as 0x10000 + (high - 0xD800) * 0x400 + (low - 0xDC00), so D83D DE00 gives
  // 0x10000 + 0xF400 + 0x200 = U+1F600. An unpaired high surrogate is replaced alone and the next
  // unit is examined again, which lets the second D83D of D83D D83D DE00 still form a pair.
  const std::pair<std::u16string_view, std::string_view> toUtf8[] = {
      {u"Zo\u00EB \u00D6degaard", "Zo\u00EB \u00D6degaard"},
      {u"\xD83D\xDE00", "\xF0\x9F\x98\x80"},
      {u"a\xD800", "a\xEF\xBF\xBD"},                   // high surrogate at the end
      {u"\xD800" "b", "\xEF\xBF\xBD" "b"},             // high surrogate before a non-surrogate
      {u"\xDC00" "b", "\xEF\xBF\xBD" "b"},             // lone low surrogate
      {u"\xDE00\xD83D", "\xEF\xBF\xBD\xEF\xBF\xBD"},   // pair in the wrong order
      {u"\xD83D\xD83D\xDE00", "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
      {std::u16string_view(u"a\0b", 3), std::string_view("a\0b", 3)},
  };
  for (const auto& [in, want] : toUtf8) EXPECT_EQ(utf16ToUtf8(in), want) << want;

  // Splitting reverses that sum: U+10FFFF less 0x10000 is 0xFFFFF, whose upper and lower ten bits
  // are both 0x3FF, giving DBFF DFFF.
  const std::pair<std::string_view, std::u16string_view> toUtf16[] = {
      {"Zo\u00EB \u00D6degaard", u"Zo\u00EB \u00D6degaard"},
      {"\xF0\x9F\x98\x80", u"\xD83D\xDE00"},
      {"\xF4\x8F\xBF\xBF", u"\xDBFF\xDFFF"},
      {"\xED\xA0\x80", u"\xFFFD\xFFFD\xFFFD"},  // an encoded surrogate never passes through
      {"a\xFF", u"a\xFFFD"},
  };
  for (const auto& [in, want] : toUtf16) EXPECT_EQ(utf8ToUtf16(in), want) << in;
}

}  // namespace
}  // namespace mirel
