// Status requests that arrive together share one probe, but only one that started after each of
// them arrived. A probe here is a stand-in that reads a flag ("the game runs") when it starts and
// then waits until the test lets it finish, so that the order of arrivals and runs is fixed.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "api/shared_probe.h"

namespace mirel {
namespace {

using namespace std::chrono_literals;

struct Answer {
  int run = 0;        // which run answered
  bool game = false;  // what that run saw when it started
};

// Runs that start in order and end when released; every wait is bounded and generous.
class HeldProbes {
 public:
  Answer run() {
    const bool seen = game_;
    std::unique_lock lock(mutex_);
    const int n = ++started_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return released_ >= n; });
    if (n == throwAt_) throw std::runtime_error("probe failed");
    return {n, seen};
  }
  bool waitStarted(int n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 20s, [&] { return started_ >= n; });
  }
  void release(int n) {
    const std::lock_guard lock(mutex_);
    released_ = n;
    changed_.notify_all();
  }
  int started() {
    const std::lock_guard lock(mutex_);
    return started_;
  }
  std::atomic<bool> game_{false};
  int throwAt_ = 0;

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int started_ = 0;
  int released_ = 0;
};

// One caller on a thread of its own; get() joins it and gives what it got.
class Caller {
 public:
  explicit Caller(SharedProbe<Answer>& shared)
      : thread_([this, &shared] {
          try {
            answer_ = shared.get();
          } catch (const std::runtime_error&) {
            threw_ = true;
          }
        }) {}
  ~Caller() {
    if (thread_.joinable()) thread_.join();
  }
  Answer get() {
    thread_.join();
    return answer_;
  }
  bool threw() {
    thread_.join();
    return threw_;
  }

 private:
  Answer answer_;
  bool threw_ = false;
  std::thread thread_;  // last: starts once the results above exist
};

bool waitWaiting(const SharedProbe<Answer>& shared, int n) {
  for (int i = 0; i < 2000 && shared.waiting() < n; ++i) std::this_thread::sleep_for(10ms);
  return shared.waiting() >= n;
}

TEST(SharedProbe, NeverAnswersWithARunThatStartedBeforeTheCallerArrived) {
  HeldProbes probes;
  SharedProbe<Answer> shared([&] { return probes.run(); });

  // Run 1 starts while the game is stopped and is held.
  Caller first(shared);
  ASSERT_TRUE(probes.waitStarted(1));
  // The game starts, then a request arrives while run 1 is still under way.
  probes.game_ = true;
  Caller second(shared);
  ASSERT_TRUE(waitWaiting(shared, 1));
  probes.release(1);
  const Answer a = first.get();
  EXPECT_EQ(a.run, 1);
  EXPECT_FALSE(a.game);

  // The request that arrived during run 1 gets a run of its own, which sees the game.
  ASSERT_TRUE(probes.waitStarted(2));
  probes.release(2);
  const Answer b = second.get();
  EXPECT_EQ(b.run, 2);
  EXPECT_TRUE(b.game);

  // Nothing is kept: a request alone starts a fresh run.
  probes.release(3);
  EXPECT_EQ(shared.get().run, 3);
}

TEST(SharedProbe, CallersThatArriveDuringARunShareTheNextOne) {
  HeldProbes probes;
  SharedProbe<Answer> shared([&] { return probes.run(); });
  Caller first(shared);
  ASSERT_TRUE(probes.waitStarted(1));
  std::vector<std::unique_ptr<Caller>> later;
  for (int i = 0; i < 5; ++i) later.push_back(std::make_unique<Caller>(shared));
  ASSERT_TRUE(waitWaiting(shared, 5));

  probes.release(2);  // lets run 1 and the one after it end
  EXPECT_EQ(first.get().run, 1);
  for (auto& c : later) EXPECT_EQ(c->get().run, 2);
  EXPECT_EQ(probes.started(), 2);
}

TEST(SharedProbe, AFailedRunFailsItsCallerAndTheWaitersStartAnother) {
  HeldProbes probes;
  probes.throwAt_ = 1;
  SharedProbe<Answer> shared([&] { return probes.run(); });
  Caller first(shared);
  ASSERT_TRUE(probes.waitStarted(1));
  Caller second(shared);
  ASSERT_TRUE(waitWaiting(shared, 1));
  probes.release(2);
  EXPECT_TRUE(first.threw());
  EXPECT_EQ(second.get().run, 2);
}

}  // namespace
}  // namespace mirel
