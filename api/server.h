// The loopback listener and the HTTP server.
#pragma once

#include <cstdint>
#include <functional>

#include "api/http.h"
#include "api/socket.h"
#include "winplat/result.h"

namespace mirel {

// A listening TCP socket; closed when destroyed. Move-only.
using Listener = net::UniqueSocket;

using Handler = std::function<void(Reply&, const Request&)>;

// Claims 127.0.0.1:<port> (port 0: an ephemeral port, for tests). Fails while any other live
// socket holds the address; a port held only by connections of an earlier run (TIME_WAIT) is
// claimed. Every failure gives the one fixed text
// "couldn't start on port <port> (is Mirel Helper already running?)" and the system's code.
Result<Listener> listen(unsigned short port = kPort);
// The port the listener is bound to (0 if it cannot be told).
unsigned short boundPort(const Listener& listener);

// Serves HTTP/1.0 and 1.1 on the listener until accepting fails for good; then returns that
// error. The calling thread accepts connections and reads their request heads, all at once and
// without a thread each; a complete head goes to one of at most kMaxServing serving threads
// (started as needed, leaving when idle), and waits without a thread when all are busy. At most
// kMaxConnections connections are held at once; past that, a new connection is taken only in
// place of the oldest one still reading its head, which is closed without a reply, so a flood of
// idle or slow connections cannot keep others out. On each connection: the request head must
// arrive within kReadHeaderTimeout of the accept (else the connection closes without a reply;
// the limits are in api/limits.h); "OPTIONS *" is answered
// here (200, empty body); a malformed head gets 400, an oversized one 431; any other request
// goes to `handler` with a Reply that sends no body for HEAD. The body of a request is never
// read, and every connection closes after its one reply, in a way that lets the client read the
// whole reply even when it is still sending (kDrainTimeout). A reply is given up when its writes
// make no progress for kSendStallTimeout (a client that stopped reading), and when it is not all
// written kReplyTimeout after it began (a client that reads a trickle).
// `onIdle`, when given, runs on the calling thread once the server has had no connection for a
// couple of seconds after serving: the handler's side may give back what it keeps for busy times.
[[nodiscard]] Error serve(Listener listener, Handler handler, std::function<void()> onIdle = {});

}  // namespace mirel
