#include "api/json.h"

#include <algorithm>
#include <charconv>

#include "api/http.h"

namespace mirel {
namespace {

// Length of the valid UTF-8 sequence at text[i], or 0 when the byte there does not start one
// (stray continuation byte, overlong form, surrogate, beyond U+10FFFF, or cut short).
size_t validUtf8Length(std::string_view text, size_t i) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char b0 = byte(i);
  const size_t left = text.size() - i;
  const auto cont = [&](size_t k) { return (byte(i + k) & 0xC0) == 0x80; };
  if (b0 < 0x80) return 1;
  if (b0 >= 0xC2 && b0 <= 0xDF) return (left >= 2 && cont(1)) ? 2 : 0;
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (left < 3 || !cont(1) || !cont(2)) return 0;
    const unsigned char b1 = byte(i + 1);
    if (b0 == 0xE0 && b1 < 0xA0) return 0;  // overlong
    if (b0 == 0xED && b1 > 0x9F) return 0;  // UTF-16 surrogate
    return 3;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (left < 4 || !cont(1) || !cont(2) || !cont(3)) return 0;
    const unsigned char b1 = byte(i + 1);
    if (b0 == 0xF0 && b1 < 0x90) return 0;  // overlong
    if (b0 == 0xF4 && b1 > 0x8F) return 0;  // beyond U+10FFFF
    return 4;
  }
  return 0;
}

void appendValue(std::string& out, const JsonValue& v) {
  struct Append {
    std::string& out;
    void operator()(std::nullptr_t) const { out += "null"; }
    void operator()(bool b) const { out += b ? "true" : "false"; }
    void operator()(int64_t n) const {
      char buf[24];
      const auto r = std::to_chars(buf, buf + sizeof buf, n);
      out.append(buf, r.ptr);
    }
    void operator()(const std::string& text) const { appendJSONString(out, text); }
  };
  std::visit(Append{out}, v);
}

}  // namespace

void appendJSONString(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.reserve(out.size() + text.size() + 2);
  out += '"';
  size_t run = 0;  // start of the bytes not yet copied; runs of plain bytes are copied at once
  size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    const char* escape = nullptr;
    char unicode[7] = {};
    size_t width = 1;
    if (c >= 0x80) {
      width = validUtf8Length(text, i);
      if (width == 0) {
        escape = "\xEF\xBF\xBD";  // U+FFFD in place of the stray byte
        width = 1;
      } else if (width == 3 && c == 0xE2 && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
                 (static_cast<unsigned char>(text[i + 2]) & 0xFE) == 0xA8) {
        // U+2028 and U+2029 end a line in JavaScript source.
        escape = (text[i + 2] == '\xA8') ? "\\u2028" : "\\u2029";
      }
    } else {
      switch (c) {
        case '"': escape = "\\\""; break;
        case '\\': escape = "\\\\"; break;
        case '\b': escape = "\\b"; break;
        case '\f': escape = "\\f"; break;
        case '\n': escape = "\\n"; break;
        case '\r': escape = "\\r"; break;
        case '\t': escape = "\\t"; break;
        // Escaped so that the text stays inert when a page puts it into HTML.
        case '<': escape = "\\u003c"; break;
        case '>': escape = "\\u003e"; break;
        case '&': escape = "\\u0026"; break;
        default:
          if (c < 0x20) {
            unicode[0] = '\\';
            unicode[1] = 'u';
            unicode[2] = '0';
            unicode[3] = '0';
            unicode[4] = kHex[c >> 4];
            unicode[5] = kHex[c & 0xF];
            escape = unicode;
          }
          break;
      }
    }
    if (escape != nullptr) {
      out.append(text.data() + run, i - run);
      out += escape;
      run = i + width;
    }
    i += width;
  }
  out.append(text.data() + run, text.size() - run);
  out += '"';
}

std::string encodeJSON(const JsonObject& value) {
  // Sort pointers to the members, not the members; a stable sort keeps the order of equal
  // names, and of those only the last one added is written, as a later set replaces an earlier.
  std::vector<const std::pair<std::string, JsonValue>*> members;
  members.reserve(value.size());
  size_t size = 2;
  for (const auto& m : value) {
    members.push_back(&m);
    size += m.first.size() + 4 + 8;
  }
  std::stable_sort(members.begin(), members.end(),
                   [](const auto* a, const auto* b) { return a->first < b->first; });
  std::string out;
  out.reserve(size);
  out += '{';
  bool first = true;
  for (size_t k = 0; k < members.size(); ++k) {
    if (k + 1 < members.size() && members[k + 1]->first == members[k]->first) continue;
    if (!first) out += ',';
    first = false;
    appendJSONString(out, members[k]->first);
    out += ':';
    appendValue(out, members[k]->second);
  }
  out += '}';
  return out;
}

void writeJSON(Reply& reply, int status, const JsonObject& value) { writeJSONText(reply, status, encodeJSON(value)); }

void writeJSONText(Reply& reply, int status, std::string_view body) {
  char length[24];
  auto r = std::to_chars(length, length + sizeof length, body.size());
  reply.setHeader("Content-Type", "application/json");
  reply.setHeader("Content-Length", std::string_view(length, static_cast<size_t>(r.ptr - length)));
  reply.writeStatus(status);
  reply.writeBody(body);
}

void writeJSONError(Reply& reply, int status, std::string_view text) {
  reply.setNote(text);
  writeJSON(reply, status, JsonObject{{"error", std::string(text)}});
}

}  // namespace mirel
