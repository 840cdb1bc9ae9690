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
  bool waited = false;
  {
    const std::lock_guard lock(budget_->mutex_);
    for (Holder& h : budget_->holders_) {
      if (h.id == id_) {
        h.giveUp = giveUp;
        h.context = context;
        h.since = Clock::now();  // its patience counts from here
      }
    }
    waited = !budget_->line_.empty();
  }
  if (waited) budget_->changed();  // the one who ticks has a new time to keep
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

// Notes when a ticket came to the head of the line (mutex_ held): its patience counts from then.
void FileBudget::noteHead(Clock::time_point now) {
  if (!line_.empty() && line_.front().id != headId_) {
    headId_ = line_.front().id;
    headSince_ = now;
  }
}

// Grants room to the tickets at the head of the line, in their order, while there is room for
// the next (mutex_ held). True when any was granted.
bool FileBudget::grantWaiting(std::vector<Buffer>& unused) {
  bool any = false;
  while (!line_.empty()) {
    Lease lease;
    const Waiter head = line_.front();
    if (!grant(head.size, head.id, lease, unused)) break;
    granted_.emplace_back(head.id, std::move(lease));
    line_.pop_front();
    any = true;
  }
  if (any) noteHead(Clock::now());
  return any;
}

void FileBudget::changed() {
  changed_.notify_all();
  if (onChange_) onChange_();
}

FileBudget::Ticket FileBudget::join(size_t size) {
  Ticket ticket;
  if (size > limit_) return ticket;
  std::vector<Buffer> unused;  // kept buffers freed to make room, destroyed without the lock
  {
    const std::lock_guard lock(mutex_);
    // A request joins the line only while the line has room; one that finds the line empty is
    // granted at once when there is room.
    if (line_.size() >= maxWaiting_ && !line_.empty()) return ticket;
    ticket.budget_ = this;
    ticket.id_ = nextTicket_++;
    line_.push_back({ticket.id_, size});
    noteHead(Clock::now());
    grantWaiting(unused);
  }
  unused.clear();
  changed();
  return ticket;
}

bool FileBudget::isGranted(uint64_t ticket) const {
  return std::any_of(granted_.begin(), granted_.end(), [&](const auto& g) { return g.first == ticket; });
}

// Moves a granted ticket's room out of granted_ (mutex_ held); an empty lease when it has none.
// The lease is moved out before its entry is erased, so that no lease is given back under the lock.
FileBudget::Lease FileBudget::takeGranted(uint64_t ticket) {
  Lease lease;
  const auto it = std::find_if(granted_.begin(), granted_.end(), [&](const auto& g) { return g.first == ticket; });
  if (it == granted_.end()) return lease;
  lease = std::move(it->second);
  granted_.erase(it);
  return lease;
}

void FileBudget::cancel(uint64_t ticket) noexcept {
  Lease room;  // given back once the lock is released
  std::vector<Buffer> unused;
  {
    const std::lock_guard lock(mutex_);
    const auto waiting = std::find_if(line_.begin(), line_.end(), [&](const Waiter& w) { return w.id == ticket; });
    if (waiting != line_.end()) {
      line_.erase(waiting);
      noteHead(Clock::now());
      grantWaiting(unused);  // the one behind it may fit where it did not
    } else {
      room = takeGranted(ticket);
    }
  }
  unused.clear();
  if (!room) changed();  // (giving the room back tells of the change itself)
}

FileBudget::Ticket& FileBudget::Ticket::operator=(Ticket&& o) noexcept {
  if (this != &o) {
    cancel();
    budget_ = std::exchange(o.budget_, nullptr);
    id_ = o.id_;
  }
  return *this;
}

bool FileBudget::Ticket::granted() const {
  if (budget_ == nullptr) return false;
  const std::lock_guard lock(budget_->mutex_);
  return budget_->isGranted(id_);
}

FileBudget::Lease FileBudget::Ticket::take() {
  if (budget_ == nullptr) return Lease();
  FileBudget& budget = *budget_;
  Lease lease;
  {
    const std::lock_guard lock(budget.mutex_);
    if (!budget.isGranted(id_)) return lease;
    lease = budget.takeGranted(id_);
  }
  budget_ = nullptr;
  return budget.allocate(std::move(lease));
}

void FileBudget::Ticket::cancel() noexcept {
  if (budget_ == nullptr) return;
  std::exchange(budget_, nullptr)->cancel(id_);
}

// What the patience rule asks now (mutex_ held): once the head of the line has waited
// `patience_`, every holder that has held its room that long is asked to give it up. Gives when
// it next has something to do.
FileBudget::Clock::time_point FileBudget::patienceStep(Clock::time_point now) {
  if (line_.empty()) return Clock::time_point::max();
  if (now - headSince_ < patience_) return headSince_ + patience_;
  askHolders(now);
  Clock::time_point next = Clock::time_point::max();
  for (const Holder& h : holders_) {
    if (h.giveUp != nullptr && !h.asked) next = std::min(next, h.since + patience_);
  }
  return next;
}

FileBudget::Clock::time_point FileBudget::tick(Clock::time_point now) {
  const std::lock_guard lock(mutex_);
  return patienceStep(now);
}

FileBudget::Lease FileBudget::acquire(size_t size, Clock::time_point deadline) {
  Ticket ticket = join(size);
  if (!ticket) return Lease();
  std::unique_lock lock(mutex_);
  for (;;) {
    if (isGranted(ticket.id_)) {
      lock.unlock();
      return ticket.take();
    }
    const Clock::time_point now = Clock::now();
    if (now >= deadline) {
      lock.unlock();
      ticket.cancel();
      return Lease();
    }
    changed_.wait_until(lock, std::min(deadline, patienceStep(now)));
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
  std::vector<Buffer> freed;  // kept buffers freed to make room for a ticket in line
  bool granted = false;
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
    granted = grantWaiting(freed);
  }
  changed_.notify_all();
  if (granted && onChange_) onChange_();
}

FileBudget::~FileBudget() {
  std::vector<std::pair<uint64_t, Lease>> granted;  // given back without the lock
  {
    const std::lock_guard lock(mutex_);
    granted.swap(granted_);
  }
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
