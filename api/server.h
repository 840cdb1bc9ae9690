// The loopback listener and the HTTP server.
#pragma once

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

// Claims 127.0.0.1:<port>. Every failure gives the one fixed text
// "couldn't start on port <port> (is Mirel Helper already running?)".
Result<Listener> listen(unsigned short port = kPort);
// Serves HTTP on the listener, a thread per connection, until accepting fails for good; then
// returns that error.
Error serve(Listener listener, Handler handler);

}  // namespace mirel
