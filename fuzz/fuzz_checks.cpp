/*
 * Turns raw input bytes into calls on the request parser, the request builder and the JSON writer,
 * and compares each result with the same rule written out separately here; the answer is an empty
 * string, or a short text naming the first mismatch. A request head is parsed whole, then at
 * chosen prefix lengths, then cut to the head alone; the parses are reduced to offset lists for
 * comparison, and a complete head goes on to the builder's check. For JSON, the bytes become an
 * object, which is encoded, read back with the strict reader and compared member by member, then
 * sent as a reply. The helpers keep no state between calls.
 */
#include "fuzz/fuzz_checks.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "api/http.h"
#include "api/json.h"
#include "api/request_parser.h"
#include "fuzz/strict_json.h"

namespace mirel::fuzzing {
namespace {

// ---- Request head ------------------------------------------------------------------------

const char* name(ParseStatus s) {
  switch (s) {
    case ParseStatus::Complete: return "Complete";
    case ParseStatus::Incomplete: return "Incomplete";
    case ParseStatus::Bad: return "Bad";
    case ParseStatus::TooLarge: return "TooLarge";
  }
  // Reached by a value that no case names; with no default label, a compiler can warn about an
  // enumerator left out above.
  return "?";
}

// `limit` counts from the start of `whole` and must not exceed its size, which the caller checks
// first. Passing the head's length narrows the test to the head: with a head of 18 bytes in a
// 40-byte input, a view of 3 bytes at offset 16 ends at 19 and fails.
bool inside(std::string_view view, std::string_view whole, size_t limit) {
  if (view.empty()) return true;  // an empty view points nowhere in particular
  const char* b = whole.data();
  return view.data() >= b && view.data() + view.size() <= b + limit;
}

// Where each view of a complete head lies, as offsets, so that two parses can be compared.
struct HeadShape {
  ParseStatus status;
  size_t length;
  int minorVersion;
  std::vector<std::pair<size_t, size_t>> spans;  // method, target, then name and value of each header
};

// `in` must start where the parsed buffer started, since the offsets are pointer differences. For
// "GET /a HTTP/1.1" the first two spans are (0,3) and (4,2). A head that is not complete gets no
// spans.
HeadShape shapeOf(std::string_view in, ParseStatus status, const RequestHead& head) {
  HeadShape s{status, head.length, head.minorVersion, {}};
  if (status != ParseStatus::Complete) return s;
  auto span = [&](std::string_view v) {
    // An empty view may point anywhere, so it is recorded at offset 0; otherwise two equal parses
    // could differ in the place of an empty header value.
    s.spans.emplace_back(v.empty() ? 0 : static_cast<size_t>(v.data() - in.data()), v.size());
  };
  span(head.method);
  span(head.target);
  for (size_t i = 0; i < head.headerCount; ++i) {
    span(head.headers[i].name);
    span(head.headers[i].value);
  }
  return s;
}

// The bytes HTTP allows in a token. `c | 0x20` folds A-Z onto a-z and brings no other byte into
// that range: "@" becomes "`" and "[" becomes "{", just outside it.
bool isTchar(unsigned char c) {
  return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') ||
         std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool isToken(std::string_view s) {
  // The empty test is needed because all_of is true for an empty range.
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return isTchar(static_cast<unsigned char>(c)); });
}

// Checks one parse of `in` on its own: bounds, cleared outputs, the shape of a complete head.
std::string checkOneParse(std::string_view in, ParseStatus status, const RequestHead& head) {
  // An undecided or refused head must look untouched, with -1 standing for no minor version.
  // checkRequestHead fills the head with junk before the first parse, so a return path that
  // forgets to clear a field shows up here.
  if (status != ParseStatus::Complete) {
    if (!head.method.empty() || !head.target.empty() || head.headerCount != 0 || head.length != 0 ||
        head.minorVersion != -1) {
      return std::string("outputs not cleared on ") + name(status);
    }
    return {};
  }
  // Must come first: the next line indexes with this length, and inside() uses it as its limit.
  if (head.length == 0 || head.length > in.size()) return "head length outside the input";
  if (in[head.length - 1] != '\n') return "head does not end with a line feed";
  if (head.headerCount > kMaxHeaderCount) return "more headers than the limit";
  if (head.length > kMaxHeadBytes) return "head longer than the limit";
  if (!inside(head.method, in, head.length) || !inside(head.target, in, head.length)) {
    return "request line view outside the head";
  }
  if (!isToken(head.method)) return "method is not a token";
  // checkBuiltRequest calls front() on the target and relies on this having passed.
  if (head.target.empty()) return "empty target";
  for (char c : head.target) {
    // Where char is signed, a byte such as 0xC3 would be negative and count as a control byte; as
    // unsigned, bytes from 0x80 up pass.
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7F) return "target holds a blank or control byte";
  }
  if (head.minorVersion < 0 || head.minorVersion > 9) return "minor version out of range";
  for (size_t i = 0; i < head.headerCount; ++i) {
    const HeaderField& h = head.headers[i];
    if (!inside(h.name, in, head.length) || !inside(h.value, in, head.length)) {
      return "header view outside the head (header " + std::to_string(i) + ")";
    }
    if (!isToken(h.name)) return "header name is not a token";
    // front() and back() need a value that is not empty. Blanks between words are fine: "a b"
    // passes, " a" and "a " do not.
    if (!h.value.empty() && (h.value.front() == ' ' || h.value.front() == '\t' || h.value.back() == ' ' ||
                             h.value.back() == '\t')) {
      return "header value keeps surrounding blanks";
    }
    for (char c : h.value) {
      const auto u = static_cast<unsigned char>(c);
      // A tab within the value is allowed, as are bytes from 0x80 up.
      if ((u < 0x20 && u != '\t') || u == 0x7F) return "header value holds a control byte";
    }
  }
  return {};
}

// The prefix lengths worth trying: around every line end (where the parser decides), near both
// ends, near the limits, and evenly spread, at most about a hundred in all.
std::vector<size_t> prefixLengths(std::string_view in) {
  std::vector<size_t> out;
  const size_t n = in.size();
  auto add = [&](size_t k) {
    // Drops lengths at or past the end, so the steps below can add freely; the whole input is
    // never among the results, and an empty input gives none.
    if (k < n) out.push_back(k);
  };
  std::vector<size_t> lineEnds;
  for (size_t i = 0; i < n; ++i) {
    if (in[i] == '\n') lineEnds.push_back(i);
  }
  // With 240 line ends the step is 10 and 24 of them are visited. Below 24 the division gives 0,
  // and max() keeps the loop moving.
  const size_t step = std::max<size_t>(1, lineEnds.size() / 24);
  for (size_t k = 0; k < lineEnds.size(); k += step) {
    // An index used as a length leaves that byte out: for "ab\n..." the line feed is at 2, so the
    // prefixes are "ab", then "ab\n", then "a".
    add(lineEnds[k]);      // the line feed not yet received
    add(lineEnds[k] + 1);  // just after it
    if (lineEnds[k] > 0) add(lineEnds[k] - 1);
  }
  for (size_t k = 0; k < 8; ++k) {
    add(k);
    // The test keeps the unsigned subtraction from wrapping; an input of 3 bytes adds 2, 1 and 0
    // here.
    if (n > k) add(n - 1 - k);
  }
  // One byte to either side of each limit, where an off-by-one in the size tests would show.
  for (size_t limit : {kMaxRequestLineBytes, kMaxHeaderLineBytes, kMaxHeadBytes}) {
    if (limit > 0) add(limit - 1);
    add(limit);
    add(limit + 1);
  }
  for (size_t k = 1; k < 16; ++k) add(n * k / 16);
  std::sort(out.begin(), out.end());
  // unique() removes only neighbouring duplicates, so the sort has to come before it.
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The path of an origin-form target by the rule alone: up to the first "?", every "%XX" (either
// letter case) replaced by its byte. False when an escape is cut short or not hexadecimal.
bool expectedPath(std::string_view target, std::string& out) {
  // The query is cut off before decoding, so an escaped question mark stays in the path:
  // "/a%3Fb?c" gives "/a?b". Without a "?", find() gives npos and substr() takes the whole target.
  const std::string_view raw = target.substr(0, target.find('?'));
  out.clear();
  for (size_t i = 0; i < raw.size();) {
    if (raw[i] != '%') {
      out += raw[i++];
      continue;
    }
    // The count includes the "%" itself, so "/a%4" has 2 bytes left here and fails. On failure
    // `out` holds a partial path, which checkBuiltRequest does not use.
    if (raw.size() - i < 3) return false;
    const int hi = hexDigit(raw[i + 1]);
    const int lo = hexDigit(raw[i + 2]);
    if (hi < 0 || lo < 0) return false;
    // "%2F" gives 2 << 4 | 15 = 47, a slash. The decoded byte is not scanned again, so "%2541"
    // becomes "%41" and not "A".
    out += static_cast<char>(hi << 4 | lo);
    i += 3;
  }
  return true;
}

// Folds ASCII letters only, so the result does not depend on the locale.
bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

// "@" is in the set because the host of an absolute-form target keeps its user info; "/", "?" and
// "#" are not, as they end an authority.
bool isHostByte(unsigned char c) {
  return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') ||
         std::string_view("!$%&'()*+,-.:;=@[]_~").find(static_cast<char>(c)) != std::string_view::npos;
}

// Expects a head that has passed checkOneParse. The checks narrow step by step: the asterisk
// target is settled first, then any refusal is accepted, and only a request to be routed is
// compared field by field.
std::string checkBuiltRequest(const RequestHead& head) {
  Request out;
  // Leftovers from an earlier request. A builder that adds to the old headers instead of replacing
  // them fails the count test below.
  out.method = "junk";
  out.path = "junk";
  out.host = "junk";
  out.headers.emplace_back("junk", "junk");
  const RequestKind kind = buildRequest(head, out);

  const bool asterisk = head.target == "*";
  if (asterisk) {
    // The method is compared with its letter case, so "options *" has to be Bad.
    const RequestKind want = head.method == "OPTIONS" ? RequestKind::OptionsAsterisk : RequestKind::Bad;
    return kind == want ? std::string() : "asterisk target misjudged";
  }
  if (kind == RequestKind::OptionsAsterisk) return "OptionsAsterisk for a target other than *";

  const bool originForm = head.target.front() == '/';
  std::string want;
  // A target that does not start with "/" is not decoded here, so `want` stays empty and the path
  // comparison below is skipped for it.
  const bool decodable = !originForm || expectedPath(head.target, want);
  if (!decodable && kind != RequestKind::Bad) return "invalid percent escape accepted";
  // A Bad result ends the check without asking whether the refusal was needed.
  if (kind != RequestKind::Route) return {};

  if (out.method != head.method) return "method changed";
  if (out.path.empty() || out.path.front() != '/') return "path does not begin with /";
  if (originForm && out.path != want) return "path not decoded as the rule says: got \"" + out.path + "\"";
  // An escape turns three bytes into one, so decoding can only shorten. For an absolute-form
  // target, this and the leading slash are the tests made on the path.
  if (out.path.size() > head.target.size()) return "decoded path longer than the target";
  if (out.headers.size() != head.headerCount) return "header count changed";
  size_t hosts = 0;
  std::string_view hostValue;
  for (size_t i = 0; i < head.headerCount; ++i) {
    // Order, spelling and letter case of the names must all survive.
    if (out.headers[i].first != head.headers[i].name || out.headers[i].second != head.headers[i].value) {
      return "header " + std::to_string(i) + " changed";
    }
    if (equalsIgnoreCase(head.headers[i].name, "Host")) {
      ++hosts;
      // Holds the last Host seen, which is the only one once the count below has passed. It stays
      // empty when there is none, and then an origin-form request must have an empty host too.
      hostValue = head.headers[i].value;
    }
    if (equalsIgnoreCase(head.headers[i].name, "Content-Length")) {
      const std::string_view v = head.headers[i].value;
      // Digits only: an empty value, "+5" and "5, 5" all count as malformed. The size of the
      // number is not judged.
      if (v.empty() || v.find_first_not_of("0123456789") != std::string_view::npos) {
        return "malformed Content-Length accepted";
      }
    }
  }
  if (hosts > 1) return "several Host headers accepted";
  // Minor version 0 may leave Host out; every later one must carry it.
  if (hosts == 0 && head.minorVersion >= 1) return "HTTP/1.1 request without Host accepted";
  // The host the gate judges: empty when the target holds "#", the whole authority of an
  // absolute-form target (user info included), else the Host header.
  const bool fragment = head.target.find('#') != std::string_view::npos;
  if (fragment && !out.host.empty()) return "a target with # kept a host";
  if (!fragment && originForm && out.host != hostValue) return "host is not the Host header";
  if (!fragment && !originForm) {
    const std::string_view rest = head.target.substr(head.target.find("://") + 3);
    if (out.host != rest.substr(0, std::min(rest.find_first_of("/?"), rest.size()))) {
      return "absolute-form host is not the whole authority";
    }
  }
  for (char c : out.host) {
    if (!isHostByte(static_cast<unsigned char>(c))) return "host holds a byte no host can";
  }
  // Holds even where out.host is empty or comes from the target: the lookup must still give the
  // header as sent, or nothing when there was none.
  if (out.header("Host") != hostValue) return "header lookup does not find the Host header";
  return {};
}

// ---- JSON writer ---------------------------------------------------------------------------

// `text` with every byte that does not begin a valid UTF-8 sequence replaced by U+FFFD, decoded
// by code point ranges.
std::string withReplacements(std::string_view text) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    size_t n = 0;
    uint32_t cp = 0;
    if (b0 < 0x80) {
      n = 1, cp = b0;
    } else if ((b0 & 0xE0) == 0xC0) {
      n = 2, cp = b0 & 0x1F;
    } else if ((b0 & 0xF0) == 0xE0) {
      n = 3, cp = b0 & 0x0F;
    } else if ((b0 & 0xF8) == 0xF0) {
      n = 4, cp = b0 & 0x07;
    }
    // A continuation byte or one from 0xF8 up leaves n at 0 and is invalid at once. The size test
    // keeps the loop below inside the text.
    bool valid = n > 0 && text.size() - i >= n;
    for (size_t k = 1; valid && k < n; ++k) {
      const auto b = static_cast<unsigned char>(text[i + k]);
      valid = (b & 0xC0) == 0x80;
      cp = (cp << 6) | (b & 0x3F);
    }
    static constexpr uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
    // kSmallest, indexed by length, catches overlong forms: C0 80 decodes to 0, below 0x80. The
    // last test refuses surrogates, such as ED A0 80 for U+D800. `valid` comes first, as cp means
    // nothing after a broken sequence.
    valid = valid && cp >= kSmallest[n] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    if (valid) {
      out.append(text.substr(i, n));
      i += n;
    } else {
      out += "\xEF\xBF\xBD";
      // Only one byte is passed over, so each byte of a broken sequence is judged anew: E2 82 at
      // the end of the text gives two replacement characters, not one.
      ++i;
    }
  }
  return out;
}

// The bytes of the writer's output outside and inside texts: nothing that HTML or a JavaScript
// line could take for markup or a line end, and only the escapes the writer is meant to use.
std::string checkHtmlSafe(std::string_view json) {
  for (size_t i = 0; i < json.size(); ++i) {
    const auto c = static_cast<unsigned char>(json[i]);
    if (c == '<' || c == '>' || c == '&') return "raw < > or & in the output";
    if (c < 0x20) return "raw control byte in the output";
    // U+2028 and U+2029 are E2 80 A8 and E2 80 A9 in UTF-8. Only the escaped form is allowed.
    if (c == 0xE2 && i + 2 < json.size() && json[i + 1] == '\x80' && (json[i + 2] == '\xA8' || json[i + 2] == '\xA9')) {
      return "raw U+2028 or U+2029 in the output";
    }
    if (c != '\\') continue;
    const std::string_view rest = json.substr(i + 1);
    if (rest.empty()) return "output ends in a backslash";
    if (std::string_view("\"\\bfnrt").find(rest[0]) != std::string_view::npos) {
      // Steps over the escaped character. Otherwise the second of two backslashes would be taken
      // for the start of another escape.
      ++i;
      continue;
    }
    if (rest[0] != 'u' || rest.size() < 5) return "unexpected escape in the output";
    const std::string_view code = rest.substr(1, 4);
    const bool control = code.substr(0, 2) == "00" && (code[2] == '0' || code[2] == '1') &&
                         std::string_view("0123456789abcdef").find(code[3]) != std::string_view::npos;
    const bool named = code == "003c" || code == "003e" || code == "0026" || code == "2028" || code == "2029";
    if (!control && !named) return "unexpected \\u escape " + std::string(code);
    if (control) {
      // Backspace, tab, line feed, form feed and carriage return have short escapes.
      const int v = hexDigit(code[2]) * 16 + hexDigit(code[3]);
      if (v == 8 || v == 9 || v == 10 || v == 12 || v == 13) return "long escape for a character with a short one";
    }
    // From the backslash, 5 more bytes reach the last hex digit, and the loop's own step goes past
    // it.
    i += 5;
  }
  return {};
}

// Reads the object to write from the fuzzer's bytes: members of a tag byte (kind in the low two
// bits, the name's length in the rest), the name, then the value: nothing for null, one byte for
// a boolean, eight for an integer, a two-byte length and the bytes for a text.
JsonObject objectFrom(std::string_view in) {
  JsonObject obj;
  size_t i = 0;
  // Gives fewer bytes, or none, when the input runs out, so every input decodes to some object and
  // none is rejected.
  auto take = [&](size_t n) {
    const std::string_view s = in.substr(std::min(i, in.size()), n);
    i += s.size();
    return s;
  };
  // At most 64 members are read; bytes after them are ignored.
  while (i < in.size() && obj.size() < 64) {
    const auto tag = static_cast<unsigned char>(in[i++]);
    // The bytes 06 61 05 show the format: 06 is kind 2 with a name of 1 byte, 61 is "a", and the
    // integer 05 lacks its upper seven bytes, which count as zero, so the member is "a": 5.
    std::string name(take(tag >> 2));
    JsonValue value;
    switch (tag & 3) {
      case 0:
        value = nullptr;
        break;
      case 1: {
        const std::string_view b = take(1);
        value = !b.empty() && (b[0] & 1);
        break;
      }
      case 2: {
        const std::string_view b = take(8);
        uint64_t v = 0;
        // Lowest byte first. The cast to unsigned char prevents sign extension, which would let a
        // byte such as 0xFF set all the bits above it.
        for (size_t k = 0; k < b.size(); ++k) v |= static_cast<uint64_t>(static_cast<unsigned char>(b[k])) << (8 * k);
        value = static_cast<int64_t>(v);
        break;
      }
      default: {
        const std::string_view len = take(2);
        size_t n = 0;
        for (size_t k = 0; k < len.size(); ++k) n |= static_cast<size_t>(static_cast<unsigned char>(len[k])) << (8 * k);
        // The length can be up to 65535, but take() stops at the end of the input.
        value = std::string(take(n));
        break;
      }
    }
    // Repeated names are kept as separate entries, which is what puts the writer's rule for
    // duplicates to the test.
    obj.emplace_back(std::move(name), std::move(value));
  }
  return obj;
}

// The variant's index is 0 for null, 1 for a boolean, 2 for an integer and 3 for a text;
// checkValue uses the same order. A text is given by its size, which keeps arbitrary bytes out of
// the message.
std::string describe(const JsonValue& v) {
  switch (v.index()) {
    case 0: return "null";
    case 1: return std::get<bool>(v) ? "true" : "false";
    case 2: return std::to_string(std::get<int64_t>(v));
    default: return "text of " + std::to_string(std::get<std::string>(v).size()) + " bytes";
  }
}

std::string checkValue(const JsonNode& got, const JsonValue& want) {
  switch (want.index()) {
    case 0:
      return got.kind == JsonNode::Kind::Null ? std::string() : "null expected";
    case 1:
      return got.kind == (std::get<bool>(want) ? JsonNode::Kind::True : JsonNode::Kind::False)
                 ? std::string()
                 : "boolean changed";
    case 2: {
      // The longest value, -9223372036854775808, takes 20 characters, so to_chars() always has
      // room. Comparing digits as text avoids rounding and also refuses other spellings of the
      // number, such as "5.0".
      char buf[24];
      const auto r = std::to_chars(buf, buf + sizeof buf, std::get<int64_t>(want));
      if (got.kind != JsonNode::Kind::Number || got.text != std::string_view(buf, static_cast<size_t>(r.ptr - buf))) {
        return "integer changed: " + got.text;
      }
      return {};
    }
    default:
      if (got.kind != JsonNode::Kind::String) return "text expected";
      if (got.text != withReplacements(std::get<std::string>(want))) return "text did not round-trip";
      return {};
  }
}

// Gathers all that a reply sends, in however many pieces. It reports success each time, so failed
// sends are not exercised.
class StringSink final : public ReplySink {
 public:
  bool send(std::string_view bytes) override {
    out += bytes;
    return true;
  }
  std::string out;
};

std::string checkReply(const JsonObject& obj, const std::string& body, bool headRequest) {
  StringSink sink;
  Reply reply(sink, headRequest);
  writeJSON(reply, 200, obj);
  const size_t end = sink.out.find("\r\n\r\n");
  if (end == std::string::npos) return "reply head not terminated";
  // Keeps the line end of the last header, so the searches below can ask for a full line wherever
  // it stands. A full line also stops a length of 12 from matching "123".
  const std::string_view head = std::string_view(sink.out).substr(0, end + 2);
  const std::string_view sentBody = std::string_view(sink.out).substr(end + 4);
  if (head.find("\r\nContent-Type: application/json\r\n") == std::string_view::npos) return "Content-Type missing";
  if (head.find("\r\nContent-Length: " + std::to_string(body.size()) + "\r\n") == std::string_view::npos) {
    return "Content-Length is not the body's size";
  }
  // A HEAD reply has no body, yet the test above still wants the length of the body it leaves out.
  if (sentBody != (headRequest ? std::string_view() : std::string_view(body))) return "reply body differs";
  return {};
}

}  // namespace

std::string checkRequestHead(std::string_view data) {
  // An exact-size copy, so that a read past the input lands outside the allocation.
  const std::unique_ptr<char[]> copy(new char[data.size() + 1]);
  std::memcpy(copy.get(), data.data(), data.size());
  const std::string_view in(copy.get(), data.size());

  RequestHead head;
  head.method = "junk";
  head.target = "junk";
  head.headerCount = 3;
  head.length = 99;
  head.minorVersion = 7;
  const ParseStatus status = parseRequestHead(in, head);
  // Has to pass before shapeOf(), which subtracts pointers and walks headerCount entries on the
  // strength of these checks.
  if (std::string e = checkOneParse(in, status, head); !e.empty()) return e;
  const HeadShape whole = shapeOf(in, status, head);

  // A decision made on fewer bytes holds for all of them: an undecided prefix is Incomplete, a
  // decided one gives the same status (and for a complete head, the same head).
  for (size_t k : prefixLengths(in)) {
    const std::string_view prefix = in.substr(0, k);
    RequestHead ph;
    const ParseStatus ps = parseRequestHead(prefix, ph);
    if (std::string e = checkOneParse(prefix, ps, ph); !e.empty()) return e + " (prefix of " + std::to_string(k) + ")";
    // Still waiting for bytes is an acceptable answer for any prefix, whatever the whole input
    // gives.
    if (ps == ParseStatus::Incomplete) continue;
    const HeadShape part = shapeOf(prefix, ps, ph);
    if (ps != status) {
      return std::string("prefix of ") + std::to_string(k) + " bytes is " + name(ps) + " but the whole is " +
             name(status);
    }
    // Both parses start at the same byte, so their offsets compare directly. For a refused head
    // the fields are cleared on both sides and only the status above counts.
    if (part.length != whole.length || part.spans != whole.spans || part.minorVersion != whole.minorVersion) {
      return "prefix of " + std::to_string(k) + " bytes gives another head";
    }
  }
  if (status != ParseStatus::Complete) return {};

  // The head alone, without what follows it, is the same head.
  RequestHead alone;
  const ParseStatus sa = parseRequestHead(in.substr(0, head.length), alone);
  if (sa != ParseStatus::Complete) return "the head alone is not complete";
  // `in` serves as the base here because the shortened view starts at the same address.
  const HeadShape aloneShape = shapeOf(in, sa, alone);
  if (aloneShape.length != whole.length || aloneShape.spans != whole.spans) return "the head alone parses differently";

  return checkBuiltRequest(head);
}

std::string checkJsonWriter(std::string_view data) {
  const JsonObject obj = objectFrom(data);
  const std::string body = encodeJSON(obj);

  // Comes before the member checks, which rely on its tree.
  const JsonParse parsed = parseStrictJson(body);
  if (!parsed.ok) return "output is not JSON: " + parsed.error;
  if (!parsed.compact) return "output is not compact";
  if (parsed.value.kind != JsonNode::Kind::Object) return "output is not an object";
  if (std::string e = checkHtmlSafe(body); !e.empty()) return e;

  // What should come out: the last value of each name, in ascending byte order of the names.
  std::vector<const std::pair<std::string, JsonValue>*> want;
  // Walking backwards meets the last value of a name first: from a=1, b=2, a=3 it keeps a=3 and
  // b=2. Names are compared as given, before any replacement, so "\xFE" and "\xFF" remain two
  // members though both are written as U+FFFD. The pointers stay valid because obj does not
  // change.
  for (auto it = obj.rbegin(); it != obj.rend(); ++it) {
    const bool seen = std::any_of(want.begin(), want.end(), [&](const auto* m) { return m->first == it->first; });
    if (!seen) want.push_back(&*it);
  }
  // std::string compares bytes as unsigned, so 0xC3 sorts after "z". The original names decide the
  // order, not the replaced ones.
  std::sort(want.begin(), want.end(), [](const auto* a, const auto* b) { return a->first < b->first; });

  const auto& names = parsed.value.names;
  if (names.size() != want.size()) {
    return "member count " + std::to_string(names.size()) + ", expected " + std::to_string(want.size());
  }
  for (size_t k = 0; k < want.size(); ++k) {
    if (names[k] != withReplacements(want[k]->first)) return "member " + std::to_string(k) + ": name differs";
    if (std::string e = checkValue(parsed.value.items[k], want[k]->second); !e.empty()) {
      return "member " + std::to_string(k) + " (" + describe(want[k]->second) + "): " + e;
    }
  }

  // Each text on its own, through the string writer alone.
  for (const auto& [n, v] : obj) {
    if (v.index() != 3) continue;
    std::string lit;
    appendJSONString(lit, std::get<std::string>(v));
    const JsonParse one = parseStrictJson(lit);
    if (!one.ok || one.value.kind != JsonNode::Kind::String) return "text literal is not a JSON string";
    if (one.value.text != withReplacements(std::get<std::string>(v))) return "text literal did not round-trip";
    if (std::string e = checkHtmlSafe(lit); !e.empty()) return e;
  }

  if (std::string e = checkReply(obj, body, false); !e.empty()) return e;
  return checkReply(obj, body, true);
}

}  // namespace mirel::fuzzing
