// Verified copies of the snapshot files served: once a file reply has read one version of a file
// whole (both reads equal, the version the same before and after), its bytes are kept in a
// private, sealed memory file, and a later reply that finds the file at that same version sends
// the copy instead of reading the file twice again. Natively only (Linux: memfd_create); on
// Windows nothing is kept and every reply reads its file.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "api/http.h"
#include "winplat/platform.h"

namespace mirel {

// One kept copy: a memory file sealed against every write, growth and shrinking (and against
// unsealing), so nothing can change its pages while a socket sends them. Closed when the last
// holder lets go: the cache, or a reply still sending it.
class SealedCopy {
 public:
  // Writes `bytes` into a new memory file and seals it; null when the system cannot.
  static std::shared_ptr<const SealedCopy> make(std::string_view bytes);
  SealedCopy(const SealedCopy&) = delete;
  SealedCopy& operator=(const SealedCopy&) = delete;
  ~SealedCopy();

  int fd() const { return fd_; }
  size_t size() const { return size_; }
  FileRange range() const { return {fd_, 0, size_}; }

 private:
  SealedCopy(int fd, size_t size) : fd_(fd), size_(size) {}
  int fd_;
  size_t size_;
};

// At most one copy per file name, keyed by the path it was read from (the folder in use) and its
// full version. A copy is made the second time one version is verified, not the first: making
// one costs several times the two reads it saves (4 MiB: about 1.2 ms to fill a memory file and
// 0.4 ms to free it, against 0.2 to 0.35 ms for the check), and a version that is asked for once
// (the page fetching a file after each save) would pay it for nothing. Used from any serving
// thread.
// A copy is only ever of a version whose time was already a quiet time old by the clock: any
// later write sets a later time, and a change time besides. Only a wall clock set back could
// give a later write the very same times, so every copy goes once the wall clock has been set
// (moved against the monotonic clock by more than kClockSet).
class FileCopies {
 public:
  // Whether copies are kept here at all (false on Windows, or where memory files are refused).
  static bool supported();

  // The copy of `name` read from `path` at exactly `version`; null when there is none. A copy of
  // `name` from another path or of another version is dropped.
  std::shared_ptr<const SealedCopy> find(std::string_view name, std::string_view path, const FileVersion& version);
  // Notes that `bytes` were verified as `version` of `path` for `name`: the second time in a row
  // for the same version, they are kept as its copy (replacing whatever was noted for `name`).
  void noteVerified(std::string_view name, std::string_view path, const FileVersion& version,
                    std::string_view bytes);
  // Drops the copy of `name` (its file is gone or changed), or every copy (the server went idle).
  void drop(std::string_view name);
  void clear();

  // The bytes the copies hold (memory files are not in the process's resident set while unmapped).
  size_t heldBytes();

  static constexpr std::chrono::milliseconds kClockSet{10};

 private:
  // The wall clock less the monotonic one: unchanged while the clock runs (adjustments that slew
  // it slew both), moved when the wall clock is set.
  static std::chrono::nanoseconds clockOffset();
  void dropAllIfClockSet();  // mutex_ held

  struct Entry {
    std::string name;
    std::string path;
    FileVersion version;
    std::shared_ptr<const SealedCopy> copy;  // null: the version was verified once, not kept yet
  };
  std::vector<Entry>::iterator entryOf(std::string_view name);  // mutex_ held
  std::mutex mutex_;
  std::vector<Entry> entries_;  // guarded by mutex_
  std::chrono::nanoseconds offset_{};  // guarded by mutex_: clockOffset() when the copies were kept
};

}  // namespace mirel
