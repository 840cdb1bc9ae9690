// The memory that file replies may hold at once, handed out first come, first served.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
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
// then loses its connection instead of holding room that a page's request waits for. With no
// thread waiting, whoever keeps the line (the serving loop) calls tick() when it says.
class FileBudget {
 public:
  using Clock = std::chrono::steady_clock;

  // At most `maxWaiting` requests wait in line at once; one that would be past them is refused at
  // once (see ServeLimits::fileRoomWaiters).
  FileBudget(size_t limit, size_t keptBuffers, Clock::duration patience, size_t maxWaiting = SIZE_MAX)
      : limit_(limit), keptBuffers_(keptBuffers), patience_(patience), maxWaiting_(maxWaiting) {}
  ~FileBudget();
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

  // A place in the line for `size` bytes, which waits without a thread: granted() once it is
  // this request's turn and there is room (then take() gives the room), given back when
  // cancelled or destroyed (with the room, when it was granted and not taken). Move-only.
  class Ticket {
   public:
    Ticket() = default;
    Ticket(Ticket&& o) noexcept : budget_(std::exchange(o.budget_, nullptr)), id_(o.id_) {}
    Ticket& operator=(Ticket&& o) noexcept;
    ~Ticket() { cancel(); }
    // In line or granted (an empty ticket: refused, taken or cancelled).
    explicit operator bool() const { return budget_ != nullptr; }
    bool granted() const;
    // The room granted, with its bytes made now; an empty lease when the ticket is not granted
    // or the memory cannot be had. The ticket is empty after it.
    Lease take();
    // Leaves the line, giving back the room when it was granted.
    void cancel() noexcept;

   private:
    friend class FileBudget;
    FileBudget* budget_ = nullptr;
    uint64_t id_ = 0;
  };

  // Joins the line for `size` bytes (granted at once when nobody waits and there is room); an
  // empty ticket when `size` exceeds the limit or the line is full (maxWaiting wait already).
  Ticket join(size_t size);
  // Called, on whatever thread changed it, when the line changes (a ticket joined, was granted
  // or left) or a holder registers a way to give up: whoever keeps tickets looks at them, and
  // calls tick() again. Set before the budget is used; may be empty.
  void setOnChange(std::function<void()> onChange) { onChange_ = std::move(onChange); }
  // Asks long holders to give up when the head of the line has waited `patience` (see above);
  // gives when it next needs to be called (max: only after a change).
  Clock::time_point tick(Clock::time_point now);

  // A buffer of at least `size` bytes, waiting on this thread: once it is this request's turn
  // and there is room; an empty lease when `deadline` passes first, when `size` exceeds the
  // limit, when the line is full (maxWaiting wait already), or when the memory cannot be had.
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

  struct Waiter {
    uint64_t id;
    size_t size;
  };

  bool grant(size_t size, uint64_t ticket, Lease& lease, std::vector<Buffer>& unused);
  bool grantWaiting(std::vector<Buffer>& unused);
  void noteHead(Clock::time_point now);
  Lease takeGranted(uint64_t ticket);
  Lease allocate(Lease lease);
  void give(Lease& lease) noexcept;
  void cancel(uint64_t ticket) noexcept;
  bool isGranted(uint64_t ticket) const;
  Clock::time_point patienceStep(Clock::time_point now);
  void askHolders(Clock::time_point now);
  void changed();

  const size_t limit_;
  const size_t keptBuffers_;
  const Clock::duration patience_;
  const size_t maxWaiting_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  uint64_t nextTicket_ = 1;          // guarded by mutex_
  std::deque<Waiter> line_;          // guarded by mutex_: tickets waiting, first come first
  uint64_t headId_ = 0;              // guarded by mutex_: the ticket at the head of the line
  Clock::time_point headSince_{};    // guarded by mutex_: since when it has been there
  // guarded by mutex_: the room of tickets granted and not yet taken
  std::vector<std::pair<uint64_t, Lease>> granted_;
  std::function<void()> onChange_;
  std::vector<Holder> holders_;      // guarded by mutex_: oldest first
  size_t heldBytes_ = 0;             // guarded by mutex_
  size_t keptBytes_ = 0;             // guarded by mutex_
  std::vector<Buffer> kept_;         // guarded by mutex_
};

}  // namespace mirel
