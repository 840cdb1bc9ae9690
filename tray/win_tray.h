// The notification-area facility on Win32: a hidden top-level window that owns the icon record
// and receives the icon's mouse messages and the shell's broadcasts, the popup menu, and the
// icon loaded from ICO bytes in memory.
#pragma once

#include <windows.h>

#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "tray/events.h"
#include "tray/facility.h"
#include "tray/menu_layout.h"
#include "winplat/result.h"
#include "winplat/win32.h"

namespace mirel::tray {

using win::UniqueIcon;
using win::UniqueMenu;
using win::UniqueWindow;

// The icon image from the bytes of an ICO file, at `size` pixels square: the best of its images
// (tray/ico.h), PNG or DIB, scaled by the system.
Result<UniqueIcon> loadIcon(std::span<const unsigned char> ico, int size);

// UTF-8 text as UTF-16 of at most `maxUnits` code units, so that it fits a fixed field of the
// icon record with its NUL; a longer text is cut, never inside a surrogate pair.
std::wstring cutText(std::string_view text, size_t maxUnits);
// The tooltip (szTip: 127 units), the balloon's title (szInfoTitle: 63) and text (szInfo: 255).
inline std::wstring tooltipText(std::string_view text) { return cutText(text, 127); }
inline std::wstring balloonTitle(std::string_view text) { return cutText(text, 63); }
inline std::wstring balloonText(std::string_view text) { return cutText(text, 255); }

// Setup's request to end: WM_CLOSE with wParam kTimedCloseMark and, as lParam, the GetTickCount()
// value at which setup stops waiting and tells the player that the helper did not close. The
// request is honoured only before that moment (`now`, GetTickCount(), earlier than the deadline,
// counted across the 49.7-day wrap of the tick count): a helper that hung while setup waited
// finds the request when it wakes, after setup has given up and changed nothing, and goes on
// running. A WM_CLOSE without the mark (Quit, taskkill, the session's end) always closes.
inline constexpr WPARAM kTimedCloseMark = 0x4D48;  // installer/MirelHelper.nsi posts it
bool closeRequestExpired(WPARAM wp, LPARAM lp, DWORD now);

// The popup menu: a table of every entry ever added and the HMENU that holds the visible ones.
// Menu command identifiers are the entry's ItemId + 1. Not thread-safe by itself.
class Win32Menu {
 public:
  // Creates the empty popup menu; check valid().
  Win32Menu();
  bool valid() const { return static_cast<bool>(menu_); }
  HMENU handle() const { return menu_.get(); }

  enum class Kind { Item, Checkbox, Separator };
  // Appends an entry at the bottom of the menu, enabled and visible; `checked` only for a
  // checkbox item.
  ItemId add(Kind kind, std::string_view title = {}, bool checked = false);
  void setTitle(ItemId item, std::string_view title);
  void disable(ItemId item);
  void hide(ItemId item);
  void show(ItemId item);
  void setChecked(ItemId item, bool on);
  bool checked(ItemId item) const;
  bool known(ItemId item) const { return item < entries_.size(); }

  static UINT commandOf(ItemId item) { return item + 1; }

 private:
  struct Entry {
    std::wstring title;
    bool separator = false;
    bool disabled = false;
    bool checked = false;
  };
  MENUITEMINFOW info(ItemId item, UINT mask);
  // Re-applies the entry's whole state to the menu item, if it is in the menu.
  void update(ItemId item);

  UniqueMenu menu_;
  std::vector<Entry> entries_;
  MenuLayout layout_;
};

// Menu changes are carried out on the window thread only: the other threads queue them and post
// kMenuMessage, and the window thread applies the queue when the message comes, unless a popup
// is being tracked (menus must not change under TrackPopupMenuEx); the queue is then applied as
// soon as tracking ends, and also just before a popup opens.
class Win32Tray final : public Facility {
 public:
  // Picks of menu items are offered to `hub`.
  explicit Win32Tray(EventHub& hub);
  ~Win32Tray() override;

  // On the calling thread: registers the window class, creates the hidden window and the
  // empty popup menu, and adds the icon (still without image or tooltip). Fails when the window
  // or the menu cannot be created; a shell that refuses the icon goes to the diagnostics
  // (winplat/diagnostics.h) and the icon is added again with the next change of image or tooltip, or when the shell announces
  // that it started.
  Status create();

  // On the thread that called create(): starts `onReady` once on a thread of its own, then runs
  // the message loop until the window is gone (WM_QUIT) or GetMessage fails.
  void run(std::function<void()> onReady);

  // Shows one balloon from the icon, once the shell holds the icon with its image (at once, or
  // when the icon is next added): NIF_INFO with the helper's own icon (NIIF_USER, large), and
  // NIIF_RESPECT_QUIET_TIME, so that Windows holds it back during quiet hours, presentations and
  // the first hour after a new user's first sign-in. It is not shown again when the icon is
  // added anew (a restarted shell).
  void showBalloon(std::string_view title, std::string_view text);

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
  void quit() override;

  // The window class name and the icon record's identifier, by which other programs (and the
  // tests) find the window and its icon. The class name is a stable interface: the setup program
  // and the uninstaller find a running helper by it and end it with WM_CLOSE (the process then
  // exits with status 0; setup marks its request, see kTimedCloseMark), and
  // installer/CMakeLists.txt reads it from this line. A later version that renamed it could no
  // longer close the copy it replaces.
  static constexpr const wchar_t* kWindowClass = L"MirelHelperTray";
  static constexpr UINT kIconId = 1;
  static constexpr UINT kIconMessage = WM_APP + 1;
  static constexpr UINT kMenuMessage = WM_APP + 2;

 private:
  static LRESULT CALLBACK windowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
  LRESULT handle(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
  void openMenu();
  // A menu change, queued for the window thread.
  struct MenuOp {
    enum class Kind { Add, SetTitle, Disable, Hide, Show, SetChecked } kind;
    ItemId item = 0;
    Win32Menu::Kind addKind = Win32Menu::Kind::Item;
    std::string title;
    bool on = false;
  };
  // Queues `op` and asks the window thread to apply it. Call with mu_ held.
  void queue(MenuOp op);
  // Window thread, not while a popup is tracked: applies the queued changes to the menu.
  void applyMenuChanges();
  // Adds the icon record, or updates it when the shell already has it. Call with mu_ held.
  void pushIcon();
  // Removes the icon record if the shell has it. Call with mu_ held.
  void removeIcon();

  EventHub& hub_;
  UINT taskbarCreated_ = 0;
  bool running_ = false;   // window thread only: the message loop runs
  bool menuOpen_ = false;  // window thread only: TrackPopupMenuEx has not returned yet

  // Window thread only (and create()): the menu and its HMENU.
  Win32Menu menu_;

  // Guards everything below: the queued menu changes, the icon, the tooltip, and the window
  // handle as other threads read it.
  mutable std::mutex mu_;
  std::vector<MenuOp> menuOps_;
  bool menuMessagePosted_ = false;
  ItemId items_ = 0;             // entries added so far, applied or not
  std::vector<bool> checked_;    // each entry's check state as last set, applied or not
  UniqueIcon icon_;
  UniqueIcon largeIcon_;  // the balloon's picture
  std::wstring tooltip_;
  bool balloonPending_ = false;  // showBalloon ran and the shell has not taken the balloon yet
  std::wstring balloonTitle_;
  std::wstring balloonText_;
  bool iconAdded_ = false;   // the shell holds our icon record
  bool quitCalled_ = false;  // quit() ran
  bool closing_ = false;     // quit() ran or the window is going away: the icon stays away
  // Declared last so that it is destroyed first, while the members its window procedure uses
  // still exist. Set and cleared on the window thread only.
  UniqueWindow window_;
};

}  // namespace mirel::tray
