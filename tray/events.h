// The hand-over between the tray's threads and its event task.
//
// The event task waits for the next event: a tick of the ticker, or a pick of one of the menu
// items it asks for. A pick is handed over only while the task is waiting for that item; at any
// other moment it is dropped, never queued, and the thread that offers it (the window thread)
// never waits for the event task. Ticks are coalesced: at most one is pending, so a long action
// is followed by at most one tick at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <span>
#include <thread>

#include "tray/facility.h"

namespace mirel::tray {

struct Event {
  enum class Kind { Tick, Pick };
  Kind kind = Kind::Tick;
  ItemId item = 0;  // the picked item, for Kind::Pick
};

class EventHub {
 public:
  // Window thread. Hands the pick of `item` to the event task when it waits for that item right
  // now and holds no other pick; answers whether it did. Holds the lock only for a few
  // instructions: the event task never keeps it while it carries out an action.
  bool offerPick(ItemId item);
  // Ticker thread. Marks a tick pending (a tick that finds one pending is lost) and wakes the
  // event task if it waits.
  void tick();
  // Event task. Returns a pending tick at once; otherwise waits until a pick of one of `items`
  // is handed over or a tick comes. `items` must stay valid until the call returns.
  Event wait(std::span<const ItemId> items);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::span<const ItemId> wanted_;  // non-empty only while the event task waits
  bool waiting_ = false;
  std::optional<ItemId> pick_;
  bool tickPending_ = false;
};

// Calls hub.tick() every `period` on a thread of its own, on a fixed rhythm counted from its
// creation (a tick that comes late does not shift the ones after it; ticks missed while the
// machine slept are not made up). Stops and joins its thread when destroyed.
class Ticker {
 public:
  Ticker(EventHub& hub, std::chrono::milliseconds period);
  ~Ticker();
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;

 private:
  void loop(EventHub& hub, std::chrono::milliseconds period);

  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace mirel::tray
