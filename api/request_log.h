// The request log of the native build (--log-requests): one line per request that reached the
// handler, telling a web developer what the helper made of it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "api/http.h"
#include "api/server.h"
#include "winplat/platform.h"

namespace mirel {

struct RequestLogEntry {
  FileTime at;               // when the reply was done (wall clock)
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
// A text as the log writes a text from the client: bare, or quoted with escapes (an empty text
// is "", not "-"). For other texts that reach a terminal from outside, such as folder names.
std::string quotedText(std::string_view text);

// The lines of the request log on their way out. A reply never waits for the log's output (a
// stderr that nobody reads would otherwise stop every reply once its pipe is full): `add` puts
// the line in a queue of at most `maxBytes`, and a thread of the log's own hands the lines to
// `write` in the order they were queued. A line that finds the queue full is dropped and
// counted; once the queue has drained, one line says how many were dropped:
//   2026-05-04T10:00:00.456Z 120 request log lines dropped: they came faster than stderr took them
// Each line is stamped with the time it is queued, under the queue's lock, so the lines leave
// in the order of their times.
class RequestLog {
 public:
  using Write = std::function<void(std::string_view line)>;
  using Clock = std::function<FileTime()>;
  static constexpr size_t kDefaultMaxBytes = 256 * 1024;

  explicit RequestLog(Write write, size_t maxBytes = kDefaultMaxBytes, Clock clock = now);
  // Writes what is queued, then ends the thread: `write` must return by then. A log that lives
  // until the process ends (as the helper's does) is never destroyed.
  ~RequestLog();
  RequestLog(const RequestLog&) = delete;
  RequestLog& operator=(const RequestLog&) = delete;

  // Queues the line that `line(at)` makes for the time `at`, or counts it as dropped.
  void add(const std::function<std::string(FileTime at)>& line);
  // Lines dropped so far.
  uint64_t dropped() const;

 private:
  void run();

  const Write write_;
  const size_t maxBytes_;
  const Clock clock_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::string> queue_;  // guarded by mutex_
  size_t queuedBytes_ = 0;         // guarded by mutex_
  uint64_t dropped_ = 0;           // guarded by mutex_
  uint64_t droppedTold_ = 0;       // guarded by mutex_: dropped lines already reported
  bool stopping_ = false;          // guarded by mutex_
  std::thread thread_;
};

// `handler`, with a line added to `log` after each request.
Handler loggingHandler(Handler handler, RequestLog& log);

}  // namespace mirel
