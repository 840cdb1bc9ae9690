#include "api/file_budget.h"

#include <algorithm>
#include <new>
#include <utility>

namespace mirel {

FileBudget::Lease::Lease(Lease&& o) noexcept
    : budget_(std::exchange(o.budget_, nullptr)), buffer_(std::move(o.buffer_)), id_(o.id_) {}

FileBudget::Lease& FileBudget::Lease::operator=(Lease&& o) noexcept {
  if (this != &o) {
    if (budget_ != nullptr) budget_->give(*this);
    budget_ = std::exchange(o.budget_, nullptr);
    buffer_ = std::move(o.buffer_);
    id_ = o.id_;
  }
  return *this;
}

FileBudget::Lease::~Lease() {
  if (budget_ != nullptr) budget_->give(*this);
}

void FileBudget::Lease::onWanted(void (*giveUp)(void*), void* context) {
  if (budget_ == nullptr) return;
  const std::lock_guard lock(budget_->mutex_);
  for (Holder& h : budget_->holders_) {
    if (h.id == id_) {
      h.giveUp = giveUp;
      h.context = context;
      h.since = Clock::now();  // its patience counts from here
    }
  }
}

// Gives `lease` room for `size` when there is room now (mutex_ held): the smallest kept buffer
// that is large enough, or room counted for a new buffer, which the caller makes without the lock
// (the lease then has room but no bytes). Kept buffers freed to make room go to `unused`.
bool FileBudget::grant(size_t size, uint64_t ticket, Lease& lease, std::vector<Buffer>& unused) {
  auto pick = kept_.end();
  for (auto it = kept_.begin(); it != kept_.end(); ++it) {
    if (it->capacity >= size && (pick == kept_.end() || it->capacity < pick->capacity)) pick = it;
  }
  const bool reuse = pick != kept_.end();
  if (!reuse) {
    while (heldBytes_ + keptBytes_ + size > limit_ && !kept_.empty()) {
      keptBytes_ -= kept_.back().capacity;
      unused.push_back(std::move(kept_.back()));
      kept_.pop_back();
    }
  }
  if (!reuse && heldBytes_ + size > limit_) return false;
  holders_.push_back({ticket});
  lease.budget_ = this;
  lease.id_ = ticket;
  if (reuse) {
    lease.buffer_ = std::move(*pick);
    kept_.erase(pick);
    keptBytes_ -= lease.buffer_.capacity;
    heldBytes_ += lease.buffer_.capacity;
  } else {
    heldBytes_ += size;  // counted before the allocation
    lease.buffer_.capacity = size;
  }
  return true;
}

// Makes the bytes of a lease that grant() counted room for; an empty lease (its room given back)
// when the memory cannot be had.
FileBudget::Lease FileBudget::allocate(Lease lease) {
  if (lease && !lease.buffer_.bytes) {
    lease.buffer_.bytes.reset(new (std::nothrow) char[lease.buffer_.capacity]);
    if (!lease.buffer_.bytes) return Lease();  // gives the counted room back
  }
  return lease;
}

FileBudget::Lease FileBudget::tryAcquire(size_t size) {
  Lease lease;
  if (size > limit_) return lease;
  std::vector<Buffer> unused;  // kept buffers freed to make room, destroyed without the lock
  {
    const std::lock_guard lock(mutex_);
    // Only with nobody in line: one that waits is never overtaken.
    if (!line_.empty() || !grant(size, nextTicket_, lease, unused)) return lease;
    ++nextTicket_;
  }
  unused.clear();
  return allocate(std::move(lease));
}

FileBudget::Lease FileBudget::acquire(size_t size, Clock::time_point deadline) {
  Lease lease;
  if (size > limit_) return lease;
  std::vector<Buffer> unused;  // kept buffers freed to make room, destroyed without the lock
  std::unique_lock lock(mutex_);
  // A request that cannot be served at once joins the line only while the line has room; the
  // check at the head below serves it at once when it can.
  if (line_.size() >= maxWaiting_ && !line_.empty()) return lease;
  const uint64_t ticket = nextTicket_++;
  line_.push_back(ticket);
  std::optional<Clock::time_point> headSince;  // when this request came to the head of the line
  for (;;) {
    auto wakeAt = deadline;
    if (line_.front() == ticket) {
      if (grant(size, ticket, lease, unused)) {
        line_.pop_front();
        lock.unlock();
        changed_.notify_all();  // the next in line may now be at the head
        unused.clear();
        return allocate(std::move(lease));
      }
      const Clock::time_point now = Clock::now();
      if (!headSince) headSince = now;
      if (now - *headSince >= patience_) {
        askHolders(now);
      } else {
        wakeAt = std::min(wakeAt, *headSince + patience_);
      }
    }
    changed_.wait_until(lock, wakeAt);
    if (Clock::now() >= deadline) {
      line_.erase(std::find(line_.begin(), line_.end(), ticket));
      lock.unlock();
      changed_.notify_all();
      return lease;
    }
  }
}

// Asks every holder that has held its room for `patience_` to give it up, oldest first; each is
// asked once. A page's reply takes milliseconds to write; one held that long has a client that
// is not reading.
void FileBudget::askHolders(Clock::time_point now) {
  for (Holder& h : holders_) {
    if (h.giveUp == nullptr || h.asked || now - h.since < patience_) continue;
    h.asked = true;
    h.giveUp(h.context);
  }
}

void FileBudget::give(Lease& lease) noexcept {
  Buffer unused;  // freed after the lock is released when not kept
  {
    const std::lock_guard lock(mutex_);
    holders_.erase(std::remove_if(holders_.begin(), holders_.end(), [&](const Holder& h) { return h.id == lease.id_; }),
                   holders_.end());
    heldBytes_ -= lease.buffer_.capacity;
    if (lease.buffer_.bytes && kept_.size() < keptBuffers_) {
      keptBytes_ += lease.buffer_.capacity;
      kept_.push_back(std::move(lease.buffer_));
    } else {
      unused = std::move(lease.buffer_);
    }
    lease.budget_ = nullptr;
    lease.buffer_ = Buffer{};
  }
  changed_.notify_all();
}

void FileBudget::releaseUnused() {
  std::vector<Buffer> unused;  // destroyed after the lock is released
  const std::lock_guard lock(mutex_);
  unused.swap(kept_);
  keptBytes_ = 0;
}

size_t FileBudget::bytes() const {
  const std::lock_guard lock(mutex_);
  return heldBytes_ + keptBytes_;
}

size_t FileBudget::waiting() const {
  const std::lock_guard lock(mutex_);
  return line_.size();
}

}  // namespace mirel
