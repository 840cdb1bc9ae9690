// Portable Unicode helpers over UTF-8 text: decoding, UTF-16 conversion and the simple (1:1)
// case mappings of the Unicode Character Database.
#pragma once

#include <string>
#include <string_view>

namespace mirel {

// Decodes the code point at text[i], advancing i. An invalid or truncated sequence yields
// U+FFFD and advances by one byte.
char32_t decodeUtf8(std::string_view text, size_t& i);
// Appends cp as UTF-8; a surrogate or a value above U+10FFFF is written as U+FFFD.
void appendUtf8(std::string& out, char32_t cp);

// UTF-16 <-> UTF-8. Unpaired surrogates, and malformed UTF-8 as decodeUtf8 reads it, become
// U+FFFD.
std::string utf16ToUtf8(std::u16string_view text);
std::u16string utf8ToUtf16(std::string_view text);

// Simple case folding (CaseFolding.txt, statuses C and S) and simple lower-case mapping
// (UnicodeData.txt field 13) of one code point.
char32_t simpleFold(char32_t cp);
char32_t simpleLower(char32_t cp);

// Equal under simple case folding, code point by code point. A byte that begins no valid UTF-8
// sequence matches only the same byte.
bool equalFold(std::string_view a, std::string_view b);
// Each code point mapped by simpleLower; malformed bytes become U+FFFD.
std::string toLowerSimple(std::string_view text);

}  // namespace mirel
