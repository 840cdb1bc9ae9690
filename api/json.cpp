#include "api/json.h"

#include <algorithm>
#include <charconv>

#include "api/http.h"
#include "winplat/unicode.h"

namespace mirel {
namespace {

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
      // decodeUtf8 moves one byte on past a byte that starts no valid sequence (a stray
      // continuation byte, an overlong form, a surrogate, beyond U+10FFFF, or cut short), and
      // every valid sequence from here is longer.
      size_t next = i;
      const char32_t cp = decodeUtf8(text, next);
      width = next - i;
      if (width == 1) {
        escape = "\xEF\xBF\xBD";  // U+FFFD in place of the stray byte
      } else if (cp == 0x2028 || cp == 0x2029) {
        // U+2028 and U+2029 end a line in JavaScript source.
        escape = cp == 0x2028 ? "\\u2028" : "\\u2029";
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
