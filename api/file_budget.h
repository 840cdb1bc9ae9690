// The memory that file replies may hold at once, handed out first come, first served.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace mirel {

// Buffers for file replies, bounded as a whole by `limit` bytes: those replies hold and those
// kept for the next replies (a fresh buffer for every request would cost a page fault for each of
// its pages, which for a large file is most of the reply's time; only the memory is reused, every
// request reads its file anew). A reply that finds no room waits in line: replies get room in the
// order they asked, so a stream of small requests cannot starve a large one, and a reply gives
// up when its deadline passes. No request may ask for more than `limit`: a larger file is refused
// before anything is read, so no buffer above the bound is ever made. Kept buffers go first to
// make room, and all of them are freed by releaseUnused (when the server goes idle).
//
// A holder that registers a way to give up (Lease::onWanted) is asked to, oldest first, when a
// reply at the head of the line has waited `patience` for room: a client that stopped reading
// then loses its connection instead of holding room that a page's request waits for.
class FileBudget {
 public:
  using Clock = std::chrono::steady_clock;

  // At most `maxWaiting` requests wait in line at once; one that would be past them is refused at
  // once (each waiting request holds a serving thread).
  FileBudget(size_t limit, size_t keptBuffers, Clock::duration patience, size_t maxWaiting = SIZE_MAX)
      : limit_(limit), keptBuffers_(keptBuffers), patience_(patience), maxWaiting_(maxWaiting) {}
  FileBudget(const FileBudget&) = delete;
  FileBudget& operator=(const FileBudget&) = delete;

  struct Buffer {
    std::unique_ptr<char[]> bytes;
    size_t capacity = 0;
  };

  // Room for one reply, given back when destroyed. Move-only.
  class Lease {
   public:
    Lease() = default;
    Lease(Lease&& o) noexcept;
    Lease& operator=(Lease&& o) noexcept;
    ~Lease();
    char* data() const { return buffer_.bytes.get(); }
    size_t capacity() const { return buffer_.capacity; }
    explicit operator bool() const { return budget_ != nullptr; }
    // Registers what to do when others wait for this lease's room (called on another thread,
    // under the budget's lock: it must be quick and must not call the budget). nullptr: nothing.
    // The holder is asked once it has held the room `patience` from this call on.
    void onWanted(void (*giveUp)(void*), void* context);

   private:
    friend class FileBudget;
    FileBudget* budget_ = nullptr;
    Buffer buffer_;
    uint64_t id_ = 0;
  };

  // A buffer of at least `size` bytes, once it is this request's turn and there is room; an
  // empty lease when `deadline` passes first, when `size` exceeds the limit, when the line is
  // full (maxWaiting wait already and there is no room at once), or when the memory cannot be
  // had.
  Lease acquire(size_t size, Clock::time_point deadline);
  // Room at once, or an empty lease: only when nobody waits in line and there is room.
  Lease tryAcquire(size_t size);

  // Frees the kept buffers.
  void releaseUnused();
  // What replies hold and what is kept, in bytes.
  size_t bytes() const;
  size_t limit() const { return limit_; }
  // How many requests wait in line now.
  size_t waiting() const;

 private:
  struct Holder {
    uint64_t id;
    Clock::time_point since{};  // when it registered a way to give up
    void (*giveUp)(void*) = nullptr;
    void* context = nullptr;
    bool asked = false;
  };

  bool grant(size_t size, uint64_t ticket, Lease& lease, std::vector<Buffer>& unused);
  Lease allocate(Lease lease);
  void give(Lease& lease) noexcept;
  void askHolders(Clock::time_point now);

  const size_t limit_;
  const size_t keptBuffers_;
  const Clock::duration patience_;
  const size_t maxWaiting_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  uint64_t nextTicket_ = 1;          // guarded by mutex_
  std::deque<uint64_t> line_;        // guarded by mutex_: tickets waiting, first come first
  std::vector<Holder> holders_;      // guarded by mutex_: oldest first
  size_t heldBytes_ = 0;             // guarded by mutex_
  size_t keptBytes_ = 0;             // guarded by mutex_
  std::vector<Buffer> kept_;         // guarded by mutex_
};

}  // namespace mirel
