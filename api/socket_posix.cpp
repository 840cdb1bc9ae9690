#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>

#include "api/socket_io.h"
#include "winplat/platform.h"
#include "winplat/posix.h"

namespace mirel::net {
namespace {

int fd(Socket s) { return static_cast<int>(s); }

// The failure of the system call `call` with the system's `code`: its text, after the call's name.
std::unexpected<Error> failed(const char* call, int code) {
  return std::unexpected(errnoError(call, code));
}

// One descriptor held in reserve. When the process has no descriptor left, accept cannot take a
// queued connection, which would wait in the listener's queue, its client without an answer,
// until one comes free. The reserve is given up for a moment instead: the connection is accepted
// and reset at once, so that its client learns that it was refused. One for the process, shared
// by every server in it (tests run several); never destroyed, since a server may still run on a
// detached thread while the process ends.
struct Reserve {
  std::mutex mutex;
  posix::UniqueFd spare;  // guarded by mutex; none while given up, until it can be taken back
};

Reserve& reserve() {
  static auto* const r = new Reserve;
  return *r;
}

void takeReserve() {
  Reserve& r = reserve();
  const std::lock_guard lock(r.mutex);
  if (!r.spare) r.spare = posix::UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
}

// Refuses one queued connection with the reserve; false when none was queued or the reserve
// was not there.
bool refuseWithReserve(Socket listener) {
  {
    Reserve& r = reserve();
    const std::lock_guard lock(r.mutex);
    if (!r.spare) return false;
    r.spare.reset();
  }
  posix::UniqueFd c(::accept4(fd(listener), nullptr, nullptr, SOCK_CLOEXEC));
  const bool refused = static_cast<bool>(c);
  if (refused) {
    const linger reset{1, 0};
    ::setsockopt(c.get(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  }
  c.reset();      // the reset, and the descriptor free again for the reserve
  takeReserve();
  return refused;
}

}  // namespace

void closeSocket(Socket s) noexcept {
  if (s != kNoSocket) ::close(fd(s));
}

Result<UniqueSocket> openLoopbackListener(unsigned short port) {
  const int created = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (created < 0) return failed("socket", errno);
  UniqueSocket s(created);
  // Linux refuses to bind a port that connections of an earlier run still hold in TIME_WAIT
  // unless SO_REUSEADDR is set; with it, bind still fails while another socket listens on the
  // address, so a second live copy can never share the port.
  const int on = 1;
  if (::setsockopt(fd(s.get()), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
    return failed("setsockopt", errno);
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd(s.get()), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    return failed("bind", errno);
  }
  if (::listen(fd(s.get()), SOMAXCONN) != 0) return failed("listen", errno);
  return s;
}

unsigned short localPort(Socket s) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd(s), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  return ntohs(addr.sin_port);
}

Status prepareListener(Socket listener, std::chrono::seconds deferFor) {
  // A connection is handed to accept once its first bytes have arrived, so that its head can
  // usually be read at once; one that sends nothing waits in the kernel for `deferFor`,
  // costing the server nothing, and then comes in anyway.
  const int deferSeconds = static_cast<int>(deferFor.count());
  ::setsockopt(fd(listener), IPPROTO_TCP, TCP_DEFER_ACCEPT, &deferSeconds, sizeof deferSeconds);
  takeReserve();
  const int flags = ::fcntl(fd(listener), F_GETFL);
  if (flags < 0 || ::fcntl(fd(listener), F_SETFL, flags | O_NONBLOCK) != 0) return failed("fcntl", errno);
  return ok();
}

Accepted acceptQueued(Socket listener) {
  Accepted a;
  const int c = ::accept4(fd(listener), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (c >= 0) {
    takeReserve();  // given up to refuse a connection earlier, and not taken back then
    a.kind = Accepted::Connection;
    a.socket = UniqueSocket(c);
    return a;
  }
  switch (errno) {
    case EAGAIN:
      a.kind = Accepted::NoneQueued;
      break;
    case EINTR:
    case ECONNABORTED:
    case EPROTO:
    case EPERM:  // refused by a firewall rule
      a.kind = Accepted::Retry;
      break;
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
      a.kind = Accepted::OutOfDescriptors;
      break;
    default:
      a.kind = Accepted::Failed;
      a.error = errnoError("accept", errno);
  }
  return a;
}

bool refuseQueued(Socket listener) { return refuseWithReserve(listener); }

Result<size_t> pollReadable(std::span<PollEntry> entries, std::chrono::milliseconds wait) {
  // A small wait set on the stack covers the usual case; a large one is allocated.
  constexpr size_t kOnStack = 64;
  pollfd local[kOnStack];
  std::unique_ptr<pollfd[]> large;
  pollfd* fds = local;
  if (entries.size() > kOnStack) {
    large.reset(new pollfd[entries.size()]);
    fds = large.get();
  }
  for (size_t i = 0; i < entries.size(); ++i) {
    fds[i] = {entries[i].socket == kNoSocket ? -1 : fd(entries[i].socket),
              static_cast<short>(entries[i].write ? POLLOUT : POLLIN), 0};
    entries[i].ready = false;
  }
  const int ms = static_cast<int>(std::clamp<long long>(wait.count(), 0, INT_MAX));
  const int ready = ::poll(fds, entries.size(), ms);
  if (ready < 0) {
    if (errno == EINTR) return size_t{0};
    return failed("poll", errno);
  }
  for (size_t i = 0; i < entries.size(); ++i) entries[i].ready = fds[i].fd >= 0 && fds[i].revents != 0;
  return static_cast<size_t>(ready);
}

Received receiveNow(Socket s, char* buffer, size_t size) {
  for (;;) {
    const ssize_t n = ::recv(fd(s), buffer, size, MSG_DONTWAIT);
    if (n > 0) return {Received::Data, static_cast<size_t>(n), {}};
    if (n == 0) return {Received::Closed, 0, {}};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {Received::WouldBlock, 0, {}};
    return {Received::Failed, 0, errnoError("recv", errno)};
  }
}

Result<Waker> Waker::open() {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair) != 0) {
    return failed("socketpair", errno);
  }
  Waker w;
  w.read_ = UniqueSocket(pair[0]);
  w.write_ = UniqueSocket(pair[1]);
  return w;
}

void Waker::wake() {
  const char one = 1;
  // A full pair already wakes the reader: a failed send loses nothing.
  (void)::send(fd(write_.get()), &one, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
}

void Waker::clear() {
  char scratch[64];
  while (::recv(fd(read_.get()), scratch, sizeof scratch, MSG_DONTWAIT) > 0) {
  }
}

size_t prepareProcess() {
  size_t descriptors = SIZE_MAX;
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    if (limit.rlim_cur < limit.rlim_max) {
      rlimit raised = limit;
      raised.rlim_cur = limit.rlim_max;
      if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
    }
    if (limit.rlim_cur != RLIM_INFINITY) descriptors = static_cast<size_t>(limit.rlim_cur);
  }
#ifdef __GLIBC__
  // A fixed threshold: blocks this large are mapped on their own and unmapped when freed. By
  // default glibc raises the threshold to the size of each such block freed, after which file
  // buffers land in per-thread arenas that keep their memory long after a burst of requests.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
#endif
  return descriptors;
}

void prepareConnection(Socket s) {
  const int on = 1;
  ::setsockopt(fd(s), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

Result<size_t> sendNow(Socket s, std::string_view first, std::string_view second, bool more) {
  iovec parts[2] = {{const_cast<char*>(first.data()), first.size()},
                    {const_cast<char*>(second.data()), second.size()}};
  msghdr msg{};
  msg.msg_iov = first.empty() ? parts + 1 : parts;
  msg.msg_iovlen = first.empty() ? 1 : 2;
  if (first.empty() && second.empty()) return size_t{0};
  for (;;) {
    // MSG_NOSIGNAL: a peer that has gone must give EPIPE here, not SIGPIPE to the process.
    const ssize_t n = ::sendmsg(fd(s), &msg, MSG_NOSIGNAL | MSG_DONTWAIT | (more ? MSG_MORE : 0));
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return size_t{0};
    return failed("sendmsg", errno);
  }
}

namespace {

// sendfile has no MSG_NOSIGNAL: a peer that has gone raises SIGPIPE at the calling thread. The
// signal is blocked on this thread around the call, and one it raised is taken before it is
// unblocked, so that the process never sees it (and its disposition is left as the program set it).
class PipeSignalHeld {
 public:
  PipeSignalHeld() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    wasPending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  PipeSignalHeld(const PipeSignalHeld&) = delete;
  PipeSignalHeld& operator=(const PipeSignalHeld&) = delete;
  void raisedHere() { raised_ = true; }
  ~PipeSignalHeld() {
    if (raised_ && !wasPending_) {
      const timespec none{};
      while (sigtimedwait(&pipe_, nullptr, &none) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }

 private:
  sigset_t pipe_{};
  sigset_t old_{};
  bool wasPending_ = false;
  bool raised_ = false;
};

}  // namespace

Result<size_t> sendFileNow(Socket s, int file, uint64_t offset, size_t length) {
  PipeSignalHeld held;
  size_t sent = 0;
  while (sent < length) {
    // The socket is non-blocking: sendfile takes what fits now.
    off_t at = static_cast<off_t>(offset + sent);
    const ssize_t n = ::sendfile(fd(s), file, &at, length - sent);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (n == 0) return failed("sendfile", EIO);  // the file ends before the range does
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) break;
    if (errno == EPIPE) held.raisedHere();
    return failed("sendfile", errno);
  }
  return sent;
}

void shutdownWrite(Socket s) { ::shutdown(fd(s), SHUT_WR); }

}  // namespace mirel::net
