// The owner of a connection's client end, on Windows: the TCP table's row for the client's own
// socket gives its process, and that process's token gives its user.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>

#include <vector>

#include "api/peer_owner.h"

namespace mirel {
namespace {

Endpoint endpoint(DWORD address, DWORD port) {
  return {ntohl(address), ntohs(static_cast<u_short>(port))};
}

// Wine's TCP table names an owner process only for sockets of the programs of its own prefix,
// which all run as one user, the helper's: a connection made by any other program (of whatever
// user) has owner 0. Reading the table there costs about 12 ms (Wine looks through every
// process's descriptors for the owners), and could only ever answer "the helper's user" or
// "unknown", both served; so under Wine the table is not read at all.
bool underWine() {
  static const bool wine = [] {
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
  }();
  return wine;
}

}  // namespace

ConnectionEnds connectionEnds(net::Socket s) {
  ConnectionEnds ends;
  sockaddr_in peer{}, self{};
  int peerSize = sizeof peer, selfSize = sizeof self;
  const SOCKET socket = static_cast<SOCKET>(s);
  if (getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &peerSize) != 0 ||
      getsockname(socket, reinterpret_cast<sockaddr*>(&self), &selfSize) != 0 || peer.sin_family != AF_INET ||
      self.sin_family != AF_INET) {
    return ends;
  }
  ends.client = endpoint(peer.sin_addr.s_addr, peer.sin_port);
  ends.server = endpoint(self.sin_addr.s_addr, self.sin_port);
  return ends;
}

PeerVerdict peerOwner(const ConnectionEnds& ends) {
  if (underWine()) return {PeerOwner::Unknown, "Wine's TCP table names no owner for connections made outside Wine"};
  return peerOwnerFromTable(ends);
}

PeerVerdict peerOwnerFromTable(const ConnectionEnds& ends) {
  std::vector<char> buffer(16 * 1024);
  for (int attempt = 0;; ++attempt) {
    DWORD size = static_cast<DWORD>(buffer.size());
    const DWORD rc = GetExtendedTcpTable(buffer.data(), &size, FALSE, AF_INET, TCP_TABLE_OWNER_PID_ALL, 0);
    if (rc == NO_ERROR) break;
    // The table grew between the two calls: ask again with what it needs now.
    if (rc != ERROR_INSUFFICIENT_BUFFER || attempt == 4) {
      return {PeerOwner::Unknown, "the TCP table could not be read (error " + std::to_string(rc) + ")"};
    }
    buffer.resize(size + 1024);
  }
  const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buffer.data());
  std::vector<TcpRow> rows;
  rows.reserve(table->dwNumEntries);
  for (DWORD i = 0; i < table->dwNumEntries; ++i) {
    const MIB_TCPROW_OWNER_PID& row = table->table[i];
    rows.push_back({endpoint(row.dwLocalAddr, row.dwLocalPort), endpoint(row.dwRemoteAddr, row.dwRemotePort),
                    row.dwOwningPid, row.dwState == MIB_TCP_STATE_ESTAB});
  }
  return judgeTcpTable(rows, ends, processUser);
}

}  // namespace mirel
