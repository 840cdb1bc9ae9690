// Verified copies of the snapshot files served: once a file reply has read one version of a file
// whole (both reads equal, the version the same before and after), its bytes are kept in a
// private file that nothing else writes, and a later reply that finds the file at that same
// version sends the copy with sendfile instead of reading the file twice again. Natively only
// (Linux); on Windows nothing is kept and every reply reads its file.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/http.h"
#include "winplat/platform.h"

namespace mirel {

// One kept copy, closed when the last holder lets go: the cache, or a reply still sending it.
// Where it is kept is chosen for what sendfile sends fastest:
// - An unnamed file (O_TMPFILE) in the helper's cache folder on a disk filesystem, written in one
//   write. Such a file's page cache is in large pages, which a socket takes as fast as nginx takes
//   the original's; a memory file's small pages go at the speed of a copy from a buffer. The file
//   has no name, so no other program can open it, and only a read-only descriptor of it is kept.
// - Otherwise (no cache folder, a folder on a memory filesystem, a disk that is full), a memory
//   file sealed against every write, growth and shrinking, and against unsealing.
class KeptCopy {
 public:
  // Writes `bytes` into a new unnamed file in `folder` (made when missing), or, when that cannot
  // be done or `folder` is empty, into a sealed memory file; null when neither can be made.
  static std::shared_ptr<const KeptCopy> make(std::string_view bytes, const std::string& folder = {});
  KeptCopy(const KeptCopy&) = delete;
  KeptCopy& operator=(const KeptCopy&) = delete;
  ~KeptCopy();

  int fd() const { return fd_; }
  size_t size() const { return size_; }
  bool sealed() const { return sealed_; }  // a memory file (else an unnamed file in the folder)
  FileRange range() const { return {fd_, 0, size_}; }

 private:
  KeptCopy(int fd, size_t size, bool sealed) : fd_(fd), size_(size), sealed_(sealed) {}
  int fd_;
  size_t size_;
  bool sealed_;
};

// Whether a filesystem (by its statfs magic number) stamps every write with a time fine enough
// that the next write after a quiet time always shows a new one. Copies are kept only of files on
// such filesystems: on FAT (2 s), network and FUSE filesystems a rewrite could keep the very
// same times, and a copy would be sent in place of the new bytes.
bool stampsFineTimes(long filesystemMagic);

// At most one copy per file name, keyed by the path it was read from (the folder in use) and its
// full version, and sent by one reply at a time: replies that send the same pages at once from
// several cores contend for the pages' references, and are slower than replies from buffers of
// their own (4 MiB at 8 connections: 0.96 of nginx, against 1.2 with the rule), so a reply that
// finds the copy being sent reads the file as it would without one.
// A copy is made the second time one version is verified, not the first: making one costs
// several times the two reads it saves (4 MiB: about 0.7 ms as an unnamed file, 1.5 ms as a
// memory file, against 0.2 to 0.35 ms for the check), and a version that is asked for once (the
// page fetching a file after each save) would pay it for nothing. Used from any serving thread.
// A copy is only ever of a version whose time was already a quiet time old by the clock: any
// later write sets a later time, and a change time besides. Only a wall clock set back could
// give a later write the very same times, so every copy goes once the wall clock has been set
// (moved against the monotonic clock by more than kClockSet).
class FileCopies {
 public:
  // `folder`: where unnamed copies are made (empty: memory files only).
  explicit FileCopies(std::string folder = defaultFolder()) : folder_(std::move(folder)) {}

  // Whether copies are kept here at all (false on Windows, or where memory files are refused).
  static bool supported();
  // The helper's cache folder: $XDG_CACHE_HOME/mirel-helper, else ~/.cache/mirel-helper (empty
  // when neither is an absolute path, and on Windows).
  static std::string defaultFolder();

  // The copy of `name` read from `path` at exactly `version`; null when there is none, or when
  // another reply is sending it. A copy of `name` from another path or of another version is
  // dropped.
  std::shared_ptr<const KeptCopy> find(std::string_view name, std::string_view path, const FileVersion& version);
  // Notes that `bytes` were verified as `version` of `path` for `name`: the second time in a row
  // for the same version, they are kept as its copy (replacing whatever was noted for `name`),
  // when `path` is on a filesystem with fine times.
  void noteVerified(std::string_view name, std::string_view path, const FileVersion& version,
                    std::string_view bytes);
  // Drops the copy of `name` (its file is gone or changed), or every copy (the server went idle).
  void drop(std::string_view name);
  void clear();

  // The bytes the copies hold (their pages are not in the process's resident set while unmapped).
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
    std::shared_ptr<const KeptCopy> copy;  // null: the version was verified once, not kept yet
  };
  std::vector<Entry>::iterator entryOf(std::string_view name);  // mutex_ held
  static bool onFineTimes(const std::string& path);
  const std::string folder_;
  std::mutex mutex_;
  std::vector<Entry> entries_;  // guarded by mutex_
  std::chrono::nanoseconds offset_{};  // guarded by mutex_: clockOffset() when the copies were kept
};

}  // namespace mirel
