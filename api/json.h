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

// The encoded object: members in ascending byte order of their names.
std::string encodeJSON(const JsonObject& value);
// Appends the JSON string literal of `text` (invalid UTF-8 bytes become U+FFFD).
void appendJSONString(std::string& out, std::string_view text);

// Sets Content-Type and Content-Length, writes `status` and the body.
void writeJSON(Reply& reply, int status, const JsonObject& value);
// {"error": text}
void writeJSONError(Reply& reply, int status, std::string_view text);

}  // namespace mirel
