/*
 * Turns an entry's index into its place among the shown entries by counting the flags before it.
 */
#include "tray/menu_layout.h"

#include <algorithm>

namespace mirel::tray {

size_t MenuLayout::add() {
  shown_.push_back(false);
  return shown_.size() - 1;
}

std::optional<size_t> MenuLayout::position(size_t entry) const {
  if (!visible(entry)) return std::nullopt;
  return insertPosition(entry);
}

size_t MenuLayout::insertPosition(size_t entry) const {
  // With flags 1, 0, 1 entry 2 goes to position 1; an unknown index counts every visible entry.
  const size_t end = std::min(entry, shown_.size());
  return static_cast<size_t>(std::count(shown_.begin(), shown_.begin() + end, true));
}

void MenuLayout::setVisible(size_t entry, bool on) {
  if (entry < shown_.size()) shown_[entry] = on;
}

}  // namespace mirel::tray
