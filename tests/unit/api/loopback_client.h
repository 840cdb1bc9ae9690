// Loopback for the server's tests, on both builds: a server on an ephemeral port, and a
// blocking TCP client with a receive timeout so that no test can hang.
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "api/server.h"

namespace mirel::test_support {

// Limits for servers under test: short enough that no test waits long on one, long enough for a
// loaded CI machine (and Wine) to get a request through.
inline ServeLimits testLimits() {
  using namespace std::chrono_literals;
  ServeLimits l;
  l.readHeaderTimeout = 1500ms;
  l.sendStallTimeout = 1500ms;
  l.replyTimeout = 4s;
  l.drainTimeout = 1s;
  l.idleTimeout = 300ms;
  l.fileRoomWait = 300ms;
  return l;
}

// A server of the test's own on an ephemeral loopback port, serving on a thread of its own;
// stopped, and waited for, when it goes out of scope.
class BackgroundServer {
 public:
  explicit BackgroundServer(Handler handler, ServeLimits limits = testLimits(), std::function<void()> onIdle = {},
                            StatusFeed* statusFeed = nullptr)
      : limits_(limits) {
    auto listener = listen(0);
    if (!listener.has_value()) return;
    port_ = boundPort(*listener);
    thread_ = std::thread([this, l = std::move(*listener), h = std::move(handler), idle = std::move(onIdle),
                           statusFeed]() mutable {
      result_ = serve(std::move(l), std::move(h), limits_,
                      {.onIdle = std::move(idle), .stop = stop_, .statusFeed = statusFeed});
    });
  }
  BackgroundServer(const BackgroundServer&) = delete;
  BackgroundServer& operator=(const BackgroundServer&) = delete;
  ~BackgroundServer() { (void)stop(); }

  // The port, or 0 when no listener could be opened.
  unsigned short port() const { return port_; }
  const ServeLimits& limits() const { return limits_; }
  // Asks the server to stop and waits for it; gives what serve() returned.
  Status stop() {
    stop_.request();
    if (thread_.joinable()) thread_.join();
    return result_;
  }

 private:
  ServeLimits limits_;
  StopRequest stop_;
  unsigned short port_ = 0;
  Status result_{std::unexpected(Error{.text = "not started"})};
  std::thread thread_;
};

// One receive: bytes, the peer's close (FIN), a reset, or the receive timeout.
struct Read {
  enum Kind { Data, Closed, Reset, TimedOut };
  Kind kind;
  std::string bytes;
};

struct ClientOptions {
  bool ipv6 = false;
  // > 0 shrinks the client's receive buffer, so that a reply it does not read soon fills the
  // connection and the server's send waits.
  int receiveBuffer = 0;
  int timeoutSeconds = 15;
};

class LoopbackClient {
 public:
  explicit LoopbackClient(unsigned short port, ClientOptions options = {}) {
#ifdef _WIN32
    static const bool started = [] {
      WSADATA data;
      return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    (void)started;
#endif
    s_ = socket(options.ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s_ == kNone) return;
#ifdef _WIN32
    const DWORD ms = static_cast<DWORD>(options.timeoutSeconds) * 1000;
    setsockopt(s_, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
#else
    const timeval tv{options.timeoutSeconds, 0};
    setsockopt(s_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
#endif
    if (options.receiveBuffer > 0) {
      setsockopt(s_, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&options.receiveBuffer),
                 sizeof options.receiveBuffer);
    }
    int rc;
    if (options.ipv6) {
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_port = htons(port);
      a.sin6_addr = in6addr_loopback;
      rc = connect(s_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      rc = connect(s_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    if (rc != 0) close();
  }
  LoopbackClient(const LoopbackClient&) = delete;
  LoopbackClient& operator=(const LoopbackClient&) = delete;
  ~LoopbackClient() { close(); }

  bool connected() const { return s_ != kNone; }

  bool send(std::string_view bytes) {
    if (s_ == kNone) return false;
    while (!bytes.empty()) {
#ifdef _WIN32
      const int n = ::send(s_, bytes.data(), static_cast<int>(std::min<size_t>(bytes.size(), 1 << 20)), 0);
#else
      const ssize_t n = ::send(s_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
#endif
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // What has arrived, or the next bytes to arrive (empty when the server closed first).
  std::string readSome(size_t most = 16384) {
    char buf[65536];
    const auto n = ::recv(s_, buf, static_cast<int>(std::min(most, sizeof buf)), 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  }

  // Everything until the server closes. `ended` tells whether it did close (EOF or reset)
  // rather than the receive timeout passing.
  std::string readAll(bool* ended = nullptr) {
    std::string out;
    char buf[65536];
    for (;;) {
      const auto n = ::recv(s_, buf, sizeof buf, 0);
      if (n > 0) {
        out.append(buf, static_cast<size_t>(n));
        continue;
      }
      bool timedOut;
#ifdef _WIN32
      timedOut = n < 0 && WSAGetLastError() == WSAETIMEDOUT;
#else
      timedOut = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
#endif
      if (ended) *ended = !timedOut;
      return out;
    }
  }

  Read readOnce() {
    char buf[65536];
    const auto n = ::recv(s_, buf, sizeof buf, 0);
    if (n > 0) return {Read::Data, std::string(buf, static_cast<size_t>(n))};
    if (n == 0) return {Read::Closed, {}};
#ifdef _WIN32
    const bool timedOut = WSAGetLastError() == WSAETIMEDOUT;
#else
    const bool timedOut = errno == EAGAIN || errno == EWOULDBLOCK;
#endif
    return {timedOut ? Read::TimedOut : Read::Reset, {}};
  }

  // True while the server has neither sent anything nor closed the connection.
  bool silentAndOpen() {
#ifdef _WIN32
    WSAPOLLFD p{s_, POLLRDNORM, 0};
    return WSAPoll(&p, 1, 0) == 0;
#else
    pollfd p{s_, POLLIN, 0};
    return poll(&p, 1, 0) == 0;
#endif
  }

  void close() {
    if (s_ == kNone) return;
#ifdef _WIN32
    closesocket(s_);
#else
    ::close(s_);
#endif
    s_ = kNone;
  }

 private:
#ifdef _WIN32
  using RawSocket = SOCKET;
  static constexpr RawSocket kNone = INVALID_SOCKET;
#else
  using RawSocket = int;
  static constexpr RawSocket kNone = -1;
#endif
  RawSocket s_ = kNone;
};

}  // namespace mirel::test_support
