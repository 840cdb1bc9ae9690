// A reply sink that keeps what is sent in a string, and a runner of request handlers against a
// Reply on it that reads what was sent as a Response.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/http.h"
#include "tests/unit/api/response.h"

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
Response send(Handler handler, const Request& request) {
  StringSink sink;
  {
    Reply reply(sink, request.method == "HEAD");
    handler(reply, request);
  }
  Response sent = parseResponse(sink.out);
  EXPECT_TRUE(sent.complete) << "no complete head in: " << sink.out;
  return sent;
}

}  // namespace mirel::testing
