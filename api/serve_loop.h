// The serving loop, on the thread that called serve(): it accepts connections, reads their
// request heads, keeps those whose replies are parked, and drains those that have had their
// replies, all in one wait and without a thread each; complete heads, and parked replies that
// are to go on, go to the serving threads (api/serving_threads.h). Internal to the
// server (api/server.cpp).
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>

#include "api/server.h"
#include "api/serving_threads.h"
#include "api/socket_io.h"

namespace mirel {

struct StopRequest::State {
  std::mutex mutex;
  bool requested = false;       // guarded by mutex
  net::Waker* waker = nullptr;  // guarded by mutex: the running server's, while it runs
};

namespace serving {

// Runs the loop over `listener` until `stop` is requested (then succeeds) or accepting fails for
// good. Holds at most `cap` connections at once (with those the serving threads hold).
Status runServeLoop(const Listener& listener, const std::shared_ptr<ServingThreads>& threads, size_t cap,
                    const std::function<void()>& onIdle, StopRequest::State& stop, net::Waker& waker);

}  // namespace serving
}  // namespace mirel
