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

// Serves `handler` on an ephemeral loopback port, on a thread that is left running (serve()
// returns only when accepting fails; the end of the process takes it down). Gives the port, or 0
// when no listener could be opened.
inline unsigned short serveInBackground(Handler handler) {
  auto listener = listen(0);
  if (!listener.has_value()) return 0;
  const unsigned short port = boundPort(*listener);
  std::thread([l = std::move(*listener), h = std::move(handler)]() mutable {
    (void)serve(std::move(l), std::move(h));
  }).detach();
  return port;
}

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
