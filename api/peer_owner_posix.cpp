// The owner of a connection's client end, natively: the kernel's socket diagnostics for that one
// 4-tuple (an exact lookup, not a dump of the table), or /proc/net/tcp where netlink's socket
// diagnostics are missing (a kernel built without inet_diag).
#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>

#include "api/peer_owner.h"
#include "winplat/platform.h"
#include "winplat/posix.h"

namespace mirel {
namespace {

// What the netlink lookup found: the socket, no such socket, or no answer (no socket diagnostics
// here, or a failing call), for which /proc/net/tcp is read instead.
enum class Lookup { Found, Missing, NoAnswer };

// The process's one netlink socket for these lookups, opened at the first and kept: opening and
// closing one is two thirds of a lookup's cost. One lookup at a time uses it, under `lock`; the
// kernel answers inside the send, so the lock is held for two quick system calls that never
// wait for a client. Each request carries its own sequence number, and an answer that does not
// carry it (or any failure) closes the socket, so that no answer is ever read for another request.
struct SockDiag {
  std::mutex lock;
  posix::UniqueFd socket;  // guarded by lock
  uint32_t sequence = 0;   // guarded by lock
};

Lookup askSockDiag(const ConnectionEnds& ends, KernelSocket& out) {
  // Never destroyed: serving threads may still ask while the process ends.
  static SockDiag* const diag = new SockDiag;
  const std::lock_guard hold(diag->lock);
  if (!diag->socket) diag->socket.reset(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!diag->socket) return Lookup::NoAnswer;
  const int nl = diag->socket.get();
  struct Reopen {
    SockDiag& diag;
    bool armed = true;
    ~Reopen() {
      if (armed) diag.socket.reset();
    }
  } reopen{*diag};

  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;  // one socket, found by its 4-tuple
  message.header.nlmsg_seq = ++diag->sequence;
  message.request.sdiag_family = AF_INET;
  message.request.sdiag_protocol = IPPROTO_TCP;
  message.request.idiag_states = ~0u;
  // The socket whose own end ("source") is the client's and whose far end is the server's.
  message.request.id.idiag_sport = htons(ends.client.port);
  message.request.id.idiag_dport = htons(ends.server.port);
  message.request.id.idiag_src[0] = htonl(ends.client.address);
  message.request.id.idiag_dst[0] = htonl(ends.server.address);
  message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(nl, &message, sizeof message, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) != static_cast<ssize_t>(sizeof message)) {
    return Lookup::NoAnswer;
  }

  // One reply, already queued when the send returns: the socket's record, or an error message
  // (ENOENT: no such socket). Never waited for.
  alignas(nlmsghdr) char reply[1024];
  ssize_t n;
  do {
    n = ::recv(nl, reply, sizeof reply, MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return Lookup::NoAnswer;
  const auto* header = reinterpret_cast<const nlmsghdr*>(reply);
  if (!NLMSG_OK(header, static_cast<unsigned>(n)) || header->nlmsg_seq != message.header.nlmsg_seq) {
    return Lookup::NoAnswer;
  }
  if (header->nlmsg_type == NLMSG_ERROR) {
    if (header->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return Lookup::NoAnswer;
    const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(header));
    if (error->error != -ENOENT) return Lookup::NoAnswer;
    reopen.armed = false;
    return Lookup::Missing;
  }
  if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY || header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
    return Lookup::NoAnswer;
  }
  const auto* record = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
  out.uid = record->idiag_uid;
  out.held = record->idiag_inode != 0;
  reopen.armed = false;
  return Lookup::Found;
}



}  // namespace

ConnectionEnds connectionEnds(net::Socket s) {
  ConnectionEnds ends;
  sockaddr_in peer{}, self{};
  socklen_t peerSize = sizeof peer, selfSize = sizeof self;
  const int fd = static_cast<int>(s);
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerSize) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &selfSize) != 0 || peer.sin_family != AF_INET ||
      self.sin_family != AF_INET) {
    return ends;
  }
  ends.client = {ntohl(peer.sin_addr.s_addr), ntohs(peer.sin_port)};
  ends.server = {ntohl(self.sin_addr.s_addr), ntohs(self.sin_port)};
  return ends;
}

PeerVerdict peerOwner(const ConnectionEnds& ends) {
  const uint32_t ownUid = static_cast<uint32_t>(::geteuid());
  KernelSocket socket;
  switch (askSockDiag(ends, socket)) {
    case Lookup::Found:
      return judgeUid(socket, ownUid);
    case Lookup::Missing:
      // Both ends of a loopback connection live in one table: while the client's socket exists,
      // the kernel finds it. None means that the client has reset the connection, and no reply
      // can reach it; it must not start anything either.
      return {PeerOwner::OtherUser, "the client's socket is gone (the connection was reset)"};
    case Lookup::NoAnswer:
      break;
  }
  // No socket diagnostics: the table as text. A table that cannot be read (no descriptor left)
  // tells nothing about anyone, and serving then would let a flood of connections open the gate.
  std::string table;
  if (!readWholeFile("/proc/net/tcp", table)) {
    return {PeerOwner::OtherUser, "the kernel's socket table could not be read"};
  }
  return judgeUid(socketFromProcNetTcp(table, ends), ownUid);
}

}  // namespace mirel
