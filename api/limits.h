// The limits that keep clients from holding the server: how many connections it holds and serves
// at once, how long a connection may take to send its request head, how long a reply may take
// and stall, and how long and how much is drained after a reply. Their one home: comments,
// documentation and the socket layer refer to these names. (The request head's own size limits
// belong to the parser: api/request_parser.h.)
#pragma once

#include <chrono>
#include <cstddef>

namespace mirel {

// Connections held at once: reading their request heads, waiting for a thread, or being
// served. Past it, a new connection is taken only in place of the oldest one still reading its
// head, which is closed without a reply: a flood of idle or slow connections (a hostile local
// program) cannot keep a page's requests out, and holds no more than this many sockets and
// head buffers.
inline constexpr size_t kMaxConnections = 1024;
// Connections served at once: each has a thread while its handler runs and its reply is written.
// Complete requests past it wait, without a thread, for one to come free.
inline constexpr int kMaxServing = 256;
// The request line and header block must be complete this long after the accept; a connection
// that is too slow is closed without a reply.
inline constexpr std::chrono::seconds kReadHeaderTimeout{5};
// A reply write that makes no progress for this long ends the connection: a client that stops
// reading (a frozen tab, a hostile page) holds its thread and its file buffer no longer.
inline constexpr std::chrono::seconds kSendStallTimeout{10};
// A reply must be written within this long, however the client paces its reading.
inline constexpr std::chrono::seconds kReplyTimeout{30};
// After a reply, bytes the client still sends (a body never read, a further request) are read
// and dropped for at most this long and this much, so that closing does not reset the
// connection before the client has read the reply.
inline constexpr std::chrono::seconds kDrainTimeout{2};
inline constexpr size_t kMaxDrainBytes = 8 * 1024 * 1024;

}  // namespace mirel
