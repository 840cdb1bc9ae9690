// The notification-area facility on Linux desktops: a StatusNotifierItem (org.kde.StatusNotifierItem)
// whose menu is served over com.canonical.dbusmenu, on the session bus through sd-bus. KDE
// Plasma (the Steam Deck's desktop mode too), XFCE's status tray and GNOME's AppIndicator
// extension show such items; no GUI toolkit is involved.
//
// The item registers with org.kde.StatusNotifierWatcher when the bus has one, and again each
// time a watcher appears (a panel that starts after the helper, or restarts). When the bus
// drops the connection (it restarts, or throws the helper off), the bus thread connects again,
// with growing pauses, and publishes and registers the item anew under a new name. A call that
// asks for more than the menu has (more entries, property names or events) is refused with
// LimitsExceeded before any reply is built.
//
// Threads: the facility's operations may be called from any thread; they change the menu's
// table under a short lock and wake the bus thread, which alone speaks to the bus and sends the
// signals that tell the host what changed. Clicks reach the EventHub from the bus thread.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "tray/events.h"
#include "tray/facility.h"
#include "winplat/posix.h"
#include "winplat/result.h"


namespace mirel::tray {

// The object paths and names that hosts and tests look for.
inline constexpr const char* kItemPath = "/StatusNotifierItem";
inline constexpr const char* kMenuPath = "/MenuBar";
inline constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";

class SniTray final : public Facility {
 public:
  explicit SniTray(EventHub& hub);
  ~SniTray() override;

  // Connects to the session bus, takes the item's well-known name and publishes its objects.
  // Fails when there is no session bus. Call once, before start().
  Status connect();
  // Whether a StatusNotifierWatcher owns its name on the bus right now.
  bool watcherPresent();
  // Starts the bus thread: it registers the item with the watcher, now and whenever one
  // appears, answers the host, and sends what changes. Call after connect() succeeded.
  void start();

  void setIcon(const IconImages& icon) override;
  void setTooltip(std::string_view text) override;
  ItemId addItem(std::string_view title) override;
  ItemId addCheckbox(std::string_view title, bool checked) override;
  ItemId addSeparator() override;
  void setTitle(ItemId item, std::string_view title) override;
  void disable(ItemId item) override;
  void hide(ItemId item) override;
  void show(ItemId item) override;
  void setChecked(ItemId item, bool on) override;
  bool checked(ItemId item) const override;
  // Leaves the bus (the host then removes the icon) before it returns, waiting up to 2 s for
  // the bus thread to do so.
  void quit() override;

  struct Bus;  // the sd-bus side; public for its C callbacks

 private:
  struct Entry {
    enum class Kind { Item, Checkbox, Separator } kind = Kind::Item;
    std::string label;
    bool enabled = true;
    bool visible = true;
    bool checked = false;
  };
  friend struct Bus;

  ItemId add(Entry e);
  // Records that `item` changed and wakes the bus thread. Call with mu_ held.
  void changed(ItemId item);
  void wake();

  EventHub& hub_;
  std::unique_ptr<Bus> bus_;
  posix::UniqueFd wakeFd_;  // an eventfd: the bus thread's doorbell
  std::thread thread_;

  mutable std::mutex mu_;
  std::vector<Entry> entries_;
  std::vector<IconPixmap> icon_;
  std::string tooltip_;
  uint32_t revision_ = 1;
  std::vector<ItemId> dirty_;  // items whose properties changed since the last signal
  bool layoutDirty_ = false, iconDirty_ = false, tooltipDirty_ = false;
  bool quitting_ = false, left_ = false;
  std::condition_variable leftCv_;
};

}  // namespace mirel::tray
