// The loopback listener and the HTTP server.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "api/http.h"
#include "api/limits.h"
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

struct ServeHooks;
class StatusFeed;

// Asks a running serve() to end, from any thread; copies share one request. Once asked, serve()
// closes the listener and every connection still waiting (and those whose replies its loop was
// still writing to a slow client), lets the replies that serving threads are making finish (each
// within its limits), waits for its serving threads to leave, and returns success.
class StopRequest {
 public:
  StopRequest();
  void request() const;
  bool requested() const;

  struct State;

 private:
  friend Status serve(Listener, Handler, const ServeLimits&, ServeHooks);
  std::shared_ptr<State> state_;
};

struct ServeHooks {
  // When given, runs on the serving loop's thread once the server has had no connection for
  // `idleTimeout` after serving (when the server has also freed the file buffers it keeps): the
  // handler's side may give back what it keeps for busy times.
  std::function<void()> onIdle;
  StopRequest stop;
  // The records of the event stream (GET /v1/events), asked from the serving loop's thread; it
  // must outlive serve(). Null: no event stream (the endpoint answers 503).
  StatusFeed* statusFeed = nullptr;
};

// Serves HTTP/1.0 and 1.1 on the listener until `hooks.stop` is requested (then succeeds) or
// serving fails for good (then gives that error, with what the server was doing). The calling
// thread accepts connections and reads their request heads, all at once and without a thread
// each; a complete head goes to one of at most `maxServing` serving threads (started as needed,
// leaving when idle), and waits without a thread when all are busy. At most `maxConnections`
// connections are held at once; past that, a new connection is taken in place of one that costs
// the most and is worth the least, which is closed without a reply, so a flood of idle, slow or
// lingering connections cannot keep others out. On each connection: the request head must
// arrive within `readHeaderTimeout` of the accept (else the connection closes without a reply);
// "OPTIONS *" is answered here (200, empty body); a malformed head gets 400, an oversized one
// 431; any other request goes to `handler` with a Reply that sends no body for HEAD. The body of
// a request is never read, and every connection closes after its one reply, in a way that lets
// the client read the whole reply even when it is still sending (`drainTimeout`). A serving
// thread sends only what the connection takes at once; the rest of a reply is written by the
// calling thread's loop as the client takes it, without a thread (a file reply's buffer stays
// held until then). A reply is given up when its writes make no progress for `sendStallTimeout`
// (a client that stopped reading), when it is not all written `replyTimeout` after it began (a
// client that reads a trickle), and when its file buffer is wanted by a reply waiting for room
// (fileRoomPatience). A reply that its handler makes an event stream (Reply::startStream; only
// with `hooks.statusFeed`) is the one that does not end with its head and body: the loop writes
// the stream's events (the feed's record at once and whenever it changes, a comment every 15 s)
// until either side closes, for at most 8 streams at once (a new one closes the oldest), and
// closes a stream that takes nothing for `sendStallTimeout`. The limits are in api/limits.h; every request handed to `handler` carries them in
// its `context`, with the one file-buffer budget made from them (ServeContext, api/http.h), so
// the file endpoint keeps to the limits given here.
[[nodiscard]] Status serve(Listener listener, Handler handler, const ServeLimits& limits = {},
                           ServeHooks hooks = {});

}  // namespace mirel
