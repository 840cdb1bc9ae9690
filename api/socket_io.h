// The few socket operations the server needs, over BSD sockets (socket_posix.cpp)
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
// waits for connections with pollReadable, and acceptQueued takes what is already queued.
// On Linux a connection is also held back in the kernel until its first bytes arrive or
// `deferFor` has passed (the server gives its read-header limit).
Status prepareListener(Socket listener, std::chrono::seconds deferFor);

// What acceptQueued found.
struct Accepted {
  enum Kind {
    Connection,  // `socket` holds it
    NoneQueued,
    Retry,       // the connection was lost before it was accepted, or a signal interrupted: go on
    OutOfDescriptors,  // or memory, for now: free one or wait a little, then go on
    Failed,      // the listener is unusable: `error`
  };
  Kind kind = NoneQueued;
  UniqueSocket socket;
  Error error;
};
// Accepts a connection that is already queued on a prepared listener, without waiting. The
// accepted socket is non-blocking, like every connection of the server.
Accepted acceptQueued(Socket listener);
// With no descriptor left: refuses one queued connection at once (accepts and resets it), so
// that its client learns it was refused instead of waiting unanswered. Natively a descriptor
// held in reserve is given up for it; false where that cannot be done or nothing was queued.
bool refuseQueued(Socket listener);

// One socket of a wait: kNoSocket is skipped. `ready` is set when the socket can be read without
// waiting (bytes, the peer's close or an error; for a listener, a queued connection), or for an
// entry with `write`, when it can take bytes to send (or has failed).
struct PollEntry {
  Socket socket;
  bool ready;
  bool write = false;
};
// Waits up to `wait` until any of `entries` is ready. Gives how many are ready (0: none in time,
// or a signal interrupted the wait), or the system's error when the wait itself failed. (Under
// Wine a wait for room to send may miss it: whoever waits so tries its send again now and then.)
Result<size_t> pollReadable(std::span<PollEntry> entries, std::chrono::milliseconds wait);

// What receiveNow found.
struct Received {
  enum Kind {
    Data,        // `size` bytes
    WouldBlock,  // nothing has arrived yet
    Closed,      // the peer has closed its side
    Failed,      // `error`
  };
  Kind kind = WouldBlock;
  size_t size = 0;
  Error error;
};
// Reads up to `size` bytes that have already arrived, without waiting.
Received receiveNow(Socket s, char* buffer, size_t size);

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
// Gives how many descriptors the process may then hold (SIZE_MAX where sockets have no such
// limit, as on Windows).
size_t prepareProcess();

// Readies an accepted socket: no Nagle delay (a reply goes out in one write anyway), not
// inherited by child processes. It stays non-blocking: reads and writes wait with poll.
void prepareConnection(Socket s);

// Sends what the connection takes now of `first` then `second` (one gathered write where the
// system allows), without waiting. Gives how many bytes went (0: no room now), or the error when
// the peer is gone (never a signal). `more`: more bytes follow at once (natively MSG_MORE, so the
// head and a file range that follows it leave in full packets).
Result<size_t> sendNow(Socket s, std::string_view first, std::string_view second, bool more = false);
// Sends what the connection takes now of `length` bytes of the descriptor `fd` from `offset`
// (natively sendfile: the socket takes the file's pages without a copy), without waiting; the
// same results as sendNow. Never used on Windows, where it fails.
Result<size_t> sendFileNow(Socket s, int fd, uint64_t offset, size_t length);

// Sends FIN after what has been sent; reading stays possible.
void shutdownWrite(Socket s);

}  // namespace mirel::net
