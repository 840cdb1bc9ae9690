// Where the entries of a menu stand while some of them are hidden. A Windows menu knows only the
// entries it holds; this table remembers every entry in the order of adding and which of them
// the menu holds, so that an entry shown again goes back to its own place.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

namespace mirel::tray {

class MenuLayout {
 public:
  // Appends an entry, not yet in the menu; returns its index (0, 1, 2...).
  size_t add();
  size_t size() const { return shown_.size(); }

  bool visible(size_t entry) const { return entry < shown_.size() && shown_[entry]; }
  // The entry's position in the menu while it is there; nullopt when it is hidden or unknown.
  std::optional<size_t> position(size_t entry) const;
  // The position at which the entry goes when it is shown: the number of visible entries
  // added before it.
  size_t insertPosition(size_t entry) const;
  // Records that the menu now holds (or no longer holds) the entry. Call it only after the
  // menu call succeeded, so the table always matches the menu.
  void setVisible(size_t entry, bool on);

 private:
  std::vector<bool> shown_;
};

}  // namespace mirel::tray
