// The few socket and thread operations the server needs, over BSD sockets (socket_posix.cpp)
// or Winsock (socket_win.cpp). Internal to the API module.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>

#include "winplat/result.h"

namespace mirel::net {

// A socket descriptor (a SOCKET on Windows); -1 is none.
using Socket = intptr_t;
inline constexpr Socket kNoSocket = -1;

using Clock = std::chrono::steady_clock;

void closeSocket(Socket s) noexcept;

// A connected socket, closed when destroyed. Move-only.
class UniqueSocket {
 public:
  UniqueSocket() = default;
  explicit UniqueSocket(Socket s) noexcept : s_(s) {}
  UniqueSocket(UniqueSocket&& o) noexcept : s_(o.release()) {}
  UniqueSocket& operator=(UniqueSocket&& o) noexcept {
    reset(o.release());
    return *this;
  }
  UniqueSocket(const UniqueSocket&) = delete;
  UniqueSocket& operator=(const UniqueSocket&) = delete;
  ~UniqueSocket() { reset(); }
  Socket get() const noexcept { return s_; }
  Socket release() noexcept { return std::exchange(s_, kNoSocket); }
  void reset(Socket s = kNoSocket) noexcept {
    if (s_ != kNoSocket) closeSocket(s_);
    s_ = s;
  }

 private:
  Socket s_ = kNoSocket;
};

// A listening TCP socket on 127.0.0.1:port (0: an ephemeral port) that no other live socket
// can share, not inherited by child processes. The error carries the system's code.
Result<Socket> openLoopbackListener(unsigned short port);
// The port a socket is bound to, or 0.
unsigned short localPort(Socket s);

// Makes a listener non-blocking, so that accepting never waits in accept itself: threads wait
// for connections with an AcceptWaiter, and acceptQueued takes what is already queued. False
// when the system refused.
bool prepareListener(Socket listener);

enum class AcceptOutcome {
  Accepted,
  TimedOut,  // no connection came in time (AcceptWaiter), or none is queued (acceptQueued)
  Retry,    // the connection was lost before it was accepted, or a signal interrupted: go on
  Backoff,  // out of descriptors or memory for now: wait a little, then go on
  Fatal,    // the listener is unusable; `error` holds the system's code
};

// Accepts a connection that is already queued on a prepared listener, without waiting.
AcceptOutcome acceptQueued(Socket listener, Socket& accepted, uint32_t& error);

// One thread's way of waiting for connections on a prepared listener. Several threads may wait
// on the same listener, each with a waiter of its own; a new connection wakes one of them, not
// all (on Linux an epoll instance registered with EPOLLEXCLUSIVE).
class AcceptWaiter {
 public:
  explicit AcceptWaiter(Socket listener);
  ~AcceptWaiter();
  AcceptWaiter(const AcceptWaiter&) = delete;
  AcceptWaiter& operator=(const AcceptWaiter&) = delete;
  // Waits up to `wait` for a connection, then accepts it. Another thread may take the connection
  // first: that gives Retry.
  AcceptOutcome accept(std::chrono::milliseconds wait, Socket& accepted, uint32_t& error);

 private:
  Socket listener_;
  intptr_t waitHandle_ = -1;  // the epoll descriptor; -1: waiting with poll (or WSAPoll)
};

// Readies the process for serving many connections at once: raises its soft limit on open
// descriptors to the hard limit, and has the memory allocator give large blocks back to the
// system as soon as they are freed (glibc otherwise learns to keep them after the first few).
void prepareProcess();

// Readies an accepted socket: no Nagle delay (a reply goes out in one write anyway), not
// inherited by child processes.
void prepareConnection(Socket s);

// Waits until bytes arrive or `deadline` passes, then reads up to `size` bytes. Gives the count
// read, 0 when the peer has closed its side, -1 on an error or when the deadline has passed.
long receiveBefore(Socket s, char* buffer, size_t size, Clock::time_point deadline);

// Sends `first` then `second` in one gathered write where the system allows, looping over
// partial writes; blocks until all is sent. False when the peer is gone (never a signal), and
// when the peer stops taking bytes: on Linux once `stall` passes without any byte going out,
// on Windows once a write has waited that long.
bool sendAll(Socket s, std::string_view first, std::string_view second, std::chrono::milliseconds stall);

// Sends FIN after what has been sent; reading stays possible.
void shutdownWrite(Socket s);

// Starts a detached thread that runs fn(arg) on a stack of `stackBytes`. False when no thread
// could be started (then fn never runs).
bool startThread(void (*fn)(void*), void* arg, size_t stackBytes);

// Gives back the allocator's free memory: for a server that has gone idle after a burst of
// connections, whose threads spread their allocations over many allocator arenas.
void releaseIdleMemory();

}  // namespace mirel::net
