#include "api/server.h"

#include <array>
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
// A reply head and a body up to this size together go out in one write from one buffer;
// a larger body goes out straight from the caller's bytes, gathered with the head.
constexpr size_t kCoalesceBytes = 4096;
#ifdef _WIN32
// Handlers may call into the shell (ShellExecuteW), which wants more room than our own code.
constexpr size_t kConnectionStackBytes = 512 * 1024;
#else
constexpr size_t kConnectionStackBytes = 256 * 1024;
#endif
// Waits after accept fails for want of descriptors or memory.
constexpr auto kFirstBackoff = 5ms;
constexpr auto kMaxBackoff = 1s;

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
    failed_ = !net::sendAll(s_, {buffer_.data(), used_}, bytes);
    used_ = 0;
    return !failed_;
  }

  void flush() {
    if (!failed_ && used_ > 0) failed_ = !net::sendAll(s_, {buffer_.data(), used_}, {});
    used_ = 0;
  }

 private:
  net::Socket s_;
  bool failed_ = false;
  size_t used_ = 0;
  std::array<char, kCoalesceBytes> buffer_;
};

struct Connection {
  net::UniqueSocket socket;
  std::shared_ptr<const Handler> handler;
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

void serveConnection(void* arg) {
  const std::unique_ptr<Connection> conn(static_cast<Connection*>(arg));
  const net::Socket s = conn->socket.get();
  net::prepareConnection(s);
  const std::unique_ptr<char[]> buffer(new (std::nothrow) char[kMaxHeadBytes]);
  if (!buffer) return;

  // One deadline for the whole head, however many reads it takes.
  const auto deadline = Clock::now() + kReadHeaderTimeout;
  RequestHead head;
  size_t used = 0;
  ParseStatus status = ParseStatus::Incomplete;
  while (status == ParseStatus::Incomplete) {
    const long n = net::receiveBefore(s, buffer.get() + used, kMaxHeadBytes - used, deadline);
    if (n <= 0) return;  // closed, failed or too slow: dropped without a reply
    // The head is parsed again only when a line has ended, so a client that sends a byte at a
    // time costs one parse per line, not one per byte.
    const bool lineEnded = std::memchr(buffer.get() + used, '\n', static_cast<size_t>(n)) != nullptr;
    used += static_cast<size_t>(n);
    if (lineEnded || used == kMaxHeadBytes) {
      status = parseRequestHead({buffer.get(), used}, head);
      if (status == ParseStatus::Incomplete && used == kMaxHeadBytes) status = ParseStatus::TooLarge;
    }
  }

  SocketSink sink(s);
  if (status == ParseStatus::Complete) {
    Request request;
    const RequestKind kind = buildRequest(head, request);
    Reply reply(sink, head.method == "HEAD");
    switch (kind) {
      case RequestKind::Route:
        callHandler(*conn->handler, reply, request);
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
  closeGracefully(s, buffer.get(), kMaxHeadBytes);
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

Error serve(Listener listener, Handler handler) {
  const auto shared = std::make_shared<const Handler>(std::move(handler));
  auto backoff = kFirstBackoff;
  auto pause = [&backoff] {
    std::this_thread::sleep_for(backoff);
    backoff = std::min<std::chrono::milliseconds>(backoff * 2, kMaxBackoff);
  };
  for (;;) {
    net::Socket accepted = net::kNoSocket;
    uint32_t code = 0;
    switch (net::acceptConnection(listener.fd(), accepted, code)) {
      case net::AcceptOutcome::Accepted: {
        auto* conn = new (std::nothrow) Connection{net::UniqueSocket(accepted), shared};
        if (conn == nullptr) {
          net::closeSocket(accepted);
          pause();
        } else if (!net::startThread(serveConnection, conn, kConnectionStackBytes)) {
          delete conn;  // closes the connection: no thread to serve it
          pause();
        } else {
          backoff = kFirstBackoff;
        }
        break;
      }
      case net::AcceptOutcome::Retry:
        break;
      case net::AcceptOutcome::Backoff:
        pause();
        break;
      case net::AcceptOutcome::Fatal:
        return Error{code, "couldn't accept connections"};
    }
  }
}

}  // namespace mirel
