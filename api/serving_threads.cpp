#include "api/serving_threads.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>
#include <string>
#include <utility>

#include "api/json.h"
#include "api/peer_owner.h"
#include "api/request_parser.h"
#include "api/status_feed.h"
#include "api/thread_start.h"

namespace mirel::serving {
namespace {

using net::Clock;

// Holds small writes back and sends them with the next large one, or at finish; sends only what
// the connection takes at once, and keeps the rest (copied, or kept alive by its owner) for the
// serving loop.
class SocketSink final : public ReplySink {
 public:
  SocketSink(net::Socket s, const ServeLimits& limits, Clock::time_point deadline, std::shared_ptr<GiveUp> giveUp,
             bool streams)
      : s_(s), deadline_(deadline), lastProgress_(Clock::now()), giveUp_(std::move(giveUp)),
        buffer_(limits.coalesceBytes), streams_(streams) {}

  bool send(std::string_view bytes) override {
    if (failed_) return false;
    if (!unsent_ && bytes.size() <= buffer_.size() - used_) {
      if (!bytes.empty()) std::memcpy(buffer_.data() + used_, bytes.data(), bytes.size());
      used_ += bytes.size();
      return true;
    }
    return push(bytes, nullptr);
  }

  bool sendOwned(std::string_view bytes, BodyOwner owner) override {
    if (failed_) return false;
    return push(bytes, std::move(owner));
  }

  bool sendFileRange(FileRange range, BodyOwner owner) override {
    if (failed_) return false;
    // Bytes already waiting (never for a file reply, whose body is its one large write): the
    // range is read and kept after them, in order.
    if (unsent_) return ReplySink::sendFileRange(range, std::move(owner));
    // The held head goes first, told that more follows, then the range from the file itself.
    const std::string_view held(buffer_.data(), used_);
    used_ = 0;
    size_t headSent = 0;
    if (!held.empty()) {
      const Result<size_t> sent = giveUp_->wanted() ? Result<size_t>(std::unexpected(Error{})) : net::sendNow(s_, held, {}, true);
      if (!sent) {
        failed_ = true;
        return false;
      }
      headSent = *sent;
    }
    size_t fileSent = 0;
    if (headSent == held.size()) {
      const Result<size_t> sent = net::sendFileNow(s_, range.fd, range.offset, range.length);
      if (!sent) {
        failed_ = true;
        return false;
      }
      fileSent = *sent;
    }
    if (headSent + fileSent > 0) lastProgress_ = Clock::now();
    if (fileSent == range.length) return true;
    unsent_ = std::make_unique<Unsent>();
    unsent_->deadline = deadline_;
    unsent_->giveUp = giveUp_;
    unsent_->lastProgress = lastProgress_;
    unsent_->copied.assign(held.substr(headSent));
    unsent_->file = {range.fd, range.offset + fileSent, range.length - fileSent};
    unsent_->owner = std::move(owner);
    return true;
  }

  std::function<void()> giveUpHandle() override {
    return [giveUp = giveUp_] { giveUp->raise(); };
  }

  bool startStream() override {
    stream_ = streams_;
    return stream_;
  }
  bool canPark() override { return true; }
  bool stream() const { return stream_ && !failed_; }

  // Sends what is held back; gives what is left for the loop (null: all has gone, or the
  // connection failed).
  std::unique_ptr<Unsent> finish() {
    if (!failed_ && used_ > 0) push({}, nullptr);
    if (failed_) return nullptr;
    return std::move(unsent_);
  }

 private:
  bool push(std::string_view bytes, BodyOwner owner) {
    if (unsent_ && unsent_->file.length > 0) {
      // Nothing is written after a file range (a file reply's body is its last write): bytes
      // that would go after it close the connection rather than go out of order.
      failed_ = true;
      return false;
    }
    if (!unsent_) {
      const std::string_view held(buffer_.data(), used_);
      used_ = 0;
      const Result<size_t> sent = giveUp_->wanted() ? Result<size_t>(std::unexpected(Error{})) : net::sendNow(s_, held, bytes);
      if (!sent) {
        failed_ = true;
        return false;
      }
      if (*sent > 0) lastProgress_ = Clock::now();
      if (*sent == held.size() + bytes.size()) return true;
      unsent_ = std::make_unique<Unsent>();
      unsent_->deadline = deadline_;
      unsent_->giveUp = giveUp_;
      size_t skip = *sent;
      if (skip < held.size()) {
        unsent_->copied.assign(held.substr(skip));
        skip = 0;
      } else {
        skip -= held.size();
      }
      bytes.remove_prefix(skip);
    }
    unsent_->lastProgress = lastProgress_;
    if (owner && unsent_->owned.empty()) {
      unsent_->owned = bytes;
      unsent_->owner = std::move(owner);
    } else {
      // Bytes after owned ones: the owned ones are copied first, to keep the order.
      unsent_->copied.append(unsent_->owned);
      unsent_->owned = {};
      unsent_->owner.reset();
      unsent_->copied.append(bytes);
    }
    return true;
  }

  net::Socket s_;
  Clock::time_point deadline_;
  Clock::time_point lastProgress_;
  std::shared_ptr<GiveUp> giveUp_;
  bool failed_ = false;
  size_t used_ = 0;
  std::vector<char> buffer_;
  std::unique_ptr<Unsent> unsent_;
  const bool streams_;   // whether a reply may become an event stream
  bool stream_ = false;  // this one has
};

// Runs a handler, or the resumption of a parked reply; the reply is then answered, or parked.
template <class Run>
void callHandler(const Run& run, Reply& reply) {
  // A handler that throws (out of memory, say) must not take the process down with it.
  try {
    run(reply);
  } catch (...) {
    reply.takeParked();
    if (!reply.statusWritten()) writeJSONError(reply, 500, "internal error");
  }
  if (reply.parking() != nullptr) return;
  if (!reply.statusWritten()) {
    reply.setHeader("Content-Length", "0");
    reply.writeStatus(200);
  }
}

// What serveHead left for the serving loop.
struct Served {
  std::unique_ptr<Unsent> unsent;  // what the connection did not take at once
  bool stream = false;             // the reply is an event stream
  std::unique_ptr<ParkedReply> parked;  // the reply waits (nothing of it sent)
};

// Answers the head in `job.bytes`, or goes on with the job's parked reply, on a serving thread.
Served serveHead(Job& job, const Handler& handler, const ServeLimits& limits, const ServeContext& context,
                 std::shared_ptr<GiveUp> giveUp) {
  const net::Socket s = job.socket.get();
  if (job.resumed) {
    SocketSink sink(s, limits, Clock::now() + limits.replyTimeout, std::move(giveUp), context.statusFeed != nullptr);
    Resumption resumption = std::move(job.resumed->resumption);
    Reply reply(sink, std::move(*job.resumed));
    job.resumed.reset();
    callHandler(resumption.resume, reply);
    Served served;
    served.parked = reply.takeParked();
    served.unsent = sink.finish();
    served.stream = sink.stream();
    return served;
  }
  RequestHead head;
  const std::string_view bytes = job.bytes;
  ParseStatus status = parseRequestHead(bytes, head);
  if (status == ParseStatus::Incomplete) status = ParseStatus::TooLarge;  // only at the size limit

  SocketSink sink(s, limits, Clock::now() + limits.replyTimeout, std::move(giveUp), context.statusFeed != nullptr);
  if (status == ParseStatus::Complete) {
    Request request;
    request.context = &context;
    const RequestKind kind = buildRequest(head, request);
    request.connection = connectionEnds(s);
    Reply reply(sink, head.method == "HEAD");
    switch (kind) {
      case RequestKind::Route:
        callHandler([&](Reply& r) { handler(r, request); }, reply);
        if (reply.parking() != nullptr) {
          // Nothing has been sent: the connection waits in the loop, without this thread.
          Served served;
          served.parked = reply.takeParked();
          return served;
        }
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
  Served served;
  served.unsent = sink.finish();
  served.stream = sink.stream();
  return served;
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
                                                     net::Waker& loopWaker, StatusFeed* feed) {
  return std::make_shared<ServingThreads>(std::move(handler), limits, loopWaker, feed);
}

ServingThreads::ServingThreads(Handler handler, const ServeLimits& limits, net::Waker& loopWaker, StatusFeed* feed)
    : handler_(std::move(handler)),
      limits_(limits),
      fileBudget_(limits_.fileReplyBytes, limits_.keptBuffers, limits_.fileRoomPatience, limits_.fileRoomWaiters),
      context_{&limits_, &fileBudget_, &fileCopies_, feed},
      waker_(loopWaker) {
  // Tickets in the file budget's line are kept by the loop: it looks at them when the line
  // changes, and keeps the patience rule's times.
  fileBudget_.setOnChange([&loopWaker] { loopWaker.wake(); });
}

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

std::vector<Returned> ServingThreads::takeReturned() {
  std::vector<Returned> returned;
  {
    const std::lock_guard lock(mutex_);
    returned.swap(returned_);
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
    Served served = serveHead(job, handler_, limits_, context_, std::make_shared<GiveUp>(waker_));
    std::unique_ptr<Unsent>& unsent = served.unsent;
    if (served.parked) {
      // The reply waits in the loop, without this thread (and is submitted again from there).
      lock.lock();
      if (job.maySendMore) --suspectServing_;
      if (!stopping_) {
        returned_.push_back({std::move(job.socket), job.maySendMore, nullptr, false, std::move(served.parked)});
        waker_.wake();
      } else {
        held_.fetch_sub(1);
      }
      lock.unlock();
    } else if (unsent || job.maySendMore || served.stream) {
      // The loop finishes the reply, and when the client may still send, sends a FIN after it and
      // reads what the client sends until it closes.
      if (!unsent && !served.stream) net::shutdownWrite(job.socket.get());
      lock.lock();
      if (job.maySendMore) --suspectServing_;
      if (!stopping_) {
        returned_.push_back({std::move(job.socket), job.maySendMore, std::move(unsent), served.stream});
        waker_.wake();
      } else {
        held_.fetch_sub(1);
      }
      lock.unlock();
    } else {
      // The client has sent all it will send and has its reply: the close goes at once (closing
      // leaves nothing unread, so no reset).
      held_.fetch_sub(1);
    }
    unsent.reset();  // (stopping: given up)
    served.parked.reset();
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
  std::vector<Returned> returned;
  std::unique_lock lock(mutex_);
  stopping_ = true;
  const size_t unserved = queue_.clear();
  returned.swap(returned_);
  held_.fetch_sub(unserved + returned.size());
  wake_.notify_all();
  left_.wait(lock, [this] { return threads_ == 0; });
}

}  // namespace mirel::serving
