// The request log of the native build (--log-requests): one line per request that reached the
// handler, telling a web developer what the helper made of it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "api/http.h"
#include "api/server.h"
#include "winplat/platform.h"

namespace mirel {

struct RequestLogEntry {
  FileTime at;               // when the request reached the handler (wall clock)
  std::string_view method, path, origin, host;  // as received; "" when absent
  int status = 0;
  std::string_view note;     // why it was refused or failed (Reply::note), or ""
  int64_t micros = 0;        // how long the handler took, reply included
};

// One line, ending in "\n":
//   2026-05-04T10:00:00.123Z GET /v1/status origin=http://localhost:4173 host=127.0.0.1:47313 -> 200 in 0.4 ms
//   ... -> 403 (this site may not use Mirel Helper) in 0.1 ms
// The time is UTC. Texts from the client are written bare when they hold only printable ASCII
// other than blanks, quotes and backslashes; otherwise in double quotes, with \" \\ and \xNN for
// every other byte (control characters and non-ASCII alike), so that no request can forge a log
// line or send a terminal escape. An absent origin or host is written "-". Nothing of a
// request's body or of a file's content is ever written.
std::string requestLogLine(const RequestLogEntry& entry);

// `handler`, with a log line handed to `write` after each request.
Handler loggingHandler(Handler handler, std::function<void(std::string_view line)> write);

}  // namespace mirel
