#include "tray/events.h"

#include <algorithm>

namespace mirel::tray {

bool EventHub::offerPick(ItemId item) {
  {
    std::lock_guard lock(mu_);
    if (!waiting_ || pick_ || std::ranges::find(wanted_, item) == wanted_.end()) return false;
    pick_ = item;
  }
  cv_.notify_one();
  return true;
}

void EventHub::tick() {
  {
    std::lock_guard lock(mu_);
    tickPending_ = true;
  }
  cv_.notify_one();
}

Event EventHub::wait(std::span<const ItemId> items) {
  std::unique_lock lock(mu_);
  if (!tickPending_) {
    wanted_ = items;
    waiting_ = true;
    cv_.wait(lock, [&] { return pick_.has_value() || tickPending_; });
    waiting_ = false;
    wanted_ = {};
  }
  // A pick and a tick may both be ready; the pick is taken and the tick stays pending.
  if (pick_) {
    Event e{Event::Kind::Pick, *pick_};
    pick_.reset();
    return e;
  }
  tickPending_ = false;
  return Event{Event::Kind::Tick, 0};
}

Ticker::Ticker(EventHub& hub, std::chrono::milliseconds period)
    : thread_([this, &hub, period] { loop(hub, period); }) {}

Ticker::~Ticker() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void Ticker::loop(EventHub& hub, std::chrono::milliseconds period) {
  using Clock = std::chrono::steady_clock;
  auto next = Clock::now() + period;
  std::unique_lock lock(mu_);
  while (!cv_.wait_until(lock, next, [&] { return stop_; })) {
    lock.unlock();
    hub.tick();
    lock.lock();
    next += period;
    // After a long stall (a suspended machine) go on from now instead of firing the missed
    // ticks one after another.
    if (const auto now = Clock::now(); next <= now) next = now + period;
  }
}

}  // namespace mirel::tray
