#include "winplat/unicode.h"
// placeholder: replaced by the real implementation
namespace mirel {
char32_t decodeUtf8(std::string_view t, size_t& i) { return static_cast<unsigned char>(t[i++]); }
void appendUtf8(std::string& out, char32_t cp) { out.push_back(static_cast<char>(cp)); }
std::string utf16ToUtf8(std::u16string_view) { return {}; }
std::u16string utf8ToUtf16(std::string_view) { return {}; }
char32_t simpleFold(char32_t cp) { return cp; }
char32_t simpleLower(char32_t cp) { return cp; }
bool equalFold(std::string_view a, std::string_view b) { return a == b; }
std::string toLowerSimple(std::string_view t) { return std::string(t); }
}  // namespace mirel
