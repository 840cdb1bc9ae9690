// One HTTP reply as the api tests read it, whether a Reply wrote it into a string or a server
// sent it over a socket: the status line and its code, the header lines in their order, and the
// body. Header names are looked up in any letter case, as a client reads them.
#pragma once

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/http_chars.h"

namespace mirel::testing {

struct Response {
  bool complete = false;   // the bytes held a whole head, up to its empty line
  std::string statusLine;  // "HTTP/1.1 200 OK"
  int status = 0;          // 200; 0 unless the status line starts "HTTP/1.1 " and a three-digit code
  std::vector<std::pair<std::string, std::string>> headers;  // names and values as sent, in order
  std::string body;                                          // everything after the head

  // The value of the first header of this name, in any letter case, or nullopt.
  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
      if (http::equalsIgnoreCase(n, name)) return v;
    }
    return std::nullopt;
  }
};

// Reads the bytes of one reply. Bytes without a whole head give an incomplete, empty Response.
inline Response parseResponse(std::string_view raw) {
  Response r;
  const size_t headEnd = raw.find("\r\n\r\n");
  if (headEnd == std::string_view::npos) return r;
  r.complete = true;
  const std::string_view head = raw.substr(0, headEnd);
  r.body = std::string(raw.substr(headEnd + 4));

  const size_t lineEnd = std::min(head.find("\r\n"), head.size());
  r.statusLine = std::string(head.substr(0, lineEnd));
  constexpr std::string_view kVersion = "HTTP/1.1 ";
  const std::string_view code = std::string_view(r.statusLine).substr(std::min(kVersion.size(), r.statusLine.size()), 3);
  if (r.statusLine.starts_with(kVersion) && code.size() == 3 &&
      std::ranges::all_of(code, [](char c) { return c >= '0' && c <= '9'; })) {
    r.status = (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
  }

  for (size_t pos = lineEnd + 2; pos < head.size();) {
    const size_t end = std::min(head.find("\r\n", pos), head.size());
    const std::string_view line = head.substr(pos, end - pos);
    const size_t colon = std::min(line.find(':'), line.size());
    std::string_view value = line.substr(std::min(colon + 1, line.size()));
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    r.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    pos = end + 2;
  }
  return r;
}

}  // namespace mirel::testing
