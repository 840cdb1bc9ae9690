// A reply sink that keeps what is sent in a string, and a runner of request handlers against a
// Reply on it that splits what was sent into status, headers and body.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/http.h"

namespace mirel::testing {

class StringSink : public ReplySink {
 public:
  bool send(std::string_view bytes) override {
    out += bytes;
    ++sends;
    return true;
  }
  std::string out;
  int sends = 0;  // how many sends the reply made
};

struct Sent {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // as sent
  std::string body;

  // The value of the header sent under exactly this name, or nullopt.
  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
      if (n == name) return v;
    }
    return std::nullopt;
  }
};

inline Request makeRequest(std::string method, std::string path, std::string host = "127.0.0.1:47313",
                           std::vector<std::pair<std::string, std::string>> headers = {}) {
  Request r;
  r.method = std::move(method);
  r.path = std::move(path);
  r.host = std::move(host);
  r.headers = std::move(headers);
  return r;
}

template <class Handler>
Sent send(Handler handler, const Request& request) {
  StringSink sink;
  {
    Reply reply(sink, request.method == "HEAD");
    handler(reply, request);
  }
  Sent sent;
  const std::string& out = sink.out;
  const size_t headEnd = out.find("\r\n\r\n");
  EXPECT_NE(headEnd, std::string::npos) << "no complete head in: " << out;
  if (headEnd == std::string::npos) return sent;
  std::string_view head(out.data(), headEnd);
  const size_t lineEnd = head.find("\r\n");
  const std::string_view statusLine = head.substr(0, lineEnd);
  // "HTTP/1.1 200 OK"
  if (statusLine.size() >= 12) sent.status = std::stoi(std::string(statusLine.substr(9, 3)));
  size_t pos = lineEnd == std::string_view::npos ? head.size() : lineEnd + 2;
  while (pos < head.size()) {
    size_t end = head.find("\r\n", pos);
    if (end == std::string_view::npos) end = head.size();
    const std::string_view line = head.substr(pos, end - pos);
    const size_t colon = line.find(':');
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    sent.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    pos = end + 2;
  }
  sent.body = out.substr(headEnd + 4);
  return sent;
}

}  // namespace mirel::testing
