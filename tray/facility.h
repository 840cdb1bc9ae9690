// The notification-area icon and its popup menu, as the tray logic sees them. The Win32
// implementation (tray/win_tray.h) drives the real shell; tests drive a fake.
//
// Every operation is carried out as far as it can be and reports nothing: a failure leaves that
// part of the tray as it was, and the implementation tells of it through reportFailure
// (winplat/diagnostics.h) only.
//
// Picks of menu items do not travel through this interface: the implementation hands each pick
// to an EventHub (tray/events.h), which gives it to the event task only while that task waits.
#pragma once

#include <span>
#include <string_view>

#include "assets/tray_icon.h"

namespace mirel::tray {

// The icon's image in the two forms the facilities take: the bytes of an ICO file (Windows)
// and its pixels as StatusNotifierItem carries them (Linux; empty on Windows).
struct IconImages {
  std::span<const unsigned char> ico;
  std::span<const IconPixmap> pixmaps;
};

// One menu entry (item, checkbox item or separator): its position in the order of adding,
// counted from 0. Valid for the life of the facility.
using ItemId = unsigned;

class Facility {
 public:
  virtual ~Facility() = default;

  // The icon's image. The Windows facility copies the ICO's image; the Linux one keeps the
  // views of the pixmaps, whose bytes must outlive it (the program's own are constant).
  virtual void setIcon(const IconImages& icon) = 0;
  // The icon's tooltip; up to 127 UTF-16 code units are kept, a longer text is cut.
  virtual void setTooltip(std::string_view text) = 0;

  // Entries are appended at the bottom of the menu, enabled, visible, unchecked. (A Windows
  // popup menu has no tooltips for its items, so an entry has none.)
  virtual ItemId addItem(std::string_view title) = 0;
  virtual ItemId addCheckbox(std::string_view title, bool checked) = 0;
  virtual ItemId addSeparator() = 0;

  virtual void setTitle(ItemId item, std::string_view title) = 0;
  // Greyed out; the item produces no picks.
  virtual void disable(ItemId item) = 0;
  // Takes the entry out of the menu; the entries below move up. Hiding a hidden entry does
  // nothing.
  virtual void hide(ItemId item) = 0;
  // Puts the entry back at its own place, so the menu keeps the order of adding. Showing a
  // visible entry only updates it.
  virtual void show(ItemId item) = 0;
  virtual void setChecked(ItemId item, bool on) = 0;
  // The check state last set.
  virtual bool checked(ItemId item) const = 0;

  // Removes the icon before it returns and asks the facility's window to close. Only the first
  // call does anything.
  virtual void quit() = 0;
};

}  // namespace mirel::tray
