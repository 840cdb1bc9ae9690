// The two reads of a file reply's one-version check: the file read into the reply's buffer, then
// read again and compared with it; on the reply's own thread, or for a large file in pieces on a
// few helper threads at once when a ReadSlicer has them and they are free.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "api/file_reply.h"
#include "winplat/platform.h"
#include "winplat/result.h"

namespace mirel {

// Helper threads that take part in one reply's reads at a time. A reply that finds them busy
// reads alone on its own thread: under many replies at once every core already has one, and
// slicing would only add hand-offs. The threads start with the first sliced read, not before.
class ReadSlicer {
 public:
  // `helpers` threads besides the caller's; a read is split into pieces of `pieceBytes`, which
  // the caller and the helpers take as they come free (a helper that wakes late takes fewer). A
  // file of less than two pieces is read on the caller's thread alone.
  ReadSlicer(size_t helpers, size_t pieceBytes);
  ReadSlicer(const ReadSlicer&) = delete;
  ReadSlicer& operator=(const ReadSlicer&) = delete;
  ~ReadSlicer();

  // The one the file endpoint uses: without helpers, every reply reading on its own thread.
  // With 3 helpers on 15 cores the two reads of a 4 MiB file alone took 25 to 50 % less time,
  // but whole replies at 1 connection were no quicker (-3 to +8 % in runs taken in turns) and
  // cost 75 to 100 % more CPU (docs/benchmark.md). On Windows the reads of one synchronous
  // handle run one at a time besides.
  static ReadSlicer& shared();

  // Reads the first `size` bytes of `file` into `buffer` (room for `size` + 1 bytes), then, once
  // all of that read has ended, reads them again and compares them with the buffer. True when
  // both reads gave exactly `size` bytes, nothing after them, and the same bytes; false when the
  // file changed between or during the reads; an error when a read failed.
  // Each read is split into pieces read at once on the helpers (when they are free); the second
  // read of any piece begins only after every piece of the first read has ended, so a write that
  // ends anywhere before the second read begins shows.
  Result<bool> readTwice(const FileReads& reads, const OpenFile& file, char* buffer, size_t size);

  // How many pieces a read of `size` bytes is split into when the helpers are free.
  size_t piecesFor(size_t size) const;

  // How much of the second read is held at a time (on the reading thread's stack).
  static constexpr size_t kCompareChunk = 64 * 1024;

 private:
  using Task = std::function<void(size_t)>;
  // Runs task(i) for every i below n on the caller and the helpers, and returns once every one
  // has ended. `helped` false: on the caller alone.
  void forEachPiece(size_t n, const Task& task, bool helped);
  // Takes the next piece of the round in `seen` (a value of next_): its index, or none (no piece
  // left, or another round has begun).
  std::optional<size_t> take(uint64_t seen);
  bool startHelpers();  // mutex_ held
  void helperMain();

  const size_t helpers_;
  const size_t pieceBytes_;
  std::mutex busy_;  // held by the reply whose reads the helpers share

  // A round is one forEachPiece. next_ holds the round's number, its count of pieces and the
  // next piece to take (kRoundBits, kCountBits, kCountBits), so that a helper late from one
  // round never takes a piece of the next; task_ is set before the round is published in next_.
  static constexpr unsigned kCountBits = 22;
  static constexpr unsigned kRoundBits = 64 - 2 * kCountBits;
  std::atomic<uint64_t> next_{0};
  std::atomic<size_t> ended_{0};  // pieces of this round that have ended
  std::atomic<const Task*> task_{nullptr};
  uint64_t round_ = 0;  // the caller's (under busy_)

  std::mutex mutex_;
  std::condition_variable wake_;  // a round has begun
  std::condition_variable done_;  // the last piece of a round has ended
  std::vector<std::thread> threads_;  // guarded by mutex_
  bool stopping_ = false;             // guarded by mutex_
};

}  // namespace mirel
