// The limits that keep clients from holding the server, in one value that serve() takes: how many
// connections it holds and serves at once, how long a connection may take to send its request
// head, how long a reply may take and stall, how long and how much is drained after a reply, and
// how much memory and time file replies may take. The defaults are the helper's own; tests give
// shorter ones. Comments, documentation and the code refer to these names. (The request head's
// own size limits belong to the parser: api/request_parser.h.)
#pragma once

#include <chrono>
#include <cstddef>

namespace mirel {

struct ServeLimits {
  using Duration = std::chrono::milliseconds;

  // Connections held at once: reading their request heads, waiting for a thread, being served,
  // with their replies parked (waiting for file room or a quiet file), having their replies
  // written, or closing. Past it, a new connection is taken in place of the
  // one that costs the most and is worth the least (the table in api/serve_loop.cpp), which is
  // closed without a reply: a flood of idle, slow, unread or lingering connections (a hostile
  // local program) cannot keep a page's requests out, and holds no more than this many sockets
  // and head buffers. It is lowered at start to fit the process's descriptor limit, less
  // `reservedDescriptors`.
  size_t maxConnections = 1024;
  // Descriptors left free beside the connections: the listener, snapshot files being read, the
  // process walk, the tray's and the logger's own.
  size_t reservedDescriptors = 64;
  // Connections served at once: each has a thread while its handler runs and its reply is
  // written. Complete requests past it wait, without a thread, for one to come free.
  int maxServing = 256;
  // Of those, how many may serve requests whose clients may still send after the head (a body,
  // a malformed head, a second request): what no page sends, but what makes a connection cost
  // more. The rest stay free for a page's requests, which go first. Few: a flood of such
  // requests is answered no faster for more threads, and each thread serving one takes processor
  // time (and under Wine, wineserver time) from the loop that must accept a page's connection.
  int maxServingSuspect = 4;
  // The request line and header block must be complete this long after the accept; a connection
  // that is too slow is closed without a reply.
  Duration readHeaderTimeout = std::chrono::seconds(5);
  // A reply write that makes no progress for this long ends the connection: a client that stops
  // reading (a frozen tab, a hostile page) holds its connection and its file buffer no longer
  // (it holds no thread meanwhile: the serving loop writes what the connection did not take at
  // once).
  Duration sendStallTimeout = std::chrono::seconds(10);
  // A reply must be written within this long, however the client paces its reading.
  Duration replyTimeout = std::chrono::seconds(30);
  // After a reply, bytes the client still sends (a body never read, a further request) are read
  // and dropped for at most this long and this much, so that closing does not reset the
  // connection before the client has read the reply.
  Duration drainTimeout = std::chrono::seconds(2);
  size_t maxDrainBytes = 8 * 1024 * 1024;
  // A serving thread with nothing to do leaves after this long; the server counts as idle (and
  // runs its idle hook) once it has had no connection for this long.
  Duration idleTimeout = std::chrono::seconds(2);
  // A reply head and a body up to this size together go out in one write from one buffer;
  // a larger body goes out straight from the caller's bytes, gathered with the head.
  size_t coalesceBytes = 4096;
  // The stack reserved for each serving thread. On Windows a reservation; MinGW's stack probes
  // commit only the pages a frame spans; the largest frame on these threads is the 64 KiB chunk
  // in which a file reply compares its second read (api/file_reply.cpp), a quarter of this (the
  // shell, which wants more room, runs on a thread of its own). Elsewhere only the pages a thread touches are resident,
  // and the size is large on purpose: glibc keeps the stacks of ended threads for reuse, up to
  // 40 MiB of them, each with its last-used pages resident, so after a burst of a thousand
  // connections small stacks would leave over a hundred of them, and megabytes, behind.
#ifdef _WIN32
  size_t stackBytes = 256 * 1024;
#else
  size_t stackBytes = 4 << 20;
#endif
  // Waits after accept fails for want of descriptors or memory, and after the wait for
  // connections itself fails: the first, doubled on each further failure up to the last.
  Duration firstBackoff = std::chrono::milliseconds(5);
  Duration maxBackoff = std::chrono::seconds(1);

  // The bound on the memory that file replies hold at once (their buffers, and those kept for
  // the next replies; api/file_budget.h). A file larger than it is refused before it is read.
  size_t fileReplyBytes = 48 << 20;
  // How long a file reply may wait, in all, for its turn at that memory and for the file to be
  // quiet, before it is answered 503 with Retry-After. It waits parked, without a thread and
  // without its file open.
  Duration fileRoomWait = std::chrono::seconds(5);
  // A reply at the head of the line for room waits this long, then asks the replies that have
  // been writing to their clients this long, holding their room, to give it up (their clients
  // are not reading).
  Duration fileRoomPatience = std::chrono::seconds(1);
  // How many file replies may wait in line for room at once (parked, without a thread); a file
  // reply past them is answered 503 at once. The line is first come, first served, so a deep one
  // would make a page's file request wait behind a flood of requests whose clients never read
  // their replies (each holding its room until it is given up), and answer it 503 in the end:
  // refused at once, the flood leaves the line short enough for a page's request to get its turn
  // in time. Well above what pages ask at once (64 concurrent 4 MiB requests all get 200).
  size_t fileRoomWaiters = 64;
  // How many times a file is read again when it changed while it was read.
  int readAttempts = 3;
  // A file last written less than this long ago is read only once it is older: natively a write
  // under way has already set the file's time, so a recent time may mean one still copying.
  Duration fileQuietTime = std::chrono::milliseconds(100);
  // How many freed file buffers are kept for the next replies.
  size_t keptBuffers = 8;
};

}  // namespace mirel
