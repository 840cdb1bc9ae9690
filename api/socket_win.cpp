#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <algorithm>
#include <climits>
#include <initializer_list>
#include <string_view>
#include <cstdint>
#include <new>
#include <vector>

#include "api/socket_io.h"
#include "winplat/platform.h"

namespace mirel::net {
namespace {

SOCKET sock(Socket s) { return static_cast<SOCKET>(s); }

// The failure of the system call `call` with the system's `code`: its text, after the call's name.
std::unexpected<Error> failed(const char* call, int code) {
  return std::unexpected(windowsError(call, static_cast<uint32_t>(code)));
}

// Winsock must be started once per process before any socket call; it is never cleaned up,
// since the process ends without waiting for its connections.
int startWinsock() {
  static const int status = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data);
  }();
  return status;
}

void notInherited(SOCKET s) {
  SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
}

}  // namespace

void closeSocket(Socket s) noexcept {
  if (s != kNoSocket) ::closesocket(sock(s));
}

Result<UniqueSocket> openLoopbackListener(unsigned short port) {
  if (const int rc = startWinsock(); rc != 0) return failed("WSAStartup", rc);
  // A listening socket inherited by a program the helper starts would keep the port claimed
  // after the helper ends.
  SOCKET s = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                        WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) {
    s = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED);
    if (s == INVALID_SOCKET) return failed("socket", WSAGetLastError());
  }
  UniqueSocket owner(static_cast<Socket>(s));
  notInherited(s);
  // Without options Windows already binds past connections left in TIME_WAIT, but it lets a
  // later socket that sets SO_REUSEADDR take over a live port. SO_EXCLUSIVEADDRUSE refuses
  // that, so no other program can share the port while the helper holds it.
  const BOOL on = TRUE;
  if (setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on) != 0) {
    return failed("setsockopt", WSAGetLastError());
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    return failed("bind", WSAGetLastError());
  }
  if (::listen(s, SOMAXCONN) != 0) return failed("listen", WSAGetLastError());
  return owner;
}

unsigned short localPort(Socket s) {
  sockaddr_in addr{};
  int len = sizeof addr;
  if (getsockname(sock(s), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  return ntohs(addr.sin_port);
}

// Windows has no deferred accept.
Status prepareListener(Socket listener, std::chrono::seconds) {
  u_long nonBlocking = 1;
  if (ioctlsocket(sock(listener), FIONBIO, &nonBlocking) != 0) return failed("ioctlsocket", WSAGetLastError());
  return ok();
}

Accepted acceptQueued(Socket listener) {
  Accepted a;
  const SOCKET c = accept(sock(listener), nullptr, nullptr);
  if (c != INVALID_SOCKET) {
    a.kind = Accepted::Connection;
    a.socket = UniqueSocket(static_cast<Socket>(c));
    return a;
  }
  const int code = WSAGetLastError();
  switch (code) {
    case WSAEWOULDBLOCK:
      a.kind = Accepted::NoneQueued;
      break;
    case WSAEINTR:
    case WSAEINPROGRESS:
    case WSAECONNRESET:  // the client gave up before the connection was accepted
      a.kind = Accepted::Retry;
      break;
    case WSAEMFILE:
    case WSAENOBUFS:
      a.kind = Accepted::OutOfDescriptors;
      break;
    default:
      a.kind = Accepted::Failed;
      a.error = windowsError("accept", static_cast<uint32_t>(code));
  }
  return a;
}

// Windows has no per-process descriptor limit to run out of.
bool refuseQueued(Socket) { return false; }

Result<size_t> pollReadable(std::span<PollEntry> entries, std::chrono::milliseconds wait) {
  // WSAPoll takes only valid sockets: the skipped entries are left out of the set.
  std::vector<WSAPOLLFD> fds;
  std::vector<size_t> index;
  fds.reserve(entries.size());
  index.reserve(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    entries[i].ready = false;
    if (entries[i].socket == kNoSocket) continue;
    fds.push_back({sock(entries[i].socket), static_cast<SHORT>(entries[i].write ? POLLWRNORM : POLLRDNORM), 0});
    index.push_back(i);
  }
  const INT ms = static_cast<INT>(std::clamp<long long>(wait.count(), 0, INT_MAX));
  if (fds.empty()) {
    Sleep(static_cast<DWORD>(ms));
    return size_t{0};
  }
  const int ready = WSAPoll(fds.data(), static_cast<ULONG>(fds.size()), ms);
  if (ready == SOCKET_ERROR) {
    const int code = WSAGetLastError();
    if (code == WSAEINTR) return size_t{0};
    return failed("WSAPoll", code);
  }
  for (size_t k = 0; k < fds.size(); ++k) entries[index[k]].ready = fds[k].revents != 0;
  return static_cast<size_t>(ready);
}

Received receiveNow(Socket s, char* buffer, size_t size) {
  const int n = recv(sock(s), buffer, static_cast<int>(std::min<size_t>(size, INT_MAX)), 0);
  if (n > 0) return {Received::Data, static_cast<size_t>(n), {}};
  if (n == 0) return {Received::Closed, 0, {}};
  const int code = WSAGetLastError();
  if (code == WSAEWOULDBLOCK || code == WSAEINTR) return {Received::WouldBlock, 0, {}};
  return {Received::Failed, 0, windowsError("recv", static_cast<uint32_t>(code))};
}

Result<Waker> Waker::open() {
  if (const int rc = startWinsock(); rc != 0) return failed("WSAStartup", rc);
  // A datagram socket on loopback that sends to itself: WSAPoll watches sockets only.
  SOCKET s = WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) s = WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, 0);
  if (s == INVALID_SOCKET) return failed("socket", WSAGetLastError());
  Waker w;
  w.read_ = UniqueSocket(static_cast<Socket>(s));
  notInherited(s);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof addr;
  if (bind(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return failed("bind", WSAGetLastError());
  if (getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return failed("getsockname", WSAGetLastError());
  if (connect(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return failed("connect", WSAGetLastError());
  u_long nonBlocking = 1;
  if (ioctlsocket(s, FIONBIO, &nonBlocking) != 0) return failed("ioctlsocket", WSAGetLastError());
  return w;
}

void Waker::wake() {
  const char one = 1;
  // A full queue already wakes the reader: a failed send loses nothing.
  (void)send(sock(read_.get()), &one, 1, 0);
}

void Waker::clear() {
  char scratch[64];
  while (recv(sock(read_.get()), scratch, sizeof scratch, 0) > 0) {
  }
}

// Sockets have no per-process soft limit, and the heap gives large blocks back to the system
// when they are freed.
size_t prepareProcess() { return SIZE_MAX; }

void prepareConnection(Socket s) {
  notInherited(sock(s));
  // A connection inherits the listener's non-blocking mode and keeps it: its reads and writes
  // wait with WSAPoll, each for a bounded time.
  const BOOL on = TRUE;
  setsockopt(sock(s), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
}

Result<size_t> sendNow(Socket s, std::string_view first, std::string_view second, bool) {
  WSABUF bufs[2];
  DWORD count = 0;
  for (std::string_view part : {first, second}) {
    if (part.empty()) continue;
    bufs[count].buf = const_cast<char*>(part.data());
    bufs[count].len = static_cast<ULONG>(std::min<size_t>(part.size(), 1u << 30));
    ++count;
  }
  if (count == 0) return size_t{0};
  for (;;) {
    DWORD sent = 0;
    if (WSASend(sock(s), bufs, count, &sent, 0, nullptr, nullptr) == 0) return static_cast<size_t>(sent);
    const int code = WSAGetLastError();
    if (code == WSAEINTR) continue;
    if (code == WSAEWOULDBLOCK) return size_t{0};
    return failed("WSASend", code);
  }
}

Result<size_t> sendFileNow(Socket, int, uint64_t, size_t) { return failed("sendfile", WSAEOPNOTSUPP); }

void shutdownWrite(Socket s) { shutdown(sock(s), SD_SEND); }

}  // namespace mirel::net
