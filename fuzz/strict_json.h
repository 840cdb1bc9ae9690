// A small strict JSON reader (RFC 8259), for checking what the JSON writer produces. It takes a
// whole document, accepts nothing the grammar does not (no trailing commas, no leading zeros, no
// lone surrogates, no raw control bytes, no invalid UTF-8, nothing after the value) and gives the
// value back with its texts decoded to UTF-8.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace mirel::fuzzing {

struct JsonNode {
  enum class Kind { Null, True, False, Number, String, Array, Object };
  Kind kind = Kind::Null;
  std::string text;  // String: the decoded text; Number: the number exactly as written
  std::vector<JsonNode> items;    // Array: the items; Object: the member values, in document order
  std::vector<std::string> names;  // Object: the member names, beside `items`
};

struct JsonParse {
  bool ok = false;
  std::string error;  // where and why it failed, when !ok
  JsonNode value;
  bool compact = true;  // no blank, tab or line break between tokens
};

JsonParse parseStrictJson(std::string_view document);

}  // namespace mirel::fuzzing
