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

#include "api/json.h"
#include "api/limits.h"
#include "api/request_parser.h"
#include "api/socket_io.h"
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

// Ends a connection after its reply: FIN first, then read what the client still sends until it
// closes (bounded), so that the close does not answer unread bytes with a reset that could
// destroy the reply in the client's buffers.
void closeGracefully(net::Socket s, const ServeLimits& limits) {
  net::shutdownWrite(s);
  char scratch[2048];
  const auto deadline = Clock::now() + limits.drainTimeout;
  size_t drained = 0;
  while (drained < limits.maxDrainBytes) {
    const long n = net::receiveBefore(s, scratch, sizeof scratch, deadline);
    if (n <= 0) break;
    drained += static_cast<size_t>(n);
  }
}

// A connection whose request head has arrived (or has proved bad or too large).
struct Job {
  net::UniqueSocket socket;
  std::string bytes;  // what was read: the head and maybe bytes after it
};

// Answers the head in `job.bytes` and closes gently. The caller closes the socket afterwards.
void serveHead(const Job& job, const Handler& handler, const ServeLimits& limits) {
  const net::Socket s = job.socket.get();
  RequestHead head;
  const std::string_view bytes = job.bytes;
  ParseStatus status = parseRequestHead(bytes, head);
  if (status == ParseStatus::Incomplete) status = ParseStatus::TooLarge;  // only at the size limit

  SocketSink sink(s, limits, Clock::now() + limits.replyTimeout);
  // Whether the client may still send bytes after the head (a body, a further request, the rest
  // of a head that was refused): only then must the close wait for them.
  bool clientMaySendMore = true;
  if (status == ParseStatus::Complete) {
    Request request;
    const RequestKind kind = buildRequest(head, request);
    const std::string_view length = request.header("Content-Length");
    clientMaySendMore = kind == RequestKind::Bad || bytes.size() > head.length ||
                        (!length.empty() && length != "0") || !request.header("Transfer-Encoding").empty();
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
  // A client that has sent all it will send gets the reply and the close at once (closing leaves
  // nothing unread, so no reset), as most clients do; waiting for its own close would hold this
  // thread for another round trip on every request.
  if (clientMaySendMore) closeGracefully(s, limits);
}

// The serving threads: up to maxServing, started when a request finds none free, each leaving
// after idleTimeout without work (or at once when the server stops). Requests past the cap wait
// in the queue.
struct Workers {
  Workers(Handler h, const ServeLimits& l) : handler(std::move(h)), limits(l) {}
  const Handler handler;
  const ServeLimits limits;
  std::mutex mutex;
  std::condition_variable wake;
  std::condition_variable left;  // a thread has left
  std::deque<Job> queue;  // guarded by mutex
  int threads = 0;        // guarded by mutex
  int idle = 0;           // guarded by mutex: threads waiting for work
  bool stopping = false;  // guarded by mutex
  // Connections handed over and not yet closed (the queue's and those being served).
  std::atomic<size_t> held{0};
};

void workerMain(void* arg) {
  const std::unique_ptr<std::shared_ptr<Workers>> owner(static_cast<std::shared_ptr<Workers>*>(arg));
  Workers& w = **owner;
  std::unique_lock lock(w.mutex);
  for (;;) {
    if (w.queue.empty()) {
      ++w.idle;
      const bool woken =
          w.wake.wait_for(lock, w.limits.idleTimeout, [&w] { return !w.queue.empty() || w.stopping; });
      --w.idle;
      if (!woken || w.queue.empty()) {
        --w.threads;
        w.left.notify_all();
        return;
      }
    }
    Job job = std::move(w.queue.front());
    w.queue.pop_front();
    lock.unlock();
    serveHead(job, w.handler, w.limits);
    job.socket.reset();
    job.bytes = std::string();
    w.held.fetch_sub(1);
    lock.lock();
  }
}

// Queues a request for a serving thread, starting one when none is free and the cap allows.
void submit(const std::shared_ptr<Workers>& workers, Job job) {
  Workers& w = *workers;
  std::unique_lock lock(w.mutex);
  w.queue.push_back(std::move(job));
  w.held.fetch_add(1);
  if (w.idle > static_cast<int>(w.queue.size()) - 1) {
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
    w.queue.pop_back();
    w.held.fetch_sub(1);
  }
}

// A connection still reading its request head. It costs a socket and the bytes received so far;
// no thread.
struct Reading {
  net::UniqueSocket socket;
  Clock::time_point deadline;  // the whole head must have arrived by then
  std::string bytes;
};

enum class ReadOutcome { Waiting, Done, Dropped };

// Takes what has arrived on `c` without waiting. Done when the head is complete, bad or at the
// size limit; Dropped when the client closed or the connection failed.
ReadOutcome readHead(Reading& c, char* scratch, size_t scratchSize) {
  for (;;) {
    const size_t room = std::min(kMaxHeadBytes - c.bytes.size(), scratchSize);
    const long n = net::receiveNow(c.socket.get(), scratch, room);
    if (n == 0) return ReadOutcome::Dropped;
    if (n < 0) return n == net::kWouldBlock ? ReadOutcome::Waiting : ReadOutcome::Dropped;
    // The head is parsed again only when a line has ended, so a client that sends a byte at a
    // time costs one parse per line, not one per byte.
    const bool lineEnded = std::memchr(scratch, '\n', static_cast<size_t>(n)) != nullptr;
    c.bytes.append(scratch, static_cast<size_t>(n));
    if (c.bytes.size() == kMaxHeadBytes) return ReadOutcome::Done;
    if (lineEnded) {
      RequestHead head;
      if (parseRequestHead(c.bytes, head) != ParseStatus::Incomplete) return ReadOutcome::Done;
    }
  }
}

// Runs when the server has waited a while with nothing to do: once it has had no connection
// for the idle timeout after serving, what the busy time left behind is given back.
struct IdleNote {
  Clock::time_point lastAccepted{};
  bool servedSinceIdle = false;
  void check(const std::function<void()>& onIdle, std::chrono::milliseconds after) {
    if (!servedSinceIdle || Clock::now() - lastAccepted < after) return;
    servedSinceIdle = false;
    if (onIdle) onIdle();
    net::releaseIdleMemory();
  }
};

}  // namespace

struct StopRequest::State {
  std::mutex mutex;
  bool requested = false;     // guarded by mutex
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

bool stopAsked(StopRequest::State& stop) {
  const std::lock_guard lock(stop.mutex);
  return stop.requested;
}

// The serving loop, on the thread that called serve(): accepts connections and reads their heads
// with one wait over all of them, and hands each complete head to a serving thread. Ends when
// `stop` is asked for (its waker wakes the wait).
[[nodiscard]] Status serveLoop(const Listener& listener, const std::shared_ptr<Workers>& workers,
                               const std::function<void()>& onIdle, StopRequest::State& stop, net::Waker& waker) {
  const ServeLimits& limits = workers->limits;
  std::vector<Reading> reading;  // oldest first
  std::vector<net::PollEntry> polled;
  const std::unique_ptr<char[]> scratch(new char[kMaxHeadBytes]);
  IdleNote idle;
  auto backoff = limits.firstBackoff;
  for (;;) {
    const size_t held = reading.size() + workers->held.load();
    // At the cap with nobody to make room for (every connection held is already being served),
    // the listener is left alone and looked at again shortly.
    const bool acceptNow = held < limits.maxConnections || !reading.empty();
    polled.clear();
    polled.push_back({waker.socket(), false});
    polled.push_back({acceptNow ? listener.get() : net::kNoSocket, false});
    for (const Reading& c : reading) polled.push_back({c.socket.get(), false});
    auto wait = limits.idleTimeout;
    if (!acceptNow) wait = std::min<std::chrono::milliseconds>(wait, 50ms);
    const auto now = Clock::now();
    for (const Reading& c : reading) {
      wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(std::max(c.deadline - now, Clock::duration(0))));
    }
    const int ready = net::pollReadable(polled, wait);
    if (polled[0].ready) waker.clear();
    if (stopAsked(stop)) return {};
    if (ready < 0) continue;  // interrupted
    if (ready == 0 && reading.empty()) idle.check(onIdle, limits.idleTimeout);

    // Heads that arrived, and heads out of time.
    const auto after = Clock::now();
    size_t kept = 0;
    for (size_t i = 0; i < reading.size(); ++i) {
      Reading& c = reading[i];
      ReadOutcome outcome = ReadOutcome::Waiting;
      if (polled[i + 2].ready) outcome = readHead(c, scratch.get(), kMaxHeadBytes);
      if (outcome == ReadOutcome::Waiting && after >= c.deadline) outcome = ReadOutcome::Dropped;
      if (outcome == ReadOutcome::Done) submit(workers, Job{std::move(c.socket), std::move(c.bytes)});
      if (outcome == ReadOutcome::Waiting) {
        if (kept != i) reading[kept] = std::move(c);
        ++kept;
      }
    }
    reading.erase(reading.begin() + static_cast<std::ptrdiff_t>(kept), reading.end());

    if (!polled[1].ready) continue;
    // Takes what is queued on the listener (a burst at once), making room by dropping the
    // oldest unfinished heads when the cap is reached.
    for (;;) {
      if (reading.size() + workers->held.load() >= limits.maxConnections) {
        if (reading.empty()) break;
        reading.erase(reading.begin());
      }
      net::Socket accepted = net::kNoSocket;
      uint32_t code = 0;
      const net::AcceptOutcome outcome = net::acceptQueued(listener.get(), accepted, code);
      if (outcome == net::AcceptOutcome::Retry) continue;
      if (outcome == net::AcceptOutcome::Backoff) {
        std::this_thread::sleep_for(backoff);
        backoff = std::min(backoff * 2, limits.maxBackoff);
        break;
      }
      if (outcome == net::AcceptOutcome::Fatal) return std::unexpected(withContext("couldn't accept connections", systemError(code)));
      if (outcome != net::AcceptOutcome::Accepted) break;
      backoff = limits.firstBackoff;
      idle.lastAccepted = Clock::now();
      idle.servedSinceIdle = true;
      net::prepareConnection(accepted);
      Reading c{net::UniqueSocket(accepted), idle.lastAccepted + limits.readHeaderTimeout, {}};
      // The head usually came with the connection (natively, accept waits for it): read it now.
      const ReadOutcome first = readHead(c, scratch.get(), kMaxHeadBytes);
      if (first == ReadOutcome::Done) {
        submit(workers, Job{std::move(c.socket), std::move(c.bytes)});
      } else if (first == ReadOutcome::Waiting) {
        reading.push_back(std::move(c));
      }
    }
  }
}

// Ends the serving threads: those waiting leave at once, those serving after their reply; the
// requests still queued are closed unanswered.
void stopWorkers(Workers& w) {
  std::deque<Job> unserved;
  std::unique_lock lock(w.mutex);
  w.stopping = true;
  unserved.swap(w.queue);
  w.held.fetch_sub(unserved.size());
  w.wake.notify_all();
  w.left.wait(lock, [&w] { return w.threads == 0; });
}

}  // namespace

Result<Listener> listen(unsigned short port) {
  auto s = net::openLoopbackListener(port);
  if (!s) return fail(s.error().code, startFailureText(port));
  return std::move(*s);
}

unsigned short boundPort(const Listener& listener) { return net::localPort(listener.get()); }

Status serve(Listener listener, Handler handler, const ServeLimits& limits, ServeHooks hooks) {
  net::prepareProcess();
  const auto deferFor = std::chrono::duration_cast<std::chrono::seconds>(limits.readHeaderTimeout);
  if (!net::prepareListener(listener.get(), deferFor)) return fail(0, "couldn't prepare the listener");
  auto waker = net::Waker::open();
  if (!waker) return std::unexpected(withContext("couldn't prepare the server", waker.error()));
  StopRequest::State& stop = *hooks.stop.state_;
  {
    const std::lock_guard lock(stop.mutex);
    stop.waker = &*waker;
    if (stop.requested) waker->wake();
  }
  const auto workers = std::make_shared<Workers>(std::move(handler), limits);
  Status result = serveLoop(listener, workers, hooks.onIdle, stop, *waker);
  {
    const std::lock_guard lock(stop.mutex);
    stop.waker = nullptr;
  }
  listener = Listener();
  stopWorkers(*workers);
  return result;
}

}  // namespace mirel
