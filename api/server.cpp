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

// A reply head and a body up to this size together go out in one write from one buffer;
// a larger body goes out straight from the caller's bytes, gathered with the head.
constexpr size_t kCoalesceBytes = 4096;
#ifdef _WIN32
// A reservation; MinGW's stack probes commit only the pages a frame spans, and no frame here is
// large (the shell, which wants more room, runs on a thread of its own).
constexpr size_t kConnectionStackBytes = 256 * 1024;
#else
// Only the pages a thread touches are resident; the size is a reservation of address space.
// It is large on purpose: glibc keeps the stacks of ended threads for reuse, up to 40 MiB of
// them, each with its last-used pages resident, so after a burst of a thousand connections
// small stacks would leave over a hundred of them, and megabytes, behind.
constexpr size_t kConnectionStackBytes = 4 << 20;
#endif
// Waits after accept fails for want of descriptors or memory.
constexpr auto kFirstBackoff = 5ms;
constexpr auto kMaxBackoff = 1s;
// A serving thread with nothing to do leaves after this long; the server counts as idle once it
// has had no connection for this long.
constexpr auto kIdleWorkerTimeout = 2s;

std::string startFailureText(unsigned short port) {
  return "couldn't start on port " + std::to_string(port) + " (is Mirel Helper already running?)";
}

// Holds small writes back and sends them with the next large one, or at flush. Every write must
// be done by `deadline`.
class SocketSink final : public ReplySink {
 public:
  SocketSink(net::Socket s, Clock::time_point deadline) : s_(s), deadline_(deadline) {}

  bool send(std::string_view bytes) override {
    if (failed_) return false;
    if (bytes.size() <= buffer_.size() - used_) {
      std::memcpy(buffer_.data() + used_, bytes.data(), bytes.size());
      used_ += bytes.size();
      return true;
    }
    failed_ = !net::sendAll(s_, {buffer_.data(), used_}, bytes, kSendStallTimeout, deadline_);
    used_ = 0;
    return !failed_;
  }

  void flush() {
    if (!failed_ && used_ > 0) {
      failed_ = !net::sendAll(s_, {buffer_.data(), used_}, {}, kSendStallTimeout, deadline_);
    }
    used_ = 0;
  }

 private:
  net::Socket s_;
  Clock::time_point deadline_;
  bool failed_ = false;
  size_t used_ = 0;
  std::array<char, kCoalesceBytes> buffer_;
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
void closeGracefully(net::Socket s) {
  net::shutdownWrite(s);
  char scratch[2048];
  const auto deadline = Clock::now() + kDrainTimeout;
  size_t drained = 0;
  while (drained < kMaxDrainBytes) {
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
void serveHead(const Job& job, const Handler& handler) {
  const net::Socket s = job.socket.get();
  RequestHead head;
  const std::string_view bytes = job.bytes;
  ParseStatus status = parseRequestHead(bytes, head);
  if (status == ParseStatus::Incomplete) status = ParseStatus::TooLarge;  // only at the size limit

  SocketSink sink(s, Clock::now() + kReplyTimeout);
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
  if (clientMaySendMore) closeGracefully(s);
}

// The serving threads: up to kMaxServing, started when a request finds none free, each leaving
// after kIdleWorkerTimeout without work. Requests past the cap wait in the queue.
struct Workers {
  explicit Workers(Handler h) : handler(std::move(h)) {}
  const Handler handler;
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<Job> queue;  // guarded by mutex
  int threads = 0;        // guarded by mutex
  int idle = 0;           // guarded by mutex: threads waiting for work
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
      const bool woken = w.wake.wait_for(lock, kIdleWorkerTimeout, [&w] { return !w.queue.empty(); });
      --w.idle;
      if (!woken) {
        --w.threads;
        return;
      }
    }
    Job job = std::move(w.queue.front());
    w.queue.pop_front();
    lock.unlock();
    serveHead(job, w.handler);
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
  if (w.threads >= kMaxServing) return;  // served when a thread comes free
  auto* arg = new (std::nothrow) std::shared_ptr<Workers>(workers);
  if (arg != nullptr && net::startThread(workerMain, arg, kConnectionStackBytes)) {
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
ReadOutcome readHead(Reading& c, char* scratch) {
  for (;;) {
    const size_t room = kMaxHeadBytes - c.bytes.size();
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
  void check(const std::function<void()>& onIdle) {
    if (!servedSinceIdle || Clock::now() - lastAccepted < kIdleWorkerTimeout) return;
    servedSinceIdle = false;
    if (onIdle) onIdle();
    net::releaseIdleMemory();
  }
};

// The serving loop, on the thread that called serve(): accepts connections and reads their heads
// with one wait over all of them, and hands each complete head to a serving thread.
[[nodiscard]] Error serveLoop(const Listener& listener, const std::shared_ptr<Workers>& workers,
                const std::function<void()>& onIdle) {
  std::vector<Reading> reading;  // oldest first
  std::vector<net::PollEntry> polled;
  const std::unique_ptr<char[]> scratch(new char[kMaxHeadBytes]);
  IdleNote idle;
  auto backoff = kFirstBackoff;
  for (;;) {
    const size_t held = reading.size() + workers->held.load();
    // At the cap with nobody to make room for (every connection held is already being served),
    // the listener is left alone and looked at again shortly.
    const bool acceptNow = held < kMaxConnections || !reading.empty();
    polled.clear();
    polled.push_back({acceptNow ? listener.get() : net::kNoSocket, false});
    for (const Reading& c : reading) polled.push_back({c.socket.get(), false});
    auto wait = std::chrono::milliseconds(kIdleWorkerTimeout);
    if (!acceptNow) wait = 50ms;
    const auto now = Clock::now();
    for (const Reading& c : reading) {
      wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(std::max(c.deadline - now, Clock::duration(0))));
    }
    const int ready = net::pollReadable(polled, wait);
    if (ready < 0) continue;  // interrupted
    if (ready == 0 && reading.empty()) idle.check(onIdle);

    // Heads that arrived, and heads out of time.
    const auto after = Clock::now();
    size_t kept = 0;
    for (size_t i = 0; i < reading.size(); ++i) {
      Reading& c = reading[i];
      ReadOutcome outcome = ReadOutcome::Waiting;
      if (polled[i + 1].ready) outcome = readHead(c, scratch.get());
      if (outcome == ReadOutcome::Waiting && after >= c.deadline) outcome = ReadOutcome::Dropped;
      if (outcome == ReadOutcome::Done) submit(workers, Job{std::move(c.socket), std::move(c.bytes)});
      if (outcome == ReadOutcome::Waiting) {
        if (kept != i) reading[kept] = std::move(c);
        ++kept;
      }
    }
    reading.erase(reading.begin() + static_cast<std::ptrdiff_t>(kept), reading.end());

    if (!polled[0].ready) continue;
    // Takes what is queued on the listener (a burst at once), making room by dropping the
    // oldest unfinished heads when the cap is reached.
    for (;;) {
      if (reading.size() + workers->held.load() >= kMaxConnections) {
        if (reading.empty()) break;
        reading.erase(reading.begin());
      }
      net::Socket accepted = net::kNoSocket;
      uint32_t code = 0;
      const net::AcceptOutcome outcome = net::acceptQueued(listener.get(), accepted, code);
      if (outcome == net::AcceptOutcome::Retry) continue;
      if (outcome == net::AcceptOutcome::Backoff) {
        std::this_thread::sleep_for(backoff);
        backoff = std::min<std::chrono::milliseconds>(backoff * 2, kMaxBackoff);
        break;
      }
      if (outcome == net::AcceptOutcome::Fatal) return withContext("couldn't accept connections", systemError(code));
      if (outcome != net::AcceptOutcome::Accepted) break;
      backoff = kFirstBackoff;
      idle.lastAccepted = Clock::now();
      idle.servedSinceIdle = true;
      net::prepareConnection(accepted);
      Reading c{net::UniqueSocket(accepted), idle.lastAccepted + kReadHeaderTimeout, {}};
      // The head usually came with the connection (natively, accept waits for it): read it now.
      const ReadOutcome first = readHead(c, scratch.get());
      if (first == ReadOutcome::Done) {
        submit(workers, Job{std::move(c.socket), std::move(c.bytes)});
      } else if (first == ReadOutcome::Waiting) {
        reading.push_back(std::move(c));
      }
    }
  }
}

}  // namespace

Result<Listener> listen(unsigned short port) {
  auto s = net::openLoopbackListener(port);
  if (!s) return fail(s.error().code, startFailureText(port));
  return std::move(*s);
}

unsigned short boundPort(const Listener& listener) { return net::localPort(listener.get()); }

Error serve(Listener listener, Handler handler, std::function<void()> onIdle) {
  net::prepareProcess();
  if (!net::prepareListener(listener.get(), kReadHeaderTimeout)) return Error{0, "couldn't prepare the listener"};
  const auto workers = std::make_shared<Workers>(std::move(handler));
  return serveLoop(listener, workers, onIdle);
}

}  // namespace mirel
