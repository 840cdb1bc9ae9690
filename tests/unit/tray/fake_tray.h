// A facility that keeps the menu the way a Windows menu does: a list of the entries it holds,
// changed by removal and insertion at the positions that MenuLayout gives. What a user would
// see is read back with lines(). Safe to use from the event task and the test thread at once.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "tray/facility.h"
#include "tray/menu_layout.h"

namespace mirel::tray::testing {

class FakeTray final : public Facility {
 public:
  struct Entry {
    std::string title;
    bool separator = false, checkbox = false, disabled = false, checked = false;
  };

  // The menu as shown, top to bottom: "---" for a separator; a checkbox as "[x] title" or
  // "[ ] title"; a disabled item as "(title)".
  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (ItemId id : menu_) {
      const Entry& e = entries_[id];
      if (e.separator) out.push_back("---");
      else if (e.checkbox) out.push_back((e.checked ? "[x] " : "[ ] ") + e.title);
      else if (e.disabled) out.push_back("(" + e.title + ")");
      else out.push_back(e.title);
    }
    return out;
  }
  Entry entry(ItemId id) const {
    std::lock_guard lock(mu_);
    return entries_.at(id);
  }
  std::vector<unsigned char> icon() const {
    std::lock_guard lock(mu_);
    return icon_;
  }
  std::string tooltip() const {
    std::lock_guard lock(mu_);
    return tooltip_;
  }
  int quits() const {
    std::lock_guard lock(mu_);
    return quits_;
  }

  void setIcon(const IconImages& images) override {
    std::lock_guard lock(mu_);
    icon_.assign(images.ico.begin(), images.ico.end());
  }
  void setTooltip(std::string_view text) override {
    std::lock_guard lock(mu_);
    tooltip_ = text;
  }
  ItemId addItem(std::string_view title) override { return add(Entry{std::string(title)}); }
  ItemId addCheckbox(std::string_view title, bool checked) override {
    Entry e{std::string(title)};
    e.checkbox = true;
    e.checked = checked;
    return add(e);
  }
  ItemId addSeparator() override {
    Entry e;
    e.separator = true;
    return add(e);
  }
  void setTitle(ItemId item, std::string_view title) override {
    std::lock_guard lock(mu_);
    entries_.at(item).title = title;
  }
  void disable(ItemId item) override {
    std::lock_guard lock(mu_);
    entries_.at(item).disabled = true;
  }
  void hide(ItemId item) override {
    std::lock_guard lock(mu_);
    if (auto pos = layout_.position(item)) {
      menu_.erase(menu_.begin() + static_cast<std::ptrdiff_t>(*pos));
      layout_.setVisible(item, false);
    }
  }
  void show(ItemId item) override {
    std::lock_guard lock(mu_);
    showLocked(item);
  }
  void setChecked(ItemId item, bool on) override {
    std::lock_guard lock(mu_);
    entries_.at(item).checked = on;
  }
  bool checked(ItemId item) const override {
    std::lock_guard lock(mu_);
    return entries_.at(item).checked;
  }
  void quit() override {
    std::lock_guard lock(mu_);
    ++quits_;
  }

 private:
  ItemId add(const Entry& e) {
    std::lock_guard lock(mu_);
    entries_.push_back(e);
    const auto id = static_cast<ItemId>(layout_.add());
    showLocked(id);
    return id;
  }
  void showLocked(ItemId item) {
    if (layout_.visible(item)) return;
    menu_.insert(menu_.begin() + static_cast<std::ptrdiff_t>(layout_.insertPosition(item)), item);
    layout_.setVisible(item, true);
  }

  mutable std::mutex mu_;
  std::vector<Entry> entries_;
  MenuLayout layout_;
  std::vector<ItemId> menu_;  // the entries the menu holds, in menu order
  std::vector<unsigned char> icon_;
  std::string tooltip_;
  int quits_ = 0;
};

}  // namespace mirel::tray::testing
