#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <process.h>

#include <algorithm>
#include <climits>
#include <new>

#include "api/socket_io.h"

namespace mirel::net {
namespace {

SOCKET sock(Socket s) { return static_cast<SOCKET>(s); }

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

struct ThreadStart {
  void (*fn)(void*);
  void* arg;
};

unsigned __stdcall threadMain(void* p) {
  const ThreadStart start = *static_cast<ThreadStart*>(p);
  delete static_cast<ThreadStart*>(p);
  start.fn(start.arg);
  return 0;
}

}  // namespace

void closeSocket(Socket s) noexcept {
  if (s != kNoSocket) ::closesocket(sock(s));
}

Result<Socket> openLoopbackListener(unsigned short port) {
  if (const int rc = startWinsock(); rc != 0) return fail(static_cast<uint32_t>(rc), "WSAStartup");
  // A listening socket inherited by a program the helper starts would keep the port claimed
  // after the helper ends.
  SOCKET s = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                        WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) {
    s = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED);
    if (s == INVALID_SOCKET) return fail(static_cast<uint32_t>(WSAGetLastError()), "socket");
  }
  UniqueSocket owner(static_cast<Socket>(s));
  notInherited(s);
  // Without options Windows already binds past connections left in TIME_WAIT, but it lets a
  // later socket that sets SO_REUSEADDR take over a live port. SO_EXCLUSIVEADDRUSE refuses
  // that, so no other program can share the port while the helper holds it.
  const BOOL on = TRUE;
  if (setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on) != 0) {
    return fail(static_cast<uint32_t>(WSAGetLastError()), "setsockopt");
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    return fail(static_cast<uint32_t>(WSAGetLastError()), "bind");
  }
  if (::listen(s, SOMAXCONN) != 0) return fail(static_cast<uint32_t>(WSAGetLastError()), "listen");
  return owner.release();
}

unsigned short localPort(Socket s) {
  sockaddr_in addr{};
  int len = sizeof addr;
  if (getsockname(sock(s), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  return ntohs(addr.sin_port);
}

bool prepareListener(Socket listener) {
  u_long nonBlocking = 1;
  return ioctlsocket(sock(listener), FIONBIO, &nonBlocking) == 0;
}

AcceptOutcome acceptQueued(Socket listener, Socket& accepted, uint32_t& error) {
  const SOCKET c = accept(sock(listener), nullptr, nullptr);
  if (c != INVALID_SOCKET) {
    accepted = static_cast<Socket>(c);
    return AcceptOutcome::Accepted;
  }
  const int code = WSAGetLastError();
  error = static_cast<uint32_t>(code);
  switch (code) {
    case WSAEWOULDBLOCK:
      return AcceptOutcome::TimedOut;
    case WSAEINTR:
    case WSAEINPROGRESS:
    case WSAECONNRESET:  // the client gave up before the connection was accepted
      return AcceptOutcome::Retry;
    case WSAEMFILE:
    case WSAENOBUFS:
      return AcceptOutcome::Backoff;
    default:
      return AcceptOutcome::Fatal;
  }
}

// Winsock has no exclusive wake-up: every thread that waits on the listener wakes for a
// connection, and those that lose the race for it wait again.
AcceptWaiter::AcceptWaiter(Socket listener) : listener_(listener) {}
AcceptWaiter::~AcceptWaiter() = default;

AcceptOutcome AcceptWaiter::accept(std::chrono::milliseconds wait, Socket& accepted, uint32_t& error) {
  WSAPOLLFD p{sock(listener_), POLLRDNORM, 0};
  const int ready = WSAPoll(&p, 1, static_cast<INT>(std::clamp<long long>(wait.count(), 0, INT_MAX)));
  if (ready == 0) return AcceptOutcome::TimedOut;
  if (ready == SOCKET_ERROR) {
    const int code = WSAGetLastError();
    error = static_cast<uint32_t>(code);
    return code == WSAEINTR ? AcceptOutcome::Retry : AcceptOutcome::Fatal;
  }
  const AcceptOutcome outcome = acceptQueued(listener_, accepted, error);
  return outcome == AcceptOutcome::TimedOut ? AcceptOutcome::Retry : outcome;
}

// Sockets have no per-process soft limit, and the heap gives large blocks back to the system
// when they are freed.
void prepareProcess() {}
void releaseIdleMemory() {}

void prepareConnection(Socket s) {
  notInherited(sock(s));
  // A connection inherits the listener's non-blocking mode; its reads wait with WSAPoll and its
  // writes must block.
  u_long blocking = 0;
  ioctlsocket(sock(s), FIONBIO, &blocking);
  const BOOL on = TRUE;
  setsockopt(sock(s), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
}

long receiveBefore(Socket s, char* buffer, size_t size, Clock::time_point deadline) {
  for (;;) {
    const auto now = Clock::now();
    if (now >= deadline) return -1;
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    WSAPOLLFD p{sock(s), POLLRDNORM, 0};
    const int ready = WSAPoll(&p, 1, static_cast<INT>(std::min<long long>(wait, INT_MAX)));
    if (ready == SOCKET_ERROR && WSAGetLastError() != WSAEINTR) return -1;
    if (ready <= 0) continue;  // interrupted, or woke a hair early: the deadline check decides
    const int n = recv(sock(s), buffer, static_cast<int>(std::min<size_t>(size, INT_MAX)), 0);
    if (n >= 0) return n;
    const int code = WSAGetLastError();
    if (code != WSAEINTR && code != WSAEWOULDBLOCK) return -1;
  }
}

bool sendAll(Socket s, std::string_view first, std::string_view second, std::chrono::milliseconds stall) {
  // Connections block on send; a send that waits this long fails (WSAETIMEDOUT), and the
  // connection is given up.
  const DWORD stallMs = static_cast<DWORD>(std::clamp<long long>(stall.count(), 1, MAXDWORD));
  setsockopt(sock(s), SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&stallMs), sizeof stallMs);
  std::string_view parts[2] = {first, second};
  size_t index = 0;
  while (index < 2) {
    if (parts[index].empty()) {
      ++index;
      continue;
    }
    WSABUF bufs[2];
    DWORD count = 0;
    for (size_t k = index; k < 2; ++k) {
      if (parts[k].empty()) continue;
      bufs[count].buf = const_cast<char*>(parts[k].data());
      bufs[count].len = static_cast<ULONG>(std::min<size_t>(parts[k].size(), 1u << 30));
      ++count;
    }
    DWORD sent = 0;
    if (WSASend(sock(s), bufs, count, &sent, 0, nullptr, nullptr) != 0) {
      if (WSAGetLastError() == WSAEINTR) continue;
      return false;
    }
    size_t left = sent;
    while (index < 2 && left > 0) {
      const size_t take = std::min(left, parts[index].size());
      parts[index].remove_prefix(take);
      left -= take;
      if (parts[index].empty()) ++index;
    }
  }
  return true;
}

void shutdownWrite(Socket s) { shutdown(sock(s), SD_SEND); }

bool startThread(void (*fn)(void*), void* arg, size_t stackBytes) {
  auto* start = new (std::nothrow) ThreadStart{fn, arg};
  if (start == nullptr) return false;
  // The size is a reservation: pages are committed only as the stack grows into them.
  const uintptr_t thread = _beginthreadex(nullptr, static_cast<unsigned>(stackBytes), threadMain, start,
                                          STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (thread == 0) {
    delete start;
    return false;
  }
  CloseHandle(reinterpret_cast<HANDLE>(thread));
  return true;
}

}  // namespace mirel::net
