// The requests whose heads have arrived and that wait for a serving thread. Internal to the
// server (api/serving_threads.cpp).
#pragma once

#include <algorithm>
#include <cstddef>
#include <deque>
#include <memory>
#include <string>
#include <utility>

#include "api/http.h"
#include "api/socket.h"

namespace mirel::serving {

// A connection whose request head has arrived (or has proved bad or too large), or whose parked
// reply is to go on.
struct Job {
  net::UniqueSocket socket;
  std::string bytes;        // what was read: the head and maybe bytes after it (none when resumed)
  bool maySendMore = true;  // clientMaySendMore(bytes)
  std::unique_ptr<ParkedReply> resumed;  // the reply to go on with, in place of parsing `bytes`
};

// Whether the client may still send bytes after the head in `bytes` (a body, a further request,
// the rest of a head that was refused): only then must closing wait for them, since closing with
// bytes unread answers them with a reset that could destroy the reply in the client's buffers.
bool clientMaySendMore(std::string_view bytes);

// The requests waiting for a serving thread. Those whose clients may still send (a body, a
// malformed head, a second request: what no page sends, and what a hostile program sends to make
// each connection cost more) wait behind all others: a flood of them does not hold up a page.
class JobQueue {
 public:
  size_t size() const { return plain_.size() + suspect_.size(); }
  bool empty() const { return size() == 0; }
  size_t suspects() const { return suspect_.size(); }
  void push(Job job) { (job.maySendMore ? suspect_ : plain_).push_back(std::move(job)); }
  // How many a thread may take now, when `room` more of the others may be served.
  size_t takeable(size_t room) const { return plain_.size() + std::min(suspect_.size(), room); }
  // The next to serve (there is one takeable): the oldest plain request, else the oldest other.
  Job pop() {
    std::deque<Job>& from = plain_.empty() ? suspect_ : plain_;
    Job job = std::move(from.front());
    from.pop_front();
    return job;
  }
  // Takes back the request pushed last.
  void dropLast(bool maySendMore) { (maySendMore ? suspect_ : plain_).pop_back(); }
  // Takes out the oldest request whose client may still send (`suspect`), or the oldest plain
  // one. Gives its socket (invalid: none of that kind).
  net::UniqueSocket evictOldest(bool suspect) {
    std::deque<Job>& from = suspect ? suspect_ : plain_;
    if (from.empty()) return {};
    net::UniqueSocket socket = std::move(from.front().socket);
    from.pop_front();
    return socket;
  }
  size_t clear() {
    const size_t n = size();
    plain_.clear();
    suspect_.clear();
    return n;
  }

 private:
  std::deque<Job> plain_;
  std::deque<Job> suspect_;
};

}  // namespace mirel::serving
