#include "api/status_feed.h"

#include <algorithm>
#include <system_error>
#include <utility>

#include "snapshots/snapshots.h"
#include "winplat/diagnostics.h"

namespace mirel {
namespace {

using std::chrono::milliseconds;

// The longest the thread goes without looking: the walk's own period.
constexpr auto kLongestWait = SharedWalk::kMaxAge;

// now - then in nanoseconds; the times are file times of this century, so nothing overflows.
int64_t nanosBetween(FileTime then, FileTime now) {
  return (now.sec - then.sec) * 1'000'000'000 + (static_cast<int64_t>(now.nsec) - static_cast<int64_t>(then.nsec));
}

}  // namespace

FeedSources systemFeedSources() {
  return FeedSources{
      .folder = snapshotDir,
      .path = displayDir,
      .lastSaved = lastSaved,
      .launcherInstalled = [] { return gameSource().launcherInstalled(); },
      .walk = &sharedGameWalk(),
      .now = now,
  };
}

LiveStatusFeed::LiveStatusFeed(FeedSources sources) : sources_(std::move(sources)) {}

LiveStatusFeed::~LiveStatusFeed() { setWatched(false); }

StatusFeed::Snapshot LiveStatusFeed::current() {
  if (threadless_) {
    const std::lock_guard looking(threadlessMutex_);
    if (Clock::now() >= threadlessDue_) threadlessDue_ = look();
  }
  const std::lock_guard lock(mutex_);
  return snapshot_;
}

void LiveStatusFeed::setWatched(bool watched) {
  if (watched == watched_) return;
  watched_ = watched;
  if (!watched) {
    stopping_ = true;
    watch_.wake();
    if (thread_.joinable()) thread_.join();
    threadless_ = false;
    watch_.unwatch();
    sources_.walk->setSharing(false);
    return;
  }
  sources_.walk->setSharing(true);
  stopping_ = false;
  // Everything is due now: the first record is made from fresh facts.
  looks_ = Looks{};
  const Clock::time_point next = look();
  try {
    thread_ = std::thread([this, next] {
      Clock::time_point due = next;
      while (!stopping_) {
        const auto wait = std::chrono::ceil<milliseconds>(due - Clock::now());
        if (wait.count() > 0 && watch_.wait(wait) == FolderWatch::Outcome::Woken) continue;
        if (stopping_) break;
        due = look();
      }
    });
  } catch (const std::system_error& e) {
    // No thread to spare: current() looks instead, when a look is due.
    reportFailure("starting the status feed's thread failed", e.what());
    threadlessDue_ = next;
    threadless_ = true;
  }
}

// Runs on the feed's thread, or (before it starts, or without it) on the caller's. The lock is
// taken only to publish, so current() never waits for the facts.
LiveStatusFeed::Clock::time_point LiveStatusFeed::look() {
  Clock::time_point at = Clock::now();
  Looks& l = looks_;

  const std::string folder = sources_.folder();
  if (folder != l.folder || !watch_.watching()) {
    l.folder = folder;
    (void)watch_.watch(folder);  // where it fails, the folder is polled below
  }

  StatusFacts facts;
  facts.saved = sources_.lastSaved();
  // A watch on a folder that has since gone reports nothing more (Windows keeps it open); the
  // next look watches it again once it is back.
  if (!facts.saved && watch_.watching() && !fileModified(folder)) watch_.unwatch();
  if (at >= l.walkDue) {
    const SharedWalk::Answer walk = sources_.walk->get();
    l.running = walk.running;
    l.walkDue = walk.at + SharedWalk::kMaxAge;
    at = Clock::now();  // the walk takes its time
  }
  if (at >= l.launcherDue) {
    l.launcher = sources_.launcherInstalled();
    l.launcherDue = at + sources_.launcherPeriod;
  }
  facts.running = l.running;
  facts.launcher = l.launcher;

  const FileTime wallNow = sources_.now();
  std::string json = statusRecordJSON(facts, sources_.path(), wallNow);
  {
    const std::lock_guard lock(mutex_);
    if (json != snapshot_.json) {
      snapshot_.json = std::move(json);
      ++snapshot_.serial;
    }
  }

  Clock::time_point next = std::min({l.walkDue, l.launcherDue, at + kLongestWait});
  if (!watch_.watching()) next = std::min(next, at + sources_.pollPeriod);
  if (facts.saved) {
    // The moment the save turns "ready", by the same clock that judges it, and a millisecond
    // past it, so that the look that follows finds it ready.
    const int64_t untilReady = kSettleNanos - nanosBetween(*facts.saved, wallNow);
    if (untilReady >= 0 && untilReady < std::chrono::nanoseconds(kLongestWait).count()) {
      next = std::min(next, at + std::chrono::nanoseconds(untilReady) + milliseconds(1));
    }
  }
  return next;
}

StatusFeed& systemStatusFeed() {
  static auto* const feed = new LiveStatusFeed(systemFeedSources());
  return *feed;
}

}  // namespace mirel
