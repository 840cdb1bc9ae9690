#include "api/serving_threads.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>
#include <string>
#include <utility>

#include "api/json.h"
#include "api/request_parser.h"
#include "api/thread_start.h"

namespace mirel::serving {
namespace {

using net::Clock;

// Holds small writes back and sends them with the next large one, or at flush. Every write must
// be done by `deadline`.
class SocketSink final : public ReplySink {
 public:
  SocketSink(net::Socket s, const ServeLimits& limits, Clock::time_point deadline)
      : s_(s), stall_(limits.sendStallTimeout), deadline_(deadline), buffer_(limits.coalesceBytes) {}

  bool send(std::string_view bytes) override {
    if (failed_) return false;
    if (bytes.size() <= buffer_.size() - used_) {
      if (!bytes.empty()) std::memcpy(buffer_.data() + used_, bytes.data(), bytes.size());
      used_ += bytes.size();
      return true;
    }
    failed_ = !net::sendAll(s_, {buffer_.data(), used_}, bytes, stall_, deadline_);
    used_ = 0;
    return !failed_;
  }

  // Shutting the sending side down wakes a send that waits for room and makes it fail; the
  // socket itself stays open until the connection ends, so no other thread's descriptor is hit.
  void abandon() override { net::shutdownWrite(s_); }

  void flush() {
    if (!failed_ && used_ > 0) {
      failed_ = !net::sendAll(s_, {buffer_.data(), used_}, {}, stall_, deadline_);
    }
    used_ = 0;
  }

 private:
  net::Socket s_;
  std::chrono::milliseconds stall_;
  Clock::time_point deadline_;
  bool failed_ = false;
  size_t used_ = 0;
  std::vector<char> buffer_;
};

void callHandler(const Handler& handler, Reply& reply, const Request& request) {
  // A handler that throws (out of memory, say) must not take the process down with it.
  try {
    handler(reply, request);
  } catch (...) {
    if (!reply.statusWritten()) writeJSONError(reply, 500, "internal error");
  }
  if (!reply.statusWritten()) {
    reply.setHeader("Content-Length", "0");
    reply.writeStatus(200);
  }
}

// Answers the head in `job.bytes`, on a serving thread.
void serveHead(const Job& job, const Handler& handler, const ServeLimits& limits, const ServeContext& context) {
  const net::Socket s = job.socket.get();
  RequestHead head;
  const std::string_view bytes = job.bytes;
  ParseStatus status = parseRequestHead(bytes, head);
  if (status == ParseStatus::Incomplete) status = ParseStatus::TooLarge;  // only at the size limit

  SocketSink sink(s, limits, Clock::now() + limits.replyTimeout);
  if (status == ParseStatus::Complete) {
    Request request;
    request.context = &context;
    const RequestKind kind = buildRequest(head, request);
    Reply reply(sink, head.method == "HEAD");
    switch (kind) {
      case RequestKind::Route:
        callHandler(handler, reply, request);
        break;
      case RequestKind::OptionsAsterisk:
        reply.setHeader("Content-Length", "0");
        reply.writeStatus(200);
        break;
      case RequestKind::Bad:
        writeJSONError(reply, 400, "bad request");
        break;
    }
  } else {
    Reply reply(sink, false);
    if (status == ParseStatus::TooLarge) {
      writeJSONError(reply, 431, "request header fields too large");
    } else {
      writeJSONError(reply, 400, "bad request");
    }
  }
  sink.flush();
}

}  // namespace

bool clientMaySendMore(std::string_view bytes) {
  RequestHead head;
  if (parseRequestHead(bytes, head) != ParseStatus::Complete) return true;
  Request request;
  if (buildRequest(head, request) == RequestKind::Bad || bytes.size() > head.length) return true;
  const std::string_view length = request.header("Content-Length");
  return (!length.empty() && length != "0") || !request.header("Transfer-Encoding").empty();
}

std::shared_ptr<ServingThreads> ServingThreads::make(Handler handler, const ServeLimits& limits,
                                                     net::Waker& loopWaker) {
  return std::make_shared<ServingThreads>(std::move(handler), limits, loopWaker);
}

ServingThreads::ServingThreads(Handler handler, const ServeLimits& limits, net::Waker& loopWaker)
    : handler_(std::move(handler)),
      limits_(limits),
      fileBudget_(limits_.fileReplyBytes, limits_.keptBuffers, limits_.fileRoomPatience),
      context_{&limits_, &fileBudget_},
      waker_(loopWaker) {}

// Requests whose clients may still send take at most maxServingSuspect threads, so that a flood
// of them leaves threads for a page.
size_t ServingThreads::takeable() const {
  const int room = std::max(0, limits_.maxServingSuspect - suspectServing_);
  return queue_.takeable(static_cast<size_t>(room));
}

bool ServingThreads::anyQueued(bool suspect) {
  const std::lock_guard lock(mutex_);
  return suspect ? queue_.suspects() > 0 : queue_.size() > queue_.suspects();
}

bool ServingThreads::evictQueued(bool suspect) {
  net::UniqueSocket dropped;  // closed after the lock is released
  const std::lock_guard lock(mutex_);
  dropped = queue_.evictOldest(suspect);
  if (!dropped) return false;
  held_.fetch_sub(1);
  return true;
}

std::vector<net::UniqueSocket> ServingThreads::takeReturned() {
  std::vector<net::UniqueSocket> returned;
  {
    const std::lock_guard lock(mutex_);
    returned.swap(closing_);
  }
  held_.fetch_sub(returned.size());
  return returned;
}

void ServingThreads::threadMain(void* arg) {
  const std::unique_ptr<std::shared_ptr<ServingThreads>> owner(static_cast<std::shared_ptr<ServingThreads>*>(arg));
  (*owner)->serveLoop();
}

void ServingThreads::serveLoop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (takeable() == 0) {
      ++idle_;
      const bool woken = wake_.wait_for(lock, limits_.idleTimeout, [this] { return takeable() > 0 || stopping_; });
      --idle_;
      if (!woken || takeable() == 0) {
        --threads_;
        left_.notify_all();
        return;
      }
    }
    Job job = queue_.pop();
    if (job.maySendMore) ++suspectServing_;
    lock.unlock();
    serveHead(job, handler_, limits_, context_);
    if (job.maySendMore) {
      // FIN after the reply; the serving loop reads what the client still sends until it closes.
      net::shutdownWrite(job.socket.get());
      lock.lock();
      --suspectServing_;
      if (!stopping_) {
        closing_.push_back(std::move(job.socket));
        waker_.wake();
      } else {
        held_.fetch_sub(1);
      }
      lock.unlock();
    } else {
      // The client has sent all it will send: the reply and the close go at once (closing leaves
      // nothing unread, so no reset).
      held_.fetch_sub(1);
    }
    job.socket.reset();
    job.bytes = std::string();
    lock.lock();
  }
}

void ServingThreads::submit(Job job) {
  std::unique_lock lock(mutex_);
  const bool maySendMore = job.maySendMore;
  queue_.push(std::move(job));
  held_.fetch_add(1);
  // Each idle thread takes one takeable request: an idle thread is left for this one only when
  // there are more idle threads than the takeable requests queued before it. A request that no
  // thread may take yet waits for a thread that finishes one of its kind.
  const size_t ready = takeable();
  if (maySendMore && ready < queue_.size() && threads_ > 0) return;
  if (idle_ > static_cast<int>(ready) - 1) {
    wake_.notify_one();
    return;
  }
  if (threads_ >= limits_.maxServing) return;  // served when a thread comes free
  auto* arg = new (std::nothrow) std::shared_ptr<ServingThreads>(shared_from_this());
  if (arg != nullptr && startThread(threadMain, arg, limits_.stackBytes)) {
    ++threads_;
    return;
  }
  delete arg;
  if (threads_ == 0) {
    // No thread at all to serve it: the connection is dropped rather than held for ever.
    queue_.dropLast(maySendMore);
    held_.fetch_sub(1);
  }
}

void ServingThreads::stop() {
  std::vector<net::UniqueSocket> returned;
  std::unique_lock lock(mutex_);
  stopping_ = true;
  const size_t unserved = queue_.clear();
  returned.swap(closing_);
  held_.fetch_sub(unserved + returned.size());
  wake_.notify_all();
  left_.wait(lock, [this] { return threads_ == 0; });
}

}  // namespace mirel::serving
