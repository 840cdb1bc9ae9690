#include "api/server.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <thread>

#include "api/json.h"
#include "api/request_parser.h"
#include "api/socket_io.h"

namespace mirel {
namespace {

using namespace std::chrono_literals;
using net::Clock;

// The request line and header block must be complete this long after reading begins.
constexpr auto kReadHeaderTimeout = 5s;
// After a reply, bytes the client still sends (a body never read, a further request) are read
// and dropped for at most this long and this much, so that closing does not reset the
// connection before the client has read the reply.
constexpr auto kDrainTimeout = 2s;
constexpr size_t kMaxDrainBytes = 8 * 1024 * 1024;
// A reply write that makes no progress for this long ends the connection: a client that stops
// reading (a frozen tab, a hostile page) holds its thread and its file buffer no longer.
constexpr auto kSendStallTimeout = 10s;
// A reply head and a body up to this size together go out in one write from one buffer;
// a larger body goes out straight from the caller's bytes, gathered with the head.
constexpr size_t kCoalesceBytes = 4096;
#ifdef _WIN32
// Handlers may call into the shell (ShellExecuteW), which wants more room than our own code.
constexpr size_t kConnectionStackBytes = 512 * 1024;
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
// A worker that has served its connection waits for the next one unless this many already wait;
// a waiting worker leaves after this long without a connection, down to the one that runs
// serve() itself. Under a steady load of many connections at once, workers that left would
// have to be started again moments later (a thread start and a fresh stack per connection), so
// as many may wait as a busy page opens connections. On Windows every waiting worker wakes for
// each connection (WSAPoll has no exclusive wake-up), so fewer wait there.
#ifdef _WIN32
constexpr int kMaxWaitingWorkers = 8;
#else
constexpr int kMaxWaitingWorkers = 64;
#endif
constexpr auto kIdleWorkerTimeout = 2s;

std::string startFailureText(unsigned short port) {
  return "couldn't start on port " + std::to_string(port) + " (is Mirel Helper already running?)";
}

// Holds small writes back and sends them with the next large one, or at flush.
class SocketSink final : public ReplySink {
 public:
  explicit SocketSink(net::Socket s) : s_(s) {}

  bool send(std::string_view bytes) override {
    if (failed_) return false;
    if (bytes.size() <= buffer_.size() - used_) {
      std::memcpy(buffer_.data() + used_, bytes.data(), bytes.size());
      used_ += bytes.size();
      return true;
    }
    failed_ = !net::sendAll(s_, {buffer_.data(), used_}, bytes, kSendStallTimeout);
    used_ = 0;
    return !failed_;
  }

  void flush() {
    if (!failed_ && used_ > 0) failed_ = !net::sendAll(s_, {buffer_.data(), used_}, {}, kSendStallTimeout);
    used_ = 0;
  }

 private:
  net::Socket s_;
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
void closeGracefully(net::Socket s, char* scratch, size_t size) {
  net::shutdownWrite(s);
  const auto deadline = Clock::now() + kDrainTimeout;
  size_t drained = 0;
  while (drained < kMaxDrainBytes) {
    const long n = net::receiveBefore(s, scratch, size, deadline);
    if (n <= 0) break;
    drained += static_cast<size_t>(n);
  }
}

// Serves one connection: reads its head into `buffer` (kMaxHeadBytes), replies, closes gently.
// The caller closes the socket afterwards.
void serveConnection(net::Socket s, const Handler& handler, char* buffer) {
  net::prepareConnection(s);

  // One deadline for the whole head, however many reads it takes.
  const auto deadline = Clock::now() + kReadHeaderTimeout;
  RequestHead head;
  size_t used = 0;
  ParseStatus status = ParseStatus::Incomplete;
  while (status == ParseStatus::Incomplete) {
    const long n = net::receiveBefore(s, buffer + used, kMaxHeadBytes - used, deadline);
    if (n <= 0) return;  // closed, failed or too slow: dropped without a reply
    // The head is parsed again only when a line has ended, so a client that sends a byte at a
    // time costs one parse per line, not one per byte.
    const bool lineEnded = std::memchr(buffer + used, '\n', static_cast<size_t>(n)) != nullptr;
    used += static_cast<size_t>(n);
    if (lineEnded || used == kMaxHeadBytes) {
      status = parseRequestHead({buffer, used}, head);
      if (status == ParseStatus::Incomplete && used == kMaxHeadBytes) status = ParseStatus::TooLarge;
    }
  }

  SocketSink sink(s);
  // Whether the client may still send bytes after the head (a body, a further request, the rest
  // of a head that was refused): only then must the close wait for them.
  bool clientMaySendMore = true;
  if (status == ParseStatus::Complete) {
    Request request;
    const RequestKind kind = buildRequest(head, request);
    const std::string_view length = request.header("Content-Length");
    clientMaySendMore = kind == RequestKind::Bad || used > head.length || (!length.empty() && length != "0") ||
                        !request.header("Transfer-Encoding").empty();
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
  if (clientMaySendMore) closeGracefully(s, buffer, kMaxHeadBytes);
}

// What the workers of one serve() share. The listener lives as long as any worker can still
// call accept on it, so its descriptor is never closed (and its number reused) under them.
struct Workers {
  Workers(Listener l, Handler h, std::function<void()> idle)
      : listener(std::move(l)), handler(std::move(h)), onIdle(std::move(idle)) {}
  Listener listener;
  bool nonBlocking = false;  // the listener is prepared: accepting what is queued never waits
  const Handler handler;
  const std::function<void()> onIdle;
  // Workers waiting for a connection, or on their way to wait.
  std::atomic<int> waiting{0};
  // When the last connection was accepted, and whether one came since the server last went idle.
  std::atomic<Clock::rep> lastAccepted{0};
  std::atomic<bool> servedSinceIdle{false};
};

// Runs when the anchor's wait times out: once the server has had no connection for the idle
// timeout after serving, what the busy time left behind is given back.
void noteIdle(Workers& workers) {
  const auto quiet = Clock::now() - Clock::time_point(Clock::duration(workers.lastAccepted.load()));
  if (quiet < kIdleWorkerTimeout || !workers.servedSinceIdle.exchange(false)) return;
  if (workers.onIdle) workers.onIdle();
  net::releaseIdleMemory();
}

Error workerLoop(const std::shared_ptr<Workers>& workers, bool anchor, net::Socket first);

struct WorkerStart {
  std::shared_ptr<Workers> workers;
  net::Socket first;  // a connection to serve before waiting for others, or kNoSocket
};

void workerMain(void* arg) {
  const std::unique_ptr<WorkerStart> start(static_cast<WorkerStart*>(arg));
  (void)workerLoop(start->workers, false, start->first);
}

// Starts a worker that serves `first` (when given) and then waits for connections; a worker
// started without one counts as waiting at once. False when no thread could be started (then
// `first` is left to the caller).
bool startWorker(const std::shared_ptr<Workers>& workers, net::Socket first = net::kNoSocket) {
  auto* start = new (std::nothrow) WorkerStart{workers, first};
  if (start == nullptr) return false;
  if (first == net::kNoSocket) workers->waiting.fetch_add(1);
  if (!net::startThread(workerMain, start, kConnectionStackBytes)) {
    if (first == net::kNoSocket) workers->waiting.fetch_sub(1);
    delete start;
    return false;
  }
  return true;
}

void noteAccepted(Workers& workers) {
  workers.lastAccepted.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
  workers.servedSinceIdle.store(true, std::memory_order_relaxed);
}

// Hands every connection already queued on the listener to a thread of its own, so that a burst
// of connections is accepted at once instead of one thread start after another.
void handOutQueued(const std::shared_ptr<Workers>& workers) {
  if (!workers->nonBlocking) return;
  for (;;) {
    net::Socket accepted = net::kNoSocket;
    uint32_t code = 0;
    const net::AcceptOutcome outcome = net::acceptQueued(workers->listener.fd(), accepted, code);
    if (outcome == net::AcceptOutcome::Retry) continue;
    if (outcome != net::AcceptOutcome::Accepted) return;
    noteAccepted(*workers);
    if (!startWorker(workers, accepted)) {
      net::closeSocket(accepted);  // no thread to serve it
      return;
    }
  }
}

// One worker thread: serves a connection at a time and then waits for the next, so that each
// connection has a thread of its own and threads are reused. A worker that takes a connection
// while no other waits first makes sure that one does (handing out any burst already queued),
// so that waiting never stops while connections are served and a slow client holds only its
// own thread. Surplus workers end: after serving when enough others wait, or after waiting idle
// for a while. The anchor (the thread that called serve) stays while the listener works and
// returns the error that ends accepting.
Error workerLoop(const std::shared_ptr<Workers>& workers, bool anchor, net::Socket first) {
  // Reused for every connection this worker serves. On the stack rather than the heap: a burst
  // of threads would spread such buffers over many allocator arenas, which keep them after the
  // threads end, while a stack's pages go back when its thread ends.
  char buffer[kMaxHeadBytes];
  if (first != net::kNoSocket) {
    {
      const net::UniqueSocket connection(first);
      serveConnection(connection.get(), workers->handler, buffer);
    }
    if (workers->waiting.load() >= kMaxWaitingWorkers) return {};
    workers->waiting.fetch_add(1);
  }
  net::AcceptWaiter waiter(workers->listener.fd());
  auto backoff = kFirstBackoff;
  auto pause = [&backoff] {
    std::this_thread::sleep_for(backoff);
    backoff = std::min<std::chrono::milliseconds>(backoff * 2, kMaxBackoff);
  };
  for (;;) {
    net::Socket accepted = net::kNoSocket;
    uint32_t code = 0;
    switch (waiter.accept(kIdleWorkerTimeout, accepted, code)) {
      case net::AcceptOutcome::Accepted: {
        net::UniqueSocket connection(accepted);
        noteAccepted(*workers);
        if (workers->waiting.fetch_sub(1) == 1) {
          handOutQueued(workers);
          // Without a thread to spare, this connection is served all the same and waiting for
          // connections resumes when it is done.
          startWorker(workers);
        }
        serveConnection(connection.get(), workers->handler, buffer);
        connection.reset();
        if (!anchor && workers->waiting.load() >= kMaxWaitingWorkers) return {};
        workers->waiting.fetch_add(1);
        backoff = kFirstBackoff;
        break;
      }
      case net::AcceptOutcome::TimedOut: {
        if (anchor) {
          noteIdle(*workers);
          break;
        }
        // Leave while another worker still waits.
        int waiting = workers->waiting.load();
        while (waiting > 1 && !workers->waiting.compare_exchange_weak(waiting, waiting - 1)) {
        }
        if (waiting > 1) return {};
        break;
      }
      case net::AcceptOutcome::Retry:
        break;
      case net::AcceptOutcome::Backoff:
        pause();
        break;
      case net::AcceptOutcome::Fatal:
        workers->waiting.fetch_sub(1);
        return Error{code, "couldn't accept connections"};
    }
  }
}

}  // namespace

Listener& Listener::operator=(Listener&& o) noexcept {
  if (this != &o) {
    net::closeSocket(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

Listener::~Listener() { net::closeSocket(fd_); }

Result<Listener> listen(unsigned short port) {
  auto s = net::openLoopbackListener(port);
  if (!s) return fail(s.error().code, startFailureText(port));
  return Listener(*s);
}

unsigned short boundPort(const Listener& listener) { return net::localPort(listener.fd()); }

Error serve(Listener listener, Handler handler, std::function<void()> onIdle) {
  net::prepareProcess();
  const auto workers = std::make_shared<Workers>(std::move(listener), std::move(handler), std::move(onIdle));
  workers->nonBlocking = net::prepareListener(workers->listener.fd());
  workers->waiting.store(1);
  return workerLoop(workers, true, net::kNoSocket);
}

}  // namespace mirel
