#include "api/file_read.h"

#include <algorithm>
#include <cstring>
#include <system_error>

namespace mirel {
namespace {

// What one piece of a read found: the same bytes (true), a change (false), or a failed read.
using PieceOutcome = Result<bool>;

// Reads [begin, end) of the file into `buffer` + begin; the piece that ends the file asks one
// byte more, which must not be there.
PieceOutcome firstRead(const FileReads& reads, const OpenFile& file, char* buffer, size_t begin, size_t end,
                       bool last) {
  const size_t want = end - begin;
  const Result<size_t> n = reads.read(file, begin, buffer + begin, want + (last ? 1 : 0));
  if (!n) return std::unexpected(n.error());
  return *n == want;
}

// Whether the file still holds buffer[begin, end) there (and, for the last piece, nothing
// after it), read again a chunk at a time.
PieceOutcome readsTheSame(const FileReads& reads, const OpenFile& file, const char* buffer, size_t begin, size_t end,
                          bool last) {
  char chunk[ReadSlicer::kCompareChunk + 1];
  for (size_t at = begin;;) {
    const size_t want = std::min(ReadSlicer::kCompareChunk, end - at);
    const bool lastChunk = at + want == end;
    const bool askMore = last && lastChunk;
    const Result<size_t> n = reads.read(file, at, chunk, want + (askMore ? 1 : 0));
    if (!n) return std::unexpected(n.error());
    if (*n != want || std::memcmp(chunk, buffer + at, want) != 0) return false;
    if (lastChunk) return true;
    at += want;
  }
}

// A piece's work that threw (out of memory in a read): a failed read, never an exception on a
// helper thread.
template <class F>
PieceOutcome guarded(F&& f) {
  try {
    return f();
  } catch (...) {
    return std::unexpected(Error{});
  }
}

// The first failure among the outcomes, else the first change, else true.
PieceOutcome combined(const std::vector<PieceOutcome>& outcomes) {
  bool same = true;
  for (const PieceOutcome& o : outcomes) {
    if (!o) return o;
    same = same && *o;
  }
  return same;
}

}  // namespace

ReadSlicer::ReadSlicer(size_t helpers, size_t pieceBytes)
    : helpers_(helpers), pieceBytes_(std::max<size_t>(pieceBytes, 1)) {}

ReadSlicer::~ReadSlicer() {
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (std::thread& t : threads_) t.join();
}

ReadSlicer& ReadSlicer::shared() {
  // Never destroyed: its helpers may still wait when the process ends.
  static ReadSlicer* const slicer = new ReadSlicer(0, 256 * 1024);
  return *slicer;
}

size_t ReadSlicer::piecesFor(size_t size) const {
  if (helpers_ == 0) return 1;
  const size_t most = (size_t{1} << kCountBits) - 1;
  return std::clamp<size_t>((size + pieceBytes_ - 1) / pieceBytes_, 1, most);
}

Result<bool> ReadSlicer::readTwice(const FileReads& reads, const OpenFile& file, char* buffer, size_t size) {
  const size_t wanted = piecesFor(size);
  std::unique_lock busy(busy_, std::defer_lock);
  const bool helped = wanted > 1 && busy.try_lock();
  // Alone, the first read is one read of the whole file, as few calls as there can be.
  const size_t pieces = helped ? wanted : 1;
  const size_t step = helped ? pieceBytes_ : size;
  const auto begin = [&](size_t i) { return step * i; };
  const auto end = [&](size_t i) { return i + 1 == pieces ? size : step * (i + 1); };

  std::vector<PieceOutcome> outcomes(pieces, true);
  const Task first = [&](size_t i) {
    outcomes[i] = guarded([&] { return firstRead(reads, file, buffer, begin(i), end(i), i + 1 == pieces); });
  };
  forEachPiece(pieces, first, helped);
  // Every piece of the first read has ended here: only now does any second read begin.
  if (const PieceOutcome got = combined(outcomes); !got || !*got) return got;
  const Task second = [&](size_t i) {
    outcomes[i] = guarded([&] { return readsTheSame(reads, file, buffer, begin(i), end(i), i + 1 == pieces); });
  };
  forEachPiece(pieces, second, helped);
  return combined(outcomes);
}

std::optional<size_t> ReadSlicer::take(uint64_t seen) {
  constexpr uint64_t mask = (uint64_t{1} << kCountBits) - 1;
  uint64_t v = seen;
  for (;;) {
    const size_t count = static_cast<size_t>((v >> kCountBits) & mask);
    const size_t index = static_cast<size_t>(v & mask);
    if (v >> (2 * kCountBits) != seen >> (2 * kCountBits) || index >= count) return std::nullopt;
    if (next_.compare_exchange_weak(v, v + 1, std::memory_order_acq_rel, std::memory_order_acquire)) return index;
  }
}

void ReadSlicer::forEachPiece(size_t n, const Task& task, bool helped) {
  if (helped) {
    const std::lock_guard lock(mutex_);
    helped = !threads_.empty() || startHelpers();
  }
  if (!helped || n < 2) {
    for (size_t i = 0; i < n; ++i) task(i);
    return;
  }
  round_ = (round_ + 1) & ((uint64_t{1} << kRoundBits) - 1);
  ended_.store(0, std::memory_order_relaxed);
  task_.store(&task, std::memory_order_relaxed);
  const uint64_t start = round_ << (2 * kCountBits) | uint64_t{n} << kCountBits;
  next_.store(start, std::memory_order_release);
  {
    // Taken so that a helper about to sleep either sees the round or gets the wakeup.
    const std::lock_guard lock(mutex_);
  }
  wake_.notify_all();
  // The caller takes pieces too; then it waits for those the helpers took, each a short read:
  // a few turns given away, then a sleep (a helper may have lost its core).
  while (const std::optional<size_t> i = take(next_.load(std::memory_order_acquire))) {
    task(*i);
    ended_.fetch_add(1, std::memory_order_acq_rel);
  }
  for (int turn = 0; turn < 64 && ended_.load(std::memory_order_acquire) != n; ++turn) std::this_thread::yield();
  std::unique_lock lock(mutex_);
  done_.wait(lock, [&] { return ended_.load(std::memory_order_acquire) == n; });
}

bool ReadSlicer::startHelpers() {
  for (size_t i = 0; i < helpers_; ++i) {
    try {
      threads_.emplace_back([this] { helperMain(); });
    } catch (const std::system_error&) {
      break;  // fewer helpers: the pieces are shared among those there are
    }
  }
  return !threads_.empty();
}

void ReadSlicer::helperMain() {
  uint64_t doneRound = 0;  // the round number of the last round this helper has worked in
  const auto roundOf = [](uint64_t v) { return v >> (2 * kCountBits); };
  const auto newRound = [&] { return roundOf(next_.load(std::memory_order_acquire)) != doneRound; };
  for (;;) {
    // A helper sleeps between rounds. Watching for the next round a while instead (the second
    // read follows the first at once) made 4 MiB replies no faster and cost more CPU.
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return stopping_ || newRound(); });
      if (stopping_) return;
    }
    // Takes pieces while there are: of the round it woke for, or of one begun since (whose task
    // it then reads anew; the piece it holds keeps that round, and its task, from ending).
    for (;;) {
      const uint64_t seen = next_.load(std::memory_order_acquire);
      doneRound = roundOf(seen);
      const std::optional<size_t> i = take(seen);
      if (!i) break;
      (*task_.load(std::memory_order_acquire))(*i);
      const size_t count = static_cast<size_t>((seen >> kCountBits) & ((uint64_t{1} << kCountBits) - 1));
      if (ended_.fetch_add(1, std::memory_order_acq_rel) + 1 == count) {
        const std::lock_guard lock(mutex_);  // so that the caller either sees it or is woken
        done_.notify_all();
      }
    }
  }
}

}  // namespace mirel
