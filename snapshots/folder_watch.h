// Waiting for a change in the snapshot folder: inotify natively, ReadDirectoryChangesW on
// Windows. A change only wakes the waiter, who then looks for itself (the files' times are two
// stats away); what changed is not reported.
#pragma once

#include <chrono>
#include <memory>
#include <string>

namespace mirel {

// Waits until an entry of one folder changes (written, created, renamed, removed, its times or
// attributes set), until wake() is called from another thread, or until a time has passed,
// whichever comes first. Watches nothing until watch() succeeds; without a watch a wait ends
// only by wake() or by its time, so the caller looks at the folder on a timer of its own.
// One thread waits; wake() may be called from any thread.
class FolderWatch {
 public:
  enum class Outcome { Changed, Woken, TimedOut };

  FolderWatch();
  ~FolderWatch();
  FolderWatch(const FolderWatch&) = delete;
  FolderWatch& operator=(const FolderWatch&) = delete;

  // Watches `folder` (its own entries, not those of folders inside it) in place of the folder
  // watched so far. False, and nothing watched, when it cannot be watched: it does not exist or
  // is not a folder, or the system refuses (out of inotify watches; a file system that reports
  // no changes).
  bool watch(const std::string& folder);
  void unwatch();
  // False also once the watched folder itself has been removed or renamed, which ends its watch.
  bool watching() const;

  // Waits at most `timeout`. Changed: something in the folder changed, or its watch ended (see
  // watching()); every change that arrived before the return is taken, so a burst of writes
  // ends one wait. Woken: wake() was called since the last wait returned. An interrupted or
  // failed wait returns TimedOut early; where the system gave no way to be woken (no descriptor
  // or event was left), waits last at most 50 ms, so that wake() is never missed for long.
  Outcome wait(std::chrono::milliseconds timeout);
  void wake();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace mirel
