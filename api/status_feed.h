// What the event stream sends: the status record as it is now.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "api/status_record.h"
#include "snapshots/folder_watch.h"
#include "winplat/platform.h"

namespace mirel {

// The source of the event stream's status records. The serving loop holds one while it serves
// streams; it never blocks on it for long, because it asks from the thread that also accepts.
class StatusFeed {
 public:
  virtual ~StatusFeed() = default;

  // The status record as the status endpoint would answer it now (its JSON text), with a number
  // that changes whenever the record does. Cheap when nothing has changed: the feed watches the
  // folder and the clock on its own and walks the processes at most every 2 s while watched.
  struct Snapshot {
    uint64_t serial = 0;
    std::string json;
  };
  virtual Snapshot current() = 0;

  // Whether any stream is open: the feed watches (and walks processes) only while one is.
  virtual void setWatched(bool watched) = 0;
};

// ---- The helper's feed ---------------------------------------------------------------------

// Where the feed reads the record's facts. systemFeedSources() gives the helper's own, the ones
// the status endpoint reads; tests give their own.
struct FeedSources {
  std::function<std::string()> folder;  // the folder to watch (snapshotDir)
  std::function<std::string()> path;    // the folder the record shows (displayDir)
  std::function<std::optional<FileTime>()> lastSaved;
  std::function<bool()> launcherInstalled;
  SharedWalk* walk = nullptr;  // the process walk, shared with status requests
  std::function<FileTime()> now;
  // How often the launcher's registration is read again, and the folder's times where it has no
  // watch (it does not exist yet, or the system cannot watch it).
  std::chrono::milliseconds launcherPeriod{5000};
  std::chrono::milliseconds pollPeriod{250};
};
FeedSources systemFeedSources();

// The feed of the event stream. While watched, a thread of its own keeps the record current and
// current() only hands out a copy of it. That thread:
//   - watches the snapshot folder (FolderWatch: inotify, ReadDirectoryChangesW) and reads the
//     roster files' times at each change, so that a save shows as "processing" as soon as its
//     first write lands; where the folder cannot be watched (it does not exist yet, or the
//     system refuses) it reads them every pollPeriod and tries to watch again each time;
//   - wakes at the moment the 15-second rule makes a save "ready" (a millisecond after it);
//   - walks the processes when the last walk is 2 s old (through the SharedWalk, which a
//     status request's walk of under 2 s ago also serves), so a game start or stop shows
//     within about 2 s;
//   - reads the launcher's registration every launcherPeriod;
//   - otherwise looks again at the latest 2 s after it last looked, whatever it watches, so
//     that a change that no watch reports (a folder renamed away under its watch, a file
//     system that reports nothing) still shows within 2 s.
// Nothing runs while it is not watched: no thread, no watch, no walk, and the shared walk keeps
// nothing. The record is the status endpoint's, byte for byte (statusRecordJSON); its serial
// grows by one each time the text changes.
class LiveStatusFeed final : public StatusFeed {
 public:
  explicit LiveStatusFeed(FeedSources sources);
  ~LiveStatusFeed() override;
  LiveStatusFeed(const LiveStatusFeed&) = delete;
  LiveStatusFeed& operator=(const LiveStatusFeed&) = delete;

  // The last record made: serial 0 and an empty text before the first setWatched(true); kept
  // as it was while not watched. Takes one short lock, never waits for the facts.
  Snapshot current() override;
  // true: makes the record afresh before it returns (one process walk, unless a status request
  // walked in the last 2 s; a few milliseconds), so that the first current() is up to date,
  // then starts the thread. false: stops the thread (at once, apart from a walk under way) and
  // the sharing of walks. Calls that change nothing do nothing. Call from one thread at a time.
  void setWatched(bool watched) override;

 private:
  using Clock = std::chrono::steady_clock;
  // What the thread knows between looks (the thread's alone while it runs).
  struct Looks {
    std::string folder;
    bool running = false;
    bool launcher = false;
    Clock::time_point walkDue{};
    Clock::time_point launcherDue{};
  };
  // Reads what is due, publishes the record when it changed, and gives the time to look next.
  Clock::time_point look();
  void run();

  const FeedSources sources_;
  FolderWatch watch_;
  Looks looks_;
  std::thread thread_;
  bool watched_ = false;
  // No thread could be started: current() looks when a look is due, one caller at a time.
  std::atomic<bool> threadless_{false};
  std::mutex threadlessMutex_;
  Clock::time_point threadlessDue_{};
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;  // guards snapshot_, held only to copy it
  Snapshot snapshot_;
};

// The helper's one feed, over systemFeedSources(). Never destroyed.
StatusFeed& systemStatusFeed();

}  // namespace mirel
