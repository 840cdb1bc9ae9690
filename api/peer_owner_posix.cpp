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
#include <string>

#include "api/peer_owner.h"
#include "winplat/platform.h"
#include "winplat/posix.h"

namespace mirel {
namespace {

// What the netlink lookup found: the socket, no such socket, or no answer (no socket diagnostics
// here, or a failing call), for which /proc/net/tcp is read instead.
enum class Lookup { Found, Missing, NoAnswer };

// The netlink socket of the calling thread, opened at its first lookup and closed when the
// thread ends: a third of a lookup's cost is opening and closing one. The kernel answers a
// request at once, inside the send, so one socket never holds an answer meant for an earlier
// request; one that failed in between is closed and opened again.
int threadNetlinkSocket(bool reopen) {
  thread_local posix::UniqueFd nl;
  if (reopen) nl.reset();
  if (!nl) nl.reset(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  return nl.get();
}

Lookup askSockDiag(const ConnectionEnds& ends, KernelSocket& out) {
  const int nl = threadNetlinkSocket(false);
  if (nl < 0) return Lookup::NoAnswer;
  // Whatever goes wrong below leaves the socket in a state not worth knowing: a new one next time.
  struct Reopen {
    bool armed = true;
    ~Reopen() {
      if (armed) threadNetlinkSocket(true);
    }
  } reopen;

  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;  // one socket, found by its 4-tuple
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
  if (!NLMSG_OK(header, static_cast<unsigned>(n))) return Lookup::NoAnswer;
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

std::optional<KernelSocket> readProcNetTcp(const ConnectionEnds& ends) {
  std::string table;
  if (!readWholeFile("/proc/net/tcp", table)) return std::nullopt;
  return socketFromProcNetTcp(table, ends);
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
  KernelSocket socket;
  std::optional<KernelSocket> found;
  switch (askSockDiag(ends, socket)) {
    case Lookup::Found:
      found = socket;
      break;
    case Lookup::Missing:
      break;
    case Lookup::NoAnswer:
      found = readProcNetTcp(ends);
      break;
  }
  return judgeUid(found, static_cast<uint32_t>(::geteuid()));
}

}  // namespace mirel
