// JSON replies: an object of texts, booleans, 64-bit integers and nulls, written compact with
// members sorted by name and HTML-safe escaping.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace mirel {

class Reply;

using JsonValue = std::variant<std::nullptr_t, bool, int64_t, std::string>;
using JsonObject = std::vector<std::pair<std::string, JsonValue>>;

// The encoded object, compact: members in ascending byte order of their names; of members with
// the same name only the last is written.
std::string encodeJSON(const JsonObject& value);
// Appends the JSON string literal of `text`: `"` and `\` get a backslash; backspace, form feed,
// line feed, carriage return and tab become \b \f \n \r \t; other bytes below 0x20 become
// \u00xx (lower-case hex); < > & become \u003c \u003e \u0026 and U+2028, U+2029 become
// \u2028, \u2029. Each byte that is not part of valid UTF-8 (stray, overlong, surrogate, past
// U+10FFFF, cut short) becomes the character U+FFFD. Everything else, "/" included, is unchanged.
void appendJSONString(std::string& out, std::string_view text);

// Sets Content-Type and Content-Length, writes `status` and the body.
void writeJSON(Reply& reply, int status, const JsonObject& value);
// The same for a body already encoded (by encodeJSON).
void writeJSONText(Reply& reply, int status, std::string_view body);
// {"error": text}; the text is also the reply's note (see Reply::setNote).
void writeJSONError(Reply& reply, int status, std::string_view text);

}  // namespace mirel
