// The few socket and thread operations the server needs, over BSD sockets (socket_posix.cpp)
// or Winsock (socket_win.cpp). Internal to the API module.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "api/socket.h"
#include "winplat/result.h"

namespace mirel::net {

using Clock = std::chrono::steady_clock;

// A listening TCP socket on 127.0.0.1:port (0: an ephemeral port) that no other live socket
// can share, not inherited by child processes. The error carries the system's code.
Result<UniqueSocket> openLoopbackListener(unsigned short port);
// The port a socket is bound to, or 0.
unsigned short localPort(Socket s);

// Makes a listener non-blocking, so that accepting never waits in accept itself: the server
// waits for connections with pollReadable, and acceptQueued takes what is already queued. False
// when the system refused.
// On Linux a connection is also held back in the kernel until its first bytes arrive or
// `deferFor` has passed (the server gives its read-header limit).
bool prepareListener(Socket listener, std::chrono::seconds deferFor);

enum class AcceptOutcome {
  Accepted,
  TimedOut,  // none is queued
  Retry,    // the connection was lost before it was accepted, or was refused for want of
            // descriptors, or a signal interrupted: go on
  Backoff,  // out of descriptors or memory for now: wait a little, then go on
  Fatal,    // the listener is unusable; `error` holds the system's code
};

// Accepts a connection that is already queued on a prepared listener, without waiting. The
// accepted socket is non-blocking, like every connection of the server.
AcceptOutcome acceptQueued(Socket listener, Socket& accepted, uint32_t& error);

// One socket of a wait: kNoSocket is skipped. `ready` is set when the socket can be read without
// waiting (bytes, the peer's close or an error; for a listener, a queued connection).
struct PollEntry {
  Socket socket;
  bool ready;
};
// Waits up to `wait` until any of `entries` is ready. Gives the number ready (0: none in time),
// or -1 when interrupted.
int pollReadable(std::span<PollEntry> entries, std::chrono::milliseconds wait);

// receiveNow's result when nothing has arrived yet.
inline constexpr long kWouldBlock = -2;
// Reads up to `size` bytes that have already arrived, without waiting. Gives the count read, 0
// when the peer has closed its side, kWouldBlock when nothing is there yet, -1 on an error.
long receiveNow(Socket s, char* buffer, size_t size);

// Wakes a wait from another thread: its socket, watched by pollReadable, becomes readable on
// wake() and stays so until clear().
class Waker {
 public:
  static Result<Waker> open();
  Socket socket() const { return read_.get(); }
  void wake();
  void clear();

 private:
  UniqueSocket read_;
  UniqueSocket write_;  // kNoSocket where the read socket also sends (Windows: to itself)
};

// Readies the process for serving many connections at once: raises its soft limit on open
// descriptors to the hard limit, and has the memory allocator give large blocks back to the
// system as soon as they are freed (glibc otherwise learns to keep them after the first few).
void prepareProcess();

// Readies an accepted socket: no Nagle delay (a reply goes out in one write anyway), not
// inherited by child processes. It stays non-blocking: reads and writes wait with poll.
void prepareConnection(Socket s);

// Waits until bytes arrive or `deadline` passes, then reads up to `size` bytes. Gives the count
// read, 0 when the peer has closed its side, -1 on an error or when the deadline has passed.
long receiveBefore(Socket s, char* buffer, size_t size, Clock::time_point deadline);

// Sends `first` then `second` in one gathered write where the system allows, looping over
// partial writes; waits until all is sent. False when the peer is gone (never a signal), when
// the peer stops taking bytes (`stall` passes without any byte going out) and when `deadline`
// passes before all is sent, however steadily the peer takes bytes.
bool sendAll(Socket s, std::string_view first, std::string_view second, std::chrono::milliseconds stall,
             Clock::time_point deadline);

// Sends FIN after what has been sent; reading stays possible.
void shutdownWrite(Socket s);

// Starts a detached thread that runs fn(arg) on a stack of `stackBytes`. False when no thread
// could be started (then fn never runs).
bool startThread(void (*fn)(void*), void* arg, size_t stackBytes);

// Gives back the allocator's free memory: for a server that has gone idle after a burst of
// connections, whose threads spread their allocations over many allocator arenas.
void releaseIdleMemory();

}  // namespace mirel::net
