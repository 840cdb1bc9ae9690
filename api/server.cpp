#include "api/server.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "api/file_budget.h"
#include "api/json.h"
#include "api/limits.h"
#include "api/request_parser.h"
#include "api/socket_io.h"
#include "winplat/diagnostics.h"
#include "winplat/platform.h"

namespace mirel {
namespace {

using namespace std::chrono_literals;
using net::Clock;

std::string startFailureText(unsigned short port) {
  return "couldn't start on port " + std::to_string(port) + " (is Mirel Helper already running?)";
}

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

// Whether the client may still send bytes after the head in `bytes` (a body, a further request,
// the rest of a head that was refused): only then must closing wait for them, since closing with
// bytes unread answers them with a reset that could destroy the reply in the client's buffers.
bool clientMaySendMore(std::string_view bytes) {
  RequestHead head;
  if (parseRequestHead(bytes, head) != ParseStatus::Complete) return true;
  Request request;
  if (buildRequest(head, request) == RequestKind::Bad || bytes.size() > head.length) return true;
  const std::string_view length = request.header("Content-Length");
  return (!length.empty() && length != "0") || !request.header("Transfer-Encoding").empty();
}

// A connection whose request head has arrived (or has proved bad or too large).
struct Job {
  net::UniqueSocket socket;
  std::string bytes;  // what was read: the head and maybe bytes after it
  bool maySendMore = true;  // clientMaySendMore(bytes)
};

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

// The requests waiting for a serving thread. Those whose clients may still send (a body, a
// malformed head, a second request: what no page sends, and what a hostile program sends to make
// each connection cost more) wait behind all others: a flood of them does not hold up a page.
class JobQueue {
 public:
  size_t size() const { return plain_.size() + suspect_.size(); }
  bool empty() const { return size() == 0; }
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
  // Takes out the oldest request whose client may still send, or when `suspectOnly` is false and
  // there is none, the oldest of all. Gives its socket (invalid: none).
  net::UniqueSocket evict(bool suspectOnly) {
    std::deque<Job>* from = !suspect_.empty() ? &suspect_ : suspectOnly || plain_.empty() ? nullptr : &plain_;
    if (from == nullptr) return {};
    net::UniqueSocket socket = std::move(from->front().socket);
    from->pop_front();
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

// The serving threads: up to maxServing, started when a request finds none free, each leaving
// after idleTimeout without work (or at once when the server stops). Requests past the cap wait
// in the queue, without a thread. A connection whose client may still send goes back to the
// serving loop after its reply (`closing`), to be drained there without a thread.
struct Workers {
  Workers(Handler h, const ServeLimits& l, net::Waker& loopWaker)
      : handler(std::move(h)),
        limits(l),
        fileBudget(limits.fileReplyBytes, limits.keptBuffers, limits.fileRoomPatience),
        context{&limits, &fileBudget},
        waker(loopWaker) {}
  const Handler handler;
  const ServeLimits limits;
  // The memory file replies share, and what every request is handed: the limits serve() was
  // given. Here because the serving threads may use them until the last one leaves.
  FileBudget fileBudget;
  const ServeContext context;
  net::Waker& waker;  // wakes the serving loop
  std::mutex mutex;
  std::condition_variable wake;
  std::condition_variable left;  // a thread has left
  JobQueue queue;         // guarded by mutex
  std::vector<net::UniqueSocket> closing;  // guarded by mutex: answered, for the loop to drain
  int threads = 0;        // guarded by mutex
  int idle = 0;           // guarded by mutex: threads waiting for work
  int suspectServing = 0;  // guarded by mutex: threads serving a request whose client may send more
  bool stopping = false;  // guarded by mutex
  // Connections handed over and not yet closed or given back (queued, being served, closing).
  std::atomic<size_t> held{0};

  // The queued requests a thread may take now: requests whose clients may still send take at
  // most maxServingSuspect threads, so that a flood of them leaves threads for a page.
  size_t takeable() const {
    const int room = std::max(0, limits.maxServingSuspect - suspectServing);
    return queue.takeable(static_cast<size_t>(room));
  }

  bool anyQueued() {
    const std::lock_guard lock(mutex);
    return queue.size() > 0;
  }

  // Closes one queued request unanswered to make room: one whose client may still send (no page
  // sends a body, a malformed head or a second request) before any other, the oldest first.
  bool evictQueued(bool suspectOnly) {
    net::UniqueSocket dropped;  // closed after the lock is released
    const std::lock_guard lock(mutex);
    dropped = queue.evict(suspectOnly);
    if (!dropped) return false;
    held.fetch_sub(1);
    return true;
  }
};

void workerMain(void* arg) {
  const std::unique_ptr<std::shared_ptr<Workers>> owner(static_cast<std::shared_ptr<Workers>*>(arg));
  Workers& w = **owner;
  std::unique_lock lock(w.mutex);
  for (;;) {
    if (w.takeable() == 0) {
      ++w.idle;
      const bool woken =
          w.wake.wait_for(lock, w.limits.idleTimeout, [&w] { return w.takeable() > 0 || w.stopping; });
      --w.idle;
      if (!woken || w.takeable() == 0) {
        --w.threads;
        w.left.notify_all();
        return;
      }
    }
    Job job = w.queue.pop();
    if (job.maySendMore) ++w.suspectServing;
    lock.unlock();
    serveHead(job, w.handler, w.limits, w.context);
    if (job.maySendMore) {
      // FIN after the reply; the serving loop reads what the client still sends until it closes.
      net::shutdownWrite(job.socket.get());
      lock.lock();
      --w.suspectServing;
      if (!w.stopping) {
        w.closing.push_back(std::move(job.socket));
        w.waker.wake();
      } else {
        w.held.fetch_sub(1);
      }
      lock.unlock();
    } else {
      // The client has sent all it will send: the reply and the close go at once (closing leaves
      // nothing unread, so no reset).
      w.held.fetch_sub(1);
    }
    job.socket.reset();
    job.bytes = std::string();
    lock.lock();
  }
}

// Queues a request for a serving thread, waking an idle one, or starting one when none is idle
// and the cap allows.
void submit(const std::shared_ptr<Workers>& workers, Job job) {
  Workers& w = *workers;
  std::unique_lock lock(w.mutex);
  const bool maySendMore = job.maySendMore;
  w.queue.push(std::move(job));
  w.held.fetch_add(1);
  // Each idle thread takes one takeable request: an idle thread is left for this one only when
  // there are more idle threads than the takeable requests queued before it. A request that no
  // thread may take yet waits for a thread that finishes one of its kind.
  const size_t takeable = w.takeable();
  if (maySendMore && takeable < w.queue.size() && w.threads > 0) return;
  if (w.idle > static_cast<int>(takeable) - 1) {
    w.wake.notify_one();
    return;
  }
  if (w.threads >= w.limits.maxServing) return;  // served when a thread comes free
  auto* arg = new (std::nothrow) std::shared_ptr<Workers>(workers);
  if (arg != nullptr && net::startThread(workerMain, arg, w.limits.stackBytes)) {
    ++w.threads;
    return;
  }
  delete arg;
  if (w.threads == 0) {
    // No thread at all to serve it: the connection is dropped rather than held for ever.
    w.queue.dropLast(maySendMore);
    w.held.fetch_sub(1);
  }
}

// The connections still reading their request heads, oldest first, and their poll entries. Each
// costs a socket and the bytes received so far; no thread.
class HeadReader {
 public:
  explicit HeadReader(const ServeLimits& limits) : limits_(limits), scratch_(new char[kMaxHeadBytes]) {}

  size_t size() const { return reading_.size(); }

  // Takes a new connection: reads what came with it (natively, accept waits for the first
  // bytes), and hands a complete head on at once.
  void add(net::UniqueSocket socket, Clock::time_point now, const std::shared_ptr<Workers>& workers) {
    Reading c{std::move(socket), now + limits_.readHeaderTimeout, {}, false};
    const Outcome first = read(c);
    if (first == Outcome::Done) {
      handOn(c, workers);
    } else if (first == Outcome::Waiting) {
      reading_.push_back(std::move(c));
    }
  }

  // Takes a new connection when the cap is reached and nothing held may give way yet (as when a
  // burst of connections was accepted before any had a wait for its bytes): it keeps its place
  // only when its whole request came with it, and then the oldest head still unfinished gives
  // way, even one that has not had its wait. A head that has not come whole is no page's (a page
  // sends its head at once), and is refused. True when it was taken.
  bool addInPlaceOfOldest(net::UniqueSocket socket, Clock::time_point now, const std::shared_ptr<Workers>& workers) {
    if (reading_.empty()) return false;
    Reading c{std::move(socket), now + limits_.readHeaderTimeout, {}, false};
    if (read(c) != Outcome::Done) return false;
    reading_.erase(reading_.begin());
    handOn(c, workers);
    return true;
  }

  // Adds the poll entries of the connections, from `polled.size()` on.
  void watch(std::vector<net::PollEntry>& polled) {
    first_ = polled.size();
    for (Reading& c : reading_) {
      polled.push_back({c.socket.get(), false});
      c.waited = true;
    }
  }

  // Reads the heads that have arrived by the wait over `polled`, hands on those now complete,
  // and drops those out of time.
  void serviceReady(std::span<const net::PollEntry> polled, Clock::time_point now,
                    const std::shared_ptr<Workers>& workers) {
    size_t kept = 0;
    for (size_t i = 0; i < reading_.size(); ++i) {
      Reading& c = reading_[i];
      Outcome outcome = Outcome::Waiting;
      if (polled[first_ + i].ready) outcome = read(c);
      if (outcome == Outcome::Waiting && now >= c.deadline) outcome = Outcome::Dropped;
      if (outcome == Outcome::Done) handOn(c, workers);
      if (outcome == Outcome::Waiting) {
        if (kept != i) reading_[kept] = std::move(c);
        ++kept;
      }
    }
    reading_.erase(reading_.begin() + static_cast<std::ptrdiff_t>(kept), reading_.end());
  }

  Clock::time_point nextDeadline() const {
    Clock::time_point next = Clock::time_point::max();
    for (const Reading& c : reading_) next = std::min(next, c.deadline);
    return next;
  }

  bool anyWaited() const {
    return std::any_of(reading_.begin(), reading_.end(), [](const Reading& c) { return c.waited; });
  }

  // Closes the oldest connection still reading, without a reply, to make room. Only one that
  // has had a wait for its bytes: one accepted a moment ago (where, as on Windows, accept does
  // not wait for the first bytes) may be a page's whose head is on its way. Each is read once
  // more first: a head that came whole since the wait (a page's, sent at once on connecting, while
  // a flood kept the loop accepting) is handed on instead, and the next oldest gives way.
  bool evictOldest(const std::shared_ptr<Workers>& workers) {
    for (auto it = reading_.begin(); it != reading_.end();) {
      if (!it->waited) {
        ++it;
        continue;
      }
      const Outcome last = read(*it);
      if (last == Outcome::Done) {
        handOn(*it, workers);
        it = reading_.erase(it);
        continue;
      }
      reading_.erase(it);  // still unfinished, or its client has gone
      return true;
    }
    return false;
  }

  void clear() { reading_.clear(); }

 private:
  struct Reading {
    net::UniqueSocket socket;
    Clock::time_point deadline;  // the whole head must have arrived by then
    std::string bytes;
    bool waited = false;  // has been in a wait for its bytes
  };
  enum class Outcome { Waiting, Done, Dropped };

  // Takes what has arrived on `c` without waiting. Done when the head is complete, bad or at the
  // size limit; Dropped when the client closed or the connection failed.
  Outcome read(Reading& c) {
    for (;;) {
      const size_t room = kMaxHeadBytes - c.bytes.size();
      const net::Received got = net::receiveNow(c.socket.get(), scratch_.get(), room);
      if (got.kind == net::Received::WouldBlock) return Outcome::Waiting;
      if (got.kind != net::Received::Data) return Outcome::Dropped;
      // The head is parsed again only when a line has ended, so a client that sends a byte at a
      // time costs one parse per line, not one per byte.
      const bool lineEnded = std::memchr(scratch_.get(), '\n', got.size) != nullptr;
      c.bytes.append(scratch_.get(), got.size);
      if (c.bytes.size() == kMaxHeadBytes) return Outcome::Done;
      if (lineEnded) {
        RequestHead head;
        if (parseRequestHead(c.bytes, head) != ParseStatus::Incomplete) return Outcome::Done;
      }
    }
  }

  static void handOn(Reading& c, const std::shared_ptr<Workers>& workers) {
    const bool more = clientMaySendMore(c.bytes);
    submit(workers, Job{std::move(c.socket), std::move(c.bytes), more});
  }

  const ServeLimits& limits_;
  std::vector<Reading> reading_;  // oldest first
  size_t first_ = 0;              // where their entries start in the wait
  const std::unique_ptr<char[]> scratch_;
};

// The connections that have had their reply and a FIN, whose clients may still send: what they
// send is read and dropped until they close, for at most drainTimeout and maxDrainBytes, so that
// the close does not reset the connection before the client has read the reply. No thread.
class Closer {
 public:
  explicit Closer(const ServeLimits& limits) : limits_(limits) {}

  size_t size() const { return closing_.size(); }

  void add(net::UniqueSocket socket, Clock::time_point now) {
    closing_.push_back({std::move(socket), now + limits_.drainTimeout, 0});
  }

  void watch(std::vector<net::PollEntry>& polled) {
    first_ = polled.size();
    watched_ = closing_.size();
    for (const Closing& c : closing_) polled.push_back({c.socket.get(), false});
  }

  void serviceReady(std::span<const net::PollEntry> polled, Clock::time_point now) {
    size_t kept = 0;
    for (size_t i = 0; i < closing_.size(); ++i) {
      Closing& c = closing_[i];
      bool done = now >= c.deadline;
      // Those given back since the wait began have no entry in it yet.
      if (!done && i < watched_ && polled[first_ + i].ready) done = drain(c);
      if (!done) {
        if (kept != i) closing_[kept] = std::move(c);
        ++kept;
      }
    }
    closing_.erase(closing_.begin() + static_cast<std::ptrdiff_t>(kept), closing_.end());
  }

  Clock::time_point nextDeadline() const {
    Clock::time_point next = Clock::time_point::max();
    for (const Closing& c : closing_) next = std::min(next, c.deadline);
    return next;
  }

  // Closes the oldest one at once: its client has its reply, and at worst loses what it had not
  // read yet to a reset.
  bool evictOldest() {
    if (closing_.empty()) return false;
    closing_.erase(closing_.begin());
    return true;
  }

  void clear() { closing_.clear(); }

 private:
  struct Closing {
    net::UniqueSocket socket;
    Clock::time_point deadline;
    size_t drained;
  };

  // Reads what has arrived; true when the connection is done with (closed by the client, failed,
  // or past its byte budget).
  bool drain(Closing& c) {
    char scratch[4096];
    for (;;) {
      const net::Received got = net::receiveNow(c.socket.get(), scratch, sizeof scratch);
      if (got.kind == net::Received::WouldBlock) return false;
      if (got.kind != net::Received::Data) return true;
      c.drained += got.size;
      if (c.drained >= limits_.maxDrainBytes) return true;
    }
  }

  const ServeLimits& limits_;
  std::vector<Closing> closing_;  // oldest first
  size_t first_ = 0;
  size_t watched_ = 0;  // how many of them have an entry in the wait
};

// Runs when the server has waited a while with nothing to do: once it has had no connection
// for the idle timeout after serving, what the busy time left behind is given back.
struct IdleNote {
  Clock::time_point lastAccepted{};
  bool servedSinceIdle = false;
  void check(const std::function<void()>& onIdle, FileBudget& fileBudget, std::chrono::milliseconds after) {
    if (!servedSinceIdle || Clock::now() - lastAccepted < after) return;
    servedSinceIdle = false;
    fileBudget.releaseUnused();
    if (onIdle) onIdle();
    net::releaseIdleMemory();
  }
};

}  // namespace

struct StopRequest::State {
  std::mutex mutex;
  bool requested = false;       // guarded by mutex
  net::Waker* waker = nullptr;  // guarded by mutex: the running server's, while it runs
};

StopRequest::StopRequest() : state_(std::make_shared<State>()) {}

void StopRequest::request() const {
  const std::lock_guard lock(state_->mutex);
  state_->requested = true;
  if (state_->waker != nullptr) state_->waker->wake();
}

bool StopRequest::requested() const {
  const std::lock_guard lock(state_->mutex);
  return state_->requested;
}

namespace {

// The serving loop, on the thread that called serve(): one wait over the listener, the
// connections reading their heads and those closing, and a waker (a stop request, or a serving
// thread that gave a connection back). Complete heads go to the serving threads.
class ServeLoop {
 public:
  ServeLoop(const Listener& listener, const std::shared_ptr<Workers>& workers, size_t cap,
            const std::function<void()>& onIdle, StopRequest::State& stop, net::Waker& waker)
      : listener_(listener),
        workers_(workers),
        limits_(workers->limits),
        cap_(cap),
        onIdle_(onIdle),
        stop_(stop),
        waker_(waker),
        reader_(limits_),
        closer_(limits_),
        acceptBackoff_(limits_.firstBackoff),
        pollBackoff_(limits_.firstBackoff) {}

  Status run() {
    for (;;) {
      polled_.clear();
      polled_.push_back({waker_.socket(), false});
      const auto now = Clock::now();
      // The listener is polled at the cap too (room is made when a connection comes); only
      // while accepting has run out of descriptors, or nothing held may give way yet, does it rest
      // for a moment.
      polled_.push_back({now >= listenerRestsUntil_ ? listener_.get() : net::kNoSocket, false});
      reader_.watch(polled_);
      closer_.watch(polled_);
      const Result<size_t> ready = net::pollReadable(polled_, waitFor(now));
      if (stopAsked()) return ok();
      if (!ready) {
        pollFailed(ready.error());
        continue;
      }
      pollFailing_ = false;
      pollBackoff_ = limits_.firstBackoff;
      if (polled_[0].ready) {
        waker_.clear();
        takeReturned();
      }
      if (*ready == 0 && reader_.size() == 0 && closer_.size() == 0) idle_.check(onIdle_, workers_->fileBudget, limits_.idleTimeout);
      const auto after = Clock::now();
      reader_.serviceReady(polled_, after, workers_);
      closer_.serviceReady(polled_, after);
      if (polled_[1].ready) {
        if (Status accepted = acceptQueued(); !accepted) return accepted;
      }
    }
  }

  void clear() {
    reader_.clear();
    closer_.clear();
  }

 private:
  bool stopAsked() {
    const std::lock_guard lock(stop_.mutex);
    return stop_.requested;
  }

  std::chrono::milliseconds waitFor(Clock::time_point now) const {
    Clock::time_point until = now + limits_.idleTimeout;
    until = std::min({until, reader_.nextDeadline(), closer_.nextDeadline()});
    if (listenerRestsUntil_ > now) until = std::min(until, listenerRestsUntil_);
    return std::chrono::ceil<std::chrono::milliseconds>(std::max(until - now, Clock::duration(0)));
  }

  size_t held() const { return reader_.size() + closer_.size() + workers_->held.load(); }

  // The connections the serving threads gave back after their replies.
  void takeReturned() {
    std::vector<net::UniqueSocket> returned;
    {
      const std::lock_guard lock(workers_->mutex);
      returned.swap(workers_->closing);
    }
    const auto now = Clock::now();
    for (net::UniqueSocket& s : returned) {
      closer_.add(std::move(s), now);
      workers_->held.fetch_sub(1);
    }
  }

  // Closes one connection to make room, the one that costs the most for what it is worth:
  // first one that has its reply and is only being drained; then a complete request whose
  // client may still send (a body, a malformed head: what no page sends) before any thread
  // serves it; then the oldest head still unfinished; last the oldest complete request.
  bool makeRoom() {
    return closer_.evictOldest() || workers_->evictQueued(true) || reader_.evictOldest(workers_) ||
           workers_->evictQueued(false);
  }

  // Whether makeRoom() has anything to close.
  bool mayGiveWay() { return closer_.size() > 0 || reader_.anyWaited() || workers_->anyQueued(); }

  // Takes what is queued on the listener, a burst at once.
  Status acceptQueued() {
    for (;;) {
      if (held() >= cap_ && !mayGiveWay()) {
        // Everything held is being served, or has not had a wait for its bytes yet (a burst just
        // taken, where a page's head may still be on its way): what waits on the listener stays
        // there for a moment, until something may give way, rather than be taken to be refused.
        listenerRestsUntil_ = Clock::now() + acceptBackoff_;
        acceptBackoff_ = std::min(acceptBackoff_ * 2, limits_.maxBackoff);
        return ok();
      }
      net::Accepted a = net::acceptQueued(listener_.get());
      switch (a.kind) {
        case net::Accepted::Connection:
          break;
        case net::Accepted::NoneQueued:
          return ok();
        case net::Accepted::Retry:
          continue;
        case net::Accepted::OutOfDescriptors:
          // A connection closed gives its descriptor to the next accept; with none to close,
          // the queued one is refused at once, and failing that the listener rests a while
          // (the loop goes on serving meanwhile).
          if (makeRoom() || net::refuseQueued(listener_.get())) continue;
          listenerRestsUntil_ = Clock::now() + acceptBackoff_;
          acceptBackoff_ = std::min(acceptBackoff_ * 2, limits_.maxBackoff);
          return ok();
        case net::Accepted::Failed:
          return std::unexpected(withContext("couldn't accept connections", std::move(a.error)));
      }
      acceptBackoff_ = limits_.firstBackoff;
      const auto now = Clock::now();
      idle_.lastAccepted = now;
      idle_.servedSinceIdle = true;
      net::prepareConnection(a.socket.get());
      // Room is made only for a connection that has come: a client that gave up before it was
      // accepted costs nobody their connection.
      if (held() >= cap_ && !makeRoom()) {
        reader_.addInPlaceOfOldest(std::move(a.socket), now, workers_);  // or refused
        continue;
      }
      reader_.add(std::move(a.socket), now, workers_);
    }
  }

  // A wait that fails for good (not an interruption) would otherwise spin: it is told once to
  // the diagnostics and retried after a pause that grows while it keeps failing.
  void pollFailed(const Error& e) {
    if (!pollFailing_) reportFailure("the server's wait for connections failed; retrying", e);
    pollFailing_ = true;
    std::this_thread::sleep_for(pollBackoff_);
    pollBackoff_ = std::min(pollBackoff_ * 2, limits_.maxBackoff);
  }

  const Listener& listener_;
  const std::shared_ptr<Workers>& workers_;
  const ServeLimits& limits_;
  const size_t cap_;
  const std::function<void()>& onIdle_;
  StopRequest::State& stop_;
  net::Waker& waker_;
  HeadReader reader_;
  Closer closer_;
  IdleNote idle_;
  std::vector<net::PollEntry> polled_;
  Clock::time_point listenerRestsUntil_{};
  std::chrono::milliseconds acceptBackoff_;
  std::chrono::milliseconds pollBackoff_;
  bool pollFailing_ = false;
};

// Ends the serving threads: those waiting leave at once, those serving after their reply; the
// requests still queued are closed unanswered.
void stopWorkers(Workers& w) {
  std::vector<net::UniqueSocket> returned;
  std::unique_lock lock(w.mutex);
  w.stopping = true;
  const size_t unserved = w.queue.clear();
  returned.swap(w.closing);
  w.held.fetch_sub(unserved + returned.size());
  w.wake.notify_all();
  w.left.wait(lock, [&w] { return w.threads == 0; });
}

// The connections held at once: the limit, within the descriptors the process may hold less
// those kept for everything else.
size_t connectionCap(const ServeLimits& limits, size_t descriptors) {
  size_t room = descriptors > 2 * limits.reservedDescriptors ? descriptors - limits.reservedDescriptors
                                                             : descriptors / 2;
  return std::max<size_t>(1, std::min(limits.maxConnections, room));
}

}  // namespace

Result<Listener> listen(unsigned short port) {
  auto s = net::openLoopbackListener(port);
  if (!s) return fail(s.error().code, startFailureText(port));
  return std::move(*s);
}

unsigned short boundPort(const Listener& listener) { return net::localPort(listener.get()); }

Status serve(Listener listener, Handler handler, const ServeLimits& limits, ServeHooks hooks) {
  const size_t descriptors = net::prepareProcess();
  const auto deferFor = std::chrono::duration_cast<std::chrono::seconds>(limits.readHeaderTimeout);
  if (Status ready = net::prepareListener(listener.get(), deferFor); !ready) {
    return std::unexpected(withContext("couldn't prepare the listener", std::move(ready.error())));
  }
  auto waker = net::Waker::open();
  if (!waker) return std::unexpected(withContext("couldn't prepare the server", std::move(waker.error())));
  StopRequest::State& stop = *hooks.stop.state_;
  {
    const std::lock_guard lock(stop.mutex);
    stop.waker = &*waker;
    if (stop.requested) waker->wake();
  }
  const auto workers = std::make_shared<Workers>(std::move(handler), limits, *waker);
  const Status result = [&] {
    ServeLoop loop(listener, workers, connectionCap(limits, descriptors), hooks.onIdle, stop, *waker);
    Status ran = loop.run();
    loop.clear();
    return ran;
  }();
  listener = Listener();
  stopWorkers(*workers);
  {
    const std::lock_guard lock(stop.mutex);
    stop.waker = nullptr;
  }
  return result;
}

}  // namespace mirel
