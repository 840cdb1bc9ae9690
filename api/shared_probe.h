// One fresh probe shared by the requests that wait for it together.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

namespace mirel {

// Runs `probe` for callers that want its answer, one run at a time, and hands the answer of one
// run to every caller that arrived before that run started. A caller never gets the answer of a
// run that had already started when it arrived: it waits for the next run (starting it itself
// when none is under way), so what it gets is never older than its own arrival. Nothing is kept
// for later callers beyond that: a caller that arrives when no run is under way starts one.
template <class T>
class SharedProbe {
 public:
  explicit SharedProbe(std::function<T()> probe) : probe_(std::move(probe)) {}
  SharedProbe(const SharedProbe&) = delete;
  SharedProbe& operator=(const SharedProbe&) = delete;

  // The answer of a run that started after this call began. A probe that throws passes the
  // exception to the caller that ran it; the callers that waited for that run start another.
  T get() {
    std::unique_lock lock(mutex_);
    // Runs are numbered as they start; the first one this caller may use is the next to start.
    const uint64_t wanted = started_ + 1;
    ++waiting_;
    for (;;) {
      if (done_ && doneRun_ >= wanted) {
        --waiting_;
        return *done_;
      }
      if (!running_) break;
      finished_.wait(lock);
    }
    --waiting_;
    running_ = true;
    const uint64_t run = ++started_;
    lock.unlock();
    std::optional<T> answer;
    std::exception_ptr failure;
    try {
      answer.emplace(probe_());
    } catch (...) {
      failure = std::current_exception();
    }
    lock.lock();
    running_ = false;
    if (answer) {
      done_ = *answer;
      doneRun_ = run;
    }
    lock.unlock();
    finished_.notify_all();
    if (failure) std::rethrow_exception(failure);
    return std::move(*answer);
  }

  // How many callers wait for a run now (for tests that must know a caller has arrived).
  int waiting() const {
    const std::lock_guard lock(mutex_);
    return waiting_;
  }

 private:
  const std::function<T()> probe_;
  mutable std::mutex mutex_;
  std::condition_variable finished_;
  bool running_ = false;
  uint64_t started_ = 0;   // runs started so far
  uint64_t doneRun_ = 0;   // the number of the run whose answer done_ holds
  std::optional<T> done_;  // the answer of the last run that ended, for those that waited for it
  int waiting_ = 0;
};

}  // namespace mirel
