// Which user owns the client's end of a loopback connection. 127.0.0.1 is one address for every
// account of the computer, so the helper serves only connections that its own user made.
// The lookup reads the system's socket table for the one connection: natively the kernel's
// socket diagnostics (netlink; /proc/net/tcp where that is missing), on Windows the TCP table's
// owner process and that process's user. The decisions are plain functions of plain values
// below; peer_owner_posix.cpp and peer_owner_win.cpp feed them.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "api/http.h"
#include "api/socket.h"
#include "winplat/process_user.h"

namespace mirel {

// The reply text for a connection of another user (also the request log's note, with `detail`).
inline constexpr std::string_view kOtherUserText = "request from another user of this computer";

enum class PeerOwner {
  ThisUser,   // the helper's own user
  OtherUser,  // another user, or a process the helper may not look at
  Unknown,    // the system did not say (Wine gives no owner process; no row for the connection)
};

struct PeerVerdict {
  PeerOwner owner = PeerOwner::Unknown;
  // What the lookup found, for the request log and the diagnostics: "uid 65534", "process 1234
  // of another user", "no row for the connection in the TCP table". Never sent to the client.
  std::string detail;
};

// The ends of the connected socket `s`; zero ends when the system cannot tell them.
ConnectionEnds connectionEnds(net::Socket s);

// The system's answer for one connection of this machine's loopback. Natively, a client socket
// that the kernel does not find (reset) and a socket table that cannot be read are OtherUser:
// neither can be the player's live page. Thread-safe; costs a few system calls, so it runs per request served,
// never per connection accepted.
PeerVerdict peerOwner(const ConnectionEnds& ends);

#ifdef _WIN32
// peerOwner's reading of the TCP table, which peerOwner skips under Wine (see
// peer_owner_win.cpp): for the tests, which run under Wine.
PeerVerdict peerOwnerFromTable(const ConnectionEnds& ends);
#endif

// The gate's question: peerOwner(ends), except that zero ends are OtherUser. The first Unknown
// verdict of the process is told once to the diagnostics sink; the gate then serves as it did
// before it could tell users apart.
PeerVerdict judgePeer(const ConnectionEnds& ends);

// ---- The decisions, for tests -----------------------------------------------------------------

// Natively, what the kernel lists for the client's socket: its uid, and whether a process still
// holds it (a socket inode). A socket that its process has closed is listed with uid 0 and no
// inode, whoever made it.
struct KernelSocket {
  uint32_t uid = 0;
  bool held = true;
};

// Natively: the kernel's record of the client's socket (nullopt: none found) against the helper's
// own uid. A socket no process holds is no user's: OtherUser, since its client sent its request
// and closed, and can no longer be told apart from anyone else's.
PeerVerdict judgeUid(std::optional<KernelSocket> socket, uint32_t ownUid);

// One row of the Windows TCP table (MIB_TCPROW_OWNER_PID), in host byte order.
struct TcpRow {
  Endpoint local;
  Endpoint remote;
  uint32_t pid = 0;
  bool established = true;  // MIB_TCP_STATE_ESTAB
};

// On Windows: the row whose local end is the client's and whose remote end is the server's
// (the client's own socket, not the server's accepted one), and its process's user through
// `userOf`. No row, and pid 0 on an established connection (Wine gives every row pid 0): Unknown.
// Pid 0 on a connection past established: the client has closed its socket, and no process is
// left to tell whose it was: OtherUser.
PeerVerdict judgeTcpTable(std::span<const TcpRow> rows, const ConnectionEnds& ends,
                          const std::function<ProcessUser(uint32_t pid)>& userOf);

// Natively, /proc/net/tcp's text: the record of the row whose local end is the client's and whose
// remote end is the server's, or nullopt.
std::optional<KernelSocket> socketFromProcNetTcp(std::string_view table, const ConnectionEnds& ends);

}  // namespace mirel
