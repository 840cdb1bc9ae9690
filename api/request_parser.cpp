#include "api/request_parser.h"

#include <algorithm>
#include <cstring>

#include "api/http_chars.h"

namespace mirel {
namespace {

using http::allOf;
using http::equalsIgnoreCase;
using http::isToken;
using http::kHost;

// Visible bytes of a request target: no control byte, no blank, no DEL.
bool isTargetByte(unsigned char c) { return c > 0x20 && c != 0x7F; }
// Bytes of a header value: tab, visible bytes, blanks and obs-text.
bool isValueByte(unsigned char c) { return c == '\t' || (c >= 0x20 && c != 0x7F); }

struct Line {
  std::string_view text;  // without its line ending
  size_t next = 0;        // offset of the byte after the line ending
};

// The line that begins at `pos`, if its LF has arrived. A CR right before the LF belongs to the
// line ending; any other CR stays in the text, where the byte checks refuse it.
bool nextLine(std::string_view in, size_t pos, Line& line) {
  const void* lf = std::memchr(in.data() + pos, '\n', in.size() - pos);
  if (lf == nullptr) return false;
  const size_t nl = static_cast<size_t>(static_cast<const char*>(lf) - in.data());
  size_t end = nl;
  if (end > pos && in[end - 1] == '\r') --end;
  line.text = in.substr(pos, end - pos);
  line.next = nl + 1;
  return true;
}

bool parseRequestLine(std::string_view line, RequestHead& head) {
  const size_t sp1 = line.find(' ');
  if (sp1 == std::string_view::npos) return false;
  const size_t sp2 = line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) return false;
  const std::string_view method = line.substr(0, sp1);
  const std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  const std::string_view version = line.substr(sp2 + 1);
  if (!isToken(method) || target.empty()) return false;
  if (!std::all_of(target.begin(), target.end(),
                   [](char c) { return isTargetByte(static_cast<unsigned char>(c)); })) {
    return false;
  }
  if (version.size() != 8 || version.substr(0, 7) != "HTTP/1." || version[7] < '0' || version[7] > '9') {
    return false;
  }
  head.method = method;
  head.target = target;
  head.minorVersion = version[7] - '0';
  return true;
}

bool parseHeaderLine(std::string_view line, HeaderField& field) {
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view name = line.substr(0, colon);
  // Also refuses a line that begins with a blank (obsolete folding) and a blank before the colon.
  if (!isToken(name)) return false;
  std::string_view value = line.substr(colon + 1);
  if (!std::all_of(value.begin(), value.end(),
                   [](char c) { return isValueByte(static_cast<unsigned char>(c)); })) {
    return false;
  }
  const size_t first = value.find_first_not_of(" \t");
  if (first == std::string_view::npos) {
    value = {};
  } else {
    value = value.substr(first, value.find_last_not_of(" \t") - first + 1);
  }
  field.name = name;
  field.value = value;
  return true;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool percentDecode(std::string_view in, std::string& out) {
  out.clear();
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out.push_back(in[i]);
      continue;
    }
    if (in.size() - i < 3) return false;
    const int hi = hexValue(in[i + 1]);
    const int lo = hexValue(in[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return true;
}

bool isScheme(std::string_view s) {
  if (s.empty() || !((s[0] | 0x20) >= 'a' && (s[0] | 0x20) <= 'z')) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
           c == '.';
  });
}

}  // namespace

ParseStatus parseRequestHead(std::string_view bytes, RequestHead& head) {
  head.method = {};
  head.target = {};
  head.minorVersion = -1;
  head.headerCount = 0;
  head.length = 0;

  // Nothing past the largest head is looked at: if the head has not ended by then, it is too large.
  const std::string_view in = bytes.substr(0, std::min(bytes.size(), kMaxHeadBytes));
  size_t pos = 0;
  Line line;
  auto notYet = [&](size_t lineLimit) {
    if (in.size() - pos >= lineLimit || bytes.size() >= kMaxHeadBytes) return ParseStatus::TooLarge;
    return ParseStatus::Incomplete;
  };
  auto refuse = [&](ParseStatus status) {
    head.method = {};
    head.target = {};
    head.minorVersion = -1;
    head.headerCount = 0;
    return status;
  };

  if (!nextLine(in, pos, line)) return notYet(kMaxRequestLineBytes);
  if (line.text.empty()) {  // one empty line before the request line is tolerated
    pos = line.next;
    if (!nextLine(in, pos, line)) return notYet(kMaxRequestLineBytes);
  }
  if (line.next - pos > kMaxRequestLineBytes) return ParseStatus::TooLarge;
  if (!parseRequestLine(line.text, head)) return refuse(ParseStatus::Bad);
  pos = line.next;

  for (;;) {
    if (!nextLine(in, pos, line)) return refuse(notYet(kMaxHeaderLineBytes));
    if (line.text.empty()) {
      head.length = line.next;
      return ParseStatus::Complete;
    }
    if (line.next - pos > kMaxHeaderLineBytes || head.headerCount == kMaxHeaderCount) {
      return refuse(ParseStatus::TooLarge);
    }
    if (!parseHeaderLine(line.text, head.headers[head.headerCount])) return refuse(ParseStatus::Bad);
    ++head.headerCount;
    pos = line.next;
  }
}

RequestKind buildRequest(const RequestHead& head, Request& out) {
  out.method.assign(head.method);
  out.path.clear();
  out.host.clear();
  out.headers.clear();

  const std::string_view target = head.target;
  if (target == "*") return head.method == "OPTIONS" ? RequestKind::OptionsAsterisk : RequestKind::Bad;

  // A fragment is never sent to a server; a target that holds "#" anywhere names no host the
  // gate can accept (its host is left empty below).
  const bool fragment = target.find('#') != std::string_view::npos;
  std::string_view rawPath;
  std::string_view authority;
  bool absolute = false;
  if (!target.empty() && target[0] == '/') {
    rawPath = target;
  } else {
    const size_t sep = target.find("://");
    if (sep == std::string_view::npos || !isScheme(target.substr(0, sep))) return RequestKind::Bad;
    const std::string_view rest = target.substr(sep + 3);
    const size_t end = std::min(rest.find_first_of("/?"), rest.size());
    // The whole authority is the host, user info and all: only an exact allowed host text passes
    // the gate, so "user@host" and an empty authority are refused there, with no second reading
    // of what the host might be.
    authority = rest.substr(0, end);
    if (!fragment && !allOf(authority, kHost)) return RequestKind::Bad;
    rawPath = rest.substr(end);
    absolute = true;
  }
  rawPath = rawPath.substr(0, rawPath.find('?'));
  if (rawPath.empty()) rawPath = "/";
  if (!percentDecode(rawPath, out.path)) return RequestKind::Bad;

  size_t hostCount = 0;
  std::string_view hostValue;
  std::string_view contentLength;
  bool haveContentLength = false;
  out.headers.reserve(head.headerCount);
  for (size_t i = 0; i < head.headerCount; ++i) {
    const HeaderField& h = head.headers[i];
    if (equalsIgnoreCase(h.name, "Host")) {
      ++hostCount;
      hostValue = h.value;
    } else if (equalsIgnoreCase(h.name, "Content-Length")) {
      // The body is never read, but a request that cannot say how long it is is malformed.
      const bool digits = !h.value.empty() && std::all_of(h.value.begin(), h.value.end(), [](char c) {
        return c >= '0' && c <= '9';
      });
      if (!digits || (haveContentLength && h.value != contentLength)) return RequestKind::Bad;
      contentLength = h.value;
      haveContentLength = true;
    }
    out.headers.emplace_back(std::string(h.name), std::string(h.value));
  }
  if (hostCount > 1 || !allOf(hostValue, kHost)) return RequestKind::Bad;
  if (hostCount == 0 && head.minorVersion >= 1) return RequestKind::Bad;
  out.host.assign(fragment ? std::string_view() : absolute ? authority : hostValue);
  return RequestKind::Route;
}

}  // namespace mirel
