#include "api/server.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "api/limits.h"
#include "api/serve_loop.h"
#include "api/serving_threads.h"
#include "api/socket_io.h"
#include "winplat/diagnostics.h"

// The server in three parts: this file (listening, starting and stopping), the serving loop
// (api/serve_loop.cpp: accepting, reading heads, draining, and who is closed at the cap) and the
// serving threads with their queue (api/serving_threads.cpp, api/job_queue.h).

namespace mirel {
namespace {

std::string startFailureText(unsigned short port) {
  return "couldn't start on port " + std::to_string(port) + " (is Mirel Helper already running?)";
}

// The connections held at once: the limit, within the descriptors the process may hold less
// those kept for everything else.
size_t connectionCap(const ServeLimits& limits, size_t descriptors) {
  size_t room = descriptors > 2 * limits.reservedDescriptors ? descriptors - limits.reservedDescriptors
                                                             : descriptors / 2;
  return std::max<size_t>(1, std::min(limits.maxConnections, room));
}

}  // namespace

StopRequest::StopRequest() : state_(std::make_shared<State>()) {}

void StopRequest::request() const {
  const std::lock_guard lock(state_->mutex);
  state_->requested = true;
  if (state_->waker != nullptr) state_->waker->wake();
}

bool StopRequest::requested() const {
  const std::lock_guard lock(state_->mutex);
  return state_->requested;
}

Result<Listener> listen(unsigned short port) {
  auto s = net::openLoopbackListener(port);
  if (!s) return fail(s.error().code, startFailureText(port));
  return std::move(*s);
}

unsigned short boundPort(const Listener& listener) { return net::localPort(listener.get()); }

Status serve(Listener listener, Handler handler, const ServeLimits& limits, ServeHooks hooks) {
  const size_t descriptors = net::prepareProcess();
  const auto deferFor = std::chrono::duration_cast<std::chrono::seconds>(limits.readHeaderTimeout);
  if (Status ready = net::prepareListener(listener.get(), deferFor); !ready) {
    return std::unexpected(withContext("couldn't prepare the listener", std::move(ready.error())));
  }
  auto waker = net::Waker::open();
  if (!waker) return std::unexpected(withContext("couldn't prepare the server", std::move(waker.error())));
  StopRequest::State& stop = *hooks.stop.state_;
  {
    const std::lock_guard lock(stop.mutex);
    stop.waker = &*waker;
    if (stop.requested) waker->wake();
  }
  const auto threads = serving::ServingThreads::make(std::move(handler), limits, *waker, hooks.statusFeed);
  const Status result =
      serving::runServeLoop(listener, threads, connectionCap(limits, descriptors), hooks.onIdle, stop, *waker);
  listener = Listener();
  threads->stop();
  {
    const std::lock_guard lock(stop.mutex);
    stop.waker = nullptr;
  }
  return result;
}

}  // namespace mirel
