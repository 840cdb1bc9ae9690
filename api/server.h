// The loopback listener and the HTTP server.
#pragma once

#include <cstdint>
#include <functional>

#include "api/http.h"
#include "winplat/result.h"

namespace mirel {

// A listening TCP socket; closed when destroyed. Move-only.
class Listener {
 public:
  Listener() = default;
  explicit Listener(intptr_t fd) noexcept : fd_(fd) {}
  Listener(Listener&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Listener& operator=(Listener&& o) noexcept;
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  ~Listener();
  intptr_t fd() const noexcept { return fd_; }

 private:
  intptr_t fd_ = -1;  // SOCKET on Windows
};

using Handler = std::function<void(Reply&, const Request&)>;

// Claims 127.0.0.1:<port> (port 0: an ephemeral port, for tests). Fails while any other live
// socket holds the address; a port held only by connections of an earlier run (TIME_WAIT) is
// claimed. Every failure gives the one fixed text
// "couldn't start on port <port> (is Mirel Helper already running?)" and the system's code.
Result<Listener> listen(unsigned short port = kPort);
// The port the listener is bound to (0 if it cannot be told).
unsigned short boundPort(const Listener& listener);

// Serves HTTP/1.0 and 1.1 on the listener, one thread per connection, until accepting fails
// for good; then returns that error. A thread goes on to the next connection once it is done
// with one, and idle threads beyond a set number end. On each connection: the request head must
// arrive within 5 seconds of the first read (else the connection closes without a reply);
// "OPTIONS *" is answered here (200, empty body); a malformed head gets 400, an oversized one
// 431; any other request goes to `handler` with a Reply that sends no body for HEAD. The body of
// a request is never read, and every connection closes after its one reply, in a way that lets
// the client read the whole reply even when it is still sending; a reply whose writes make no
// progress for 10 seconds (a client that stopped reading) is given up.
// `onIdle`, when given, runs on the serving thread once the server has had no connection for a
// couple of seconds after serving: the handler's side may give back what it keeps for busy times.
Error serve(Listener listener, Handler handler, std::function<void()> onIdle = {});

}  // namespace mirel
