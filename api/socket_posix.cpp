#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <new>

#include "api/socket_io.h"

namespace mirel::net {
namespace {

int fd(Socket s) { return static_cast<int>(s); }

struct ThreadStart {
  void (*fn)(void*);
  void* arg;
};

void* threadMain(void* p) {
  const ThreadStart start = *static_cast<ThreadStart*>(p);
  delete static_cast<ThreadStart*>(p);
  start.fn(start.arg);
  return nullptr;
}

}  // namespace

void closeSocket(Socket s) noexcept {
  if (s != kNoSocket) ::close(fd(s));
}

Result<Socket> openLoopbackListener(unsigned short port) {
  UniqueSocket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP));
  if (s.get() < 0) {
    s.release();
    return fail(static_cast<uint32_t>(errno), "socket");
  }
  // Linux refuses to bind a port that connections of an earlier run still hold in TIME_WAIT
  // unless SO_REUSEADDR is set; with it, bind still fails while another socket listens on the
  // address, so a second live copy can never share the port.
  const int on = 1;
  if (::setsockopt(fd(s.get()), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
    return fail(static_cast<uint32_t>(errno), "setsockopt");
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd(s.get()), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    return fail(static_cast<uint32_t>(errno), "bind");
  }
  if (::listen(fd(s.get()), SOMAXCONN) != 0) return fail(static_cast<uint32_t>(errno), "listen");
  return s.release();
}

unsigned short localPort(Socket s) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd(s), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  return ntohs(addr.sin_port);
}

bool prepareListener(Socket listener) {
  // A connection is handed to accept once its first bytes have arrived, so that the thread
  // that takes it reads at once instead of sleeping until the request comes; one that sends
  // nothing waits in the kernel for a few seconds, holding no thread, and then comes in anyway.
  const int deferSeconds = 5;
  ::setsockopt(fd(listener), IPPROTO_TCP, TCP_DEFER_ACCEPT, &deferSeconds, sizeof deferSeconds);
  const int flags = ::fcntl(fd(listener), F_GETFL);
  return flags >= 0 && ::fcntl(fd(listener), F_SETFL, flags | O_NONBLOCK) == 0;
}

AcceptOutcome acceptQueued(Socket listener, Socket& accepted, uint32_t& error) {
  // The accepted socket blocks: Linux does not pass the listener's O_NONBLOCK on.
  const int c = ::accept4(fd(listener), nullptr, nullptr, SOCK_CLOEXEC);
  if (c >= 0) {
    accepted = c;
    return AcceptOutcome::Accepted;
  }
  error = static_cast<uint32_t>(errno);
  switch (errno) {
    case EAGAIN:
      return AcceptOutcome::TimedOut;
    case EINTR:
    case ECONNABORTED:
    case EPROTO:
    case EPERM:  // refused by a firewall rule
      return AcceptOutcome::Retry;
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
      return AcceptOutcome::Backoff;
    default:
      return AcceptOutcome::Fatal;
  }
}

AcceptWaiter::AcceptWaiter(Socket listener) : listener_(listener) {
  const int ep = ::epoll_create1(EPOLL_CLOEXEC);
  if (ep < 0) return;  // waits with poll instead
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLEXCLUSIVE;
  ev.data.fd = fd(listener);
  if (::epoll_ctl(ep, EPOLL_CTL_ADD, fd(listener), &ev) != 0) {
    ::close(ep);
    return;
  }
  waitHandle_ = ep;
}

AcceptWaiter::~AcceptWaiter() {
  if (waitHandle_ >= 0) ::close(static_cast<int>(waitHandle_));
}

AcceptOutcome AcceptWaiter::accept(std::chrono::milliseconds wait, Socket& accepted, uint32_t& error) {
  const int ms = static_cast<int>(std::clamp<long long>(wait.count(), 0, INT_MAX));
  int ready;
  if (waitHandle_ >= 0) {
    epoll_event ev{};
    ready = ::epoll_wait(static_cast<int>(waitHandle_), &ev, 1, ms);
  } else {
    pollfd p{fd(listener_), POLLIN, 0};
    ready = ::poll(&p, 1, ms);
  }
  if (ready == 0) return AcceptOutcome::TimedOut;
  if (ready < 0) {
    error = static_cast<uint32_t>(errno);
    return errno == EINTR ? AcceptOutcome::Retry : AcceptOutcome::Fatal;
  }
  const AcceptOutcome outcome = acceptQueued(listener_, accepted, error);
  // Woken, but another thread took the connection first.
  return outcome == AcceptOutcome::TimedOut ? AcceptOutcome::Retry : outcome;
}

void prepareProcess() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
#ifdef __GLIBC__
  // A fixed threshold: blocks this large are mapped on their own and unmapped when freed. By
  // default glibc raises the threshold to the size of each such block freed, after which file
  // buffers land in per-thread arenas that keep their memory long after a burst of requests.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
#endif
}

void prepareConnection(Socket s) {
  const int on = 1;
  ::setsockopt(fd(s), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

long receiveBefore(Socket s, char* buffer, size_t size, Clock::time_point deadline) {
  // Bytes that have already arrived (the usual case for a request head) are taken at once,
  // without a poll first.
  if (Clock::now() >= deadline) return -1;
  const ssize_t got = ::recv(fd(s), buffer, size, MSG_DONTWAIT);
  if (got >= 0) return static_cast<long>(got);
  if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return -1;
  for (;;) {
    const auto now = Clock::now();
    if (now >= deadline) return -1;
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    pollfd p{fd(s), POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(wait, INT_MAX)));
    if (ready < 0 && errno != EINTR) return -1;
    if (ready <= 0) continue;  // interrupted, or woke a hair early: the deadline check decides
    const ssize_t n = ::recv(fd(s), buffer, size, 0);
    if (n >= 0) return static_cast<long>(n);
    if (errno != EINTR && errno != EAGAIN) return -1;
  }
}

bool sendAll(Socket s, std::string_view first, std::string_view second, std::chrono::milliseconds stall) {
  const int waitMs = static_cast<int>(std::clamp<long long>(stall.count(), 1, INT_MAX));
  iovec parts[2] = {{const_cast<char*>(first.data()), first.size()},
                    {const_cast<char*>(second.data()), second.size()}};
  iovec* next = parts;
  int count = 2;
  while (count > 0 && next->iov_len == 0) ++next, --count;
  while (count > 0) {
    msghdr msg{};
    msg.msg_iov = next;
    msg.msg_iovlen = static_cast<size_t>(count);
    // MSG_NOSIGNAL: a peer that has gone must give EPIPE here, not SIGPIPE to the process.
    // MSG_DONTWAIT: a full send buffer is awaited below, for at most `stall` at a time.
    const ssize_t n = ::sendmsg(fd(s), &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
      pollfd p{fd(s), POLLOUT, 0};
      const int ready = ::poll(&p, 1, waitMs);
      if (ready == 0) return false;  // the peer has taken nothing for `stall`
      if (ready < 0 && errno != EINTR) return false;
      continue;
    }
    size_t sent = static_cast<size_t>(n);
    while (count > 0 && sent >= next->iov_len) {
      sent -= next->iov_len;
      ++next;
      --count;
    }
    if (count > 0) {
      next->iov_base = static_cast<char*>(next->iov_base) + sent;
      next->iov_len -= sent;
    }
  }
  return true;
}

void shutdownWrite(Socket s) { ::shutdown(fd(s), SHUT_WR); }

bool startThread(void (*fn)(void*), void* arg, size_t stackBytes) {
  auto* start = new (std::nothrow) ThreadStart{fn, arg};
  if (start == nullptr) return false;
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) {
    delete start;
    return false;
  }
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_attr_setstacksize(&attr, std::max<size_t>(stackBytes, PTHREAD_STACK_MIN));
  pthread_t thread;
  const int rc = pthread_create(&thread, &attr, threadMain, start);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete start;
    return false;
  }
  return true;
}

void releaseIdleMemory() {
#ifdef __GLIBC__
  // Gives back the free memory of every allocator arena; glibc keeps some in each of them, and
  // a burst of connection threads spreads its allocations over many arenas.
  malloc_trim(0);
#endif
}

}  // namespace mirel::net
