// The serving threads: they answer the requests whose heads the serving loop has read. Internal
// to the server (api/server.cpp, api/serve_loop.cpp).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "api/file_budget.h"
#include "api/file_copy.h"
#include "api/http.h"
#include "api/job_queue.h"
#include "api/limits.h"
#include "api/server.h"
#include "api/socket_io.h"

namespace mirel::serving {

// Raised, from any thread, when a reply is to be given up (its client stopped reading and what
// it holds is wanted): whoever writes the reply stops, and the loop is woken to see it.
class GiveUp {
 public:
  explicit GiveUp(net::Waker& loopWaker) : waker_(loopWaker) {}
  void raise() {
    wanted_.store(true);
    waker_.wake();
  }
  bool wanted() const { return wanted_.load(); }

 private:
  std::atomic<bool> wanted_{false};
  net::Waker& waker_;
};

// What a serving thread could not send of a reply without waiting: the serving loop writes it as
// the client takes it, without a thread.
struct Unsent {
  std::string copied;     // bytes copied from the reply, to go first
  std::string_view owned;  // then bytes that `owner` keeps alive
  FileRange file;          // or then a file range that `owner` keeps open (its length: what is left)
  BodyOwner owner;
  bool done() const { return copied.empty() && owned.empty() && file.length == 0; }
  net::Clock::time_point lastProgress;  // when bytes last went
  net::Clock::time_point deadline;      // when the whole reply must have gone
  std::shared_ptr<GiveUp> giveUp;
};

// A connection a serving thread gives back to the loop after its handler: to finish its reply
// (`unsent`), then, when its client may still send, to be drained; or, with its reply parked, to
// be kept until the reply is to go on (then submitted again).
struct Returned {
  net::UniqueSocket socket;
  bool maySendMore = false;
  std::unique_ptr<Unsent> unsent;  // null: the reply has gone whole
  bool stream = false;             // an event stream: the loop writes its events from here on
  std::unique_ptr<ParkedReply> parked;  // the reply waits, nothing of it sent yet
};

// Up to maxServing threads, started when a request finds none free, each leaving after
// idleTimeout without work (or at once when the server stops). Requests past the cap wait in the
// queue, without a thread. A thread sends a reply only as far as the connection takes it at
// once; a connection whose reply is not all sent, or whose client may still send, goes back to
// the serving loop (takeReturned), to be written and drained there without a thread; so does
// one whose handler parked its reply (Reply::park), which the loop submits again when it is to
// go on. Made with make():
// each thread holds a share of it until it leaves.
class ServingThreads : public std::enable_shared_from_this<ServingThreads> {
 public:
  // `feed`: the event stream's records (null: no event stream).
  static std::shared_ptr<ServingThreads> make(Handler handler, const ServeLimits& limits, net::Waker& loopWaker,
                                              StatusFeed* feed);
  ServingThreads(Handler handler, const ServeLimits& limits, net::Waker& loopWaker, StatusFeed* feed);

  const ServeLimits& limits() const { return limits_; }
  FileBudget& fileBudget() { return fileBudget_; }
  FileCopies& fileCopies() { return fileCopies_; }
  StatusFeed* statusFeed() const { return context_.statusFeed; }

  // Queues a request (or a parked reply to go on) for a thread, waking an idle one, or starting
  // one when none is idle and the cap allows. With no thread at all to serve it, the connection
  // is closed.
  void submit(Job job);

  // Connections handed over and not yet closed or given back (queued, being served, closing).
  size_t held() const { return held_.load(); }
  // The connections given back after their replies, for the loop to drain; from then on the
  // loop holds them.
  std::vector<Returned> takeReturned();

  // Whether a queued request of that kind (whose client may still send, or plain) is waiting.
  bool anyQueued(bool suspect);
  // Closes the oldest queued request of that kind unanswered. False when there was none.
  bool evictQueued(bool suspect);

  // Ends the threads: those waiting leave at once, those serving after their reply; the requests
  // still queued are closed unanswered. Returns once every thread has left.
  void stop();

 private:
  static void threadMain(void* arg);
  void serveLoop();
  // The queued requests a thread may take now (mutex_ held).
  size_t takeable() const;

  const Handler handler_;
  const ServeLimits limits_;
  // The memory file replies share, and what every request is handed: the limits serve() was
  // given. Here because the serving threads may use them until the last one leaves.
  FileBudget fileBudget_;
  FileCopies fileCopies_;  // the verified copies of files that replies send again
  const ServeContext context_;
  net::Waker& waker_;  // wakes the serving loop
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable left_;  // a thread has left
  JobQueue queue_;                         // guarded by mutex_
  std::vector<Returned> returned_;  // guarded by mutex_: for the loop to write and drain
  int threads_ = 0;                         // guarded by mutex_
  int idle_ = 0;                            // guarded by mutex_: threads waiting for work
  int suspectServing_ = 0;  // guarded by mutex_: threads serving a request whose client may send more
  bool stopping_ = false;   // guarded by mutex_
  std::atomic<size_t> held_{0};
};

}  // namespace mirel::serving
