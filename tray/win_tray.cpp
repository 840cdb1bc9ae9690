#include "tray/win_tray.h"

#include <shellapi.h>

#include <exception>
#include <string>
#include <thread>

#include "tray/ico.h"
#include "winplat/diagnostics.h"
#include "winplat/platform.h"

namespace mirel::tray {
namespace {

// The program takes no result from the facility's operations: their failures go to the
// diagnostics.
void report(const char* what, DWORD code) {
  reportFailure(std::string("tray: ") + what + " failed", errorText(code));
}
void report(const char* what, const Error& e) { reportFailure(std::string("tray: ") + what + " failed", e); }
void reportLastError(const char* what) { report(what, GetLastError()); }

constexpr UINT kFullMask = MIIM_FTYPE | MIIM_STATE | MIIM_ID | MIIM_STRING;

}  // namespace

Result<UniqueIcon> loadIcon(std::span<const unsigned char> ico, int size) {
  Result<std::vector<IcoImage>> images = readIco(ico);
  if (!images) return std::unexpected(images.error());
  const IcoImage& image = (*images)[pickImage(*images, size)];
  SetLastError(0);
  // The bytes are only read; the call's parameter merely lacks const.
  HICON icon = CreateIconFromResourceEx(const_cast<PBYTE>(image.data.data()),
                                        static_cast<DWORD>(image.data.size()), TRUE, 0x00030000,
                                        size, size, LR_DEFAULTCOLOR);
  if (!icon) {
    const DWORD code = GetLastError();
    return std::unexpected(systemError(code != 0 ? code : ERROR_INVALID_DATA));
  }
  return UniqueIcon(icon);
}

std::wstring cutText(std::string_view text, size_t maxUnits) {
  std::wstring w = win::wide(text);
  if (w.size() > maxUnits) {
    w.resize(maxUnits);
    if (!w.empty() && IS_HIGH_SURROGATE(w.back())) w.pop_back();  // its low half was cut off
  }
  return w;
}

bool closeRequestExpired(WPARAM wp, LPARAM lp, DWORD now) {
  if (wp != kTimedCloseMark) return false;
  // The low 32 bits carry the deadline; the difference, taken as signed, is the time left.
  const auto deadline = static_cast<DWORD>(static_cast<ULONG_PTR>(lp));
  return static_cast<LONG>(deadline - now) <= 0;
}

// ---- Win32Menu --------------------------------------------------------------------------

Win32Menu::Win32Menu() : menu_(CreatePopupMenu()) {
  if (!menu_) reportLastError("CreatePopupMenu");
}

MENUITEMINFOW Win32Menu::info(ItemId item, UINT mask) {
  Entry& e = entries_[item];
  MENUITEMINFOW mii{};
  mii.cbSize = sizeof mii;
  mii.fMask = e.separator ? (mask & ~MIIM_STRING) : mask;
  mii.fType = e.separator ? MFT_SEPARATOR : MFT_STRING;
  mii.fState = (e.disabled ? MFS_DISABLED : MFS_ENABLED) | (e.checked ? MFS_CHECKED : MFS_UNCHECKED);
  mii.wID = commandOf(item);
  if (!e.separator) {
    mii.dwTypeData = e.title.data();  // the menu copies the text
    mii.cch = static_cast<UINT>(e.title.size());
  }
  return mii;
}

ItemId Win32Menu::add(Kind kind, std::string_view title, bool checked) {
  const auto item = static_cast<ItemId>(entries_.size());
  // A checkbox differs from a plain item only in the check mark it may show.
  entries_.push_back(Entry{win::wide(title), kind == Kind::Separator, false, checked});
  layout_.add();
  show(item);
  return item;
}

void Win32Menu::update(ItemId item) {
  if (!layout_.visible(item)) return;  // a hidden entry takes its state along when shown
  MENUITEMINFOW mii = info(item, kFullMask);
  if (!SetMenuItemInfoW(menu_.get(), commandOf(item), FALSE, &mii))
    reportLastError("SetMenuItemInfoW");
}

void Win32Menu::setTitle(ItemId item, std::string_view title) {
  if (!known(item)) return;
  entries_[item].title = win::wide(title);
  update(item);
}

void Win32Menu::disable(ItemId item) {
  if (!known(item)) return;
  entries_[item].disabled = true;
  update(item);
}

void Win32Menu::setChecked(ItemId item, bool on) {
  if (!known(item)) return;
  entries_[item].checked = on;
  update(item);
}

bool Win32Menu::checked(ItemId item) const { return known(item) && entries_[item].checked; }

void Win32Menu::hide(ItemId item) {
  if (!layout_.visible(item)) return;
  if (!RemoveMenu(menu_.get(), commandOf(item), MF_BYCOMMAND)) {
    reportLastError("RemoveMenu");
    return;
  }
  layout_.setVisible(item, false);
}

void Win32Menu::show(ItemId item) {
  if (!known(item) || !menu_) return;
  if (layout_.visible(item)) {
    update(item);
    return;
  }
  MENUITEMINFOW mii = info(item, kFullMask);
  if (!InsertMenuItemW(menu_.get(), static_cast<UINT>(layout_.insertPosition(item)), TRUE, &mii)) {
    reportLastError("InsertMenuItemW");
    return;
  }
  layout_.setVisible(item, true);
}

// ---- Win32Tray --------------------------------------------------------------------------

Win32Tray::Win32Tray(EventHub& hub) : hub_(hub) {}

Win32Tray::~Win32Tray() {
  // The window procedure removes the icon on WM_DESTROY.
  window_.reset();
}

Status Win32Tray::create() {
  HINSTANCE instance = GetModuleHandleW(nullptr);
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = windowProc;
  wc.hInstance = instance;
  wc.lpszClassName = kWindowClass;
  if (!RegisterClassExW(&wc) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS)
    return std::unexpected(systemError(GetLastError()));
  // Explorer broadcasts this message to top-level windows when it has (re)built the
  // notification area; a message-only window would not receive it.
  taskbarCreated_ = RegisterWindowMessageW(L"TaskbarCreated");
  if (taskbarCreated_ == 0) reportLastError("RegisterWindowMessageW(TaskbarCreated)");
  if (!menu_.valid()) return std::unexpected(systemError(ERROR_INVALID_MENU_HANDLE));
  HWND hwnd = CreateWindowExW(0, kWindowClass, L"Mirel Helper", WS_OVERLAPPED, 0, 0, 0, 0,
                              nullptr, nullptr, instance, this);
  if (!hwnd) return std::unexpected(systemError(GetLastError()));
  std::lock_guard lock(mu_);
  window_.reset(hwnd);
  pushIcon();
  return ok();
}

void Win32Tray::run(std::function<void()> onReady) {
  if (onReady) {
    try {
      std::thread([f = std::move(onReady)] {
        try {
          f();
        } catch (const std::exception& e) {
          reportFailure("tray: the on-ready action failed", e.what());
        }
      }).detach();
    } catch (const std::exception& e) {
      reportFailure("tray: starting the on-ready action failed", e.what());
    }
  }
  running_ = true;
  MSG msg;
  for (;;) {
    const BOOL got = GetMessageW(&msg, nullptr, 0, 0);
    if (got == 0) break;  // WM_QUIT: the window is gone
    if (got == -1) {
      reportLastError("GetMessageW");
      break;
    }
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  running_ = false;
}

void Win32Tray::pushIcon() {
  HWND hwnd = window_.get();
  if (closing_ || !hwnd) return;
  NOTIFYICONDATAW nid{};
  nid.cbSize = sizeof nid;
  nid.hWnd = hwnd;
  nid.uID = kIconId;
  nid.uFlags = NIF_MESSAGE | NIF_TIP | (icon_ ? NIF_ICON : 0);
  nid.uCallbackMessage = kIconMessage;
  nid.hIcon = icon_.get();
  tooltip_.copy(nid.szTip, std::size(nid.szTip) - 1);  // tooltipText keeps it short enough
  // The balloon waits for the image, so that it never points at a blank icon.
  const bool balloon = balloonPending_ && icon_;
  if (balloon) {
    nid.uFlags |= NIF_INFO;
    balloonTitle_.copy(nid.szInfoTitle, std::size(nid.szInfoTitle) - 1);
    balloonText_.copy(nid.szInfo, std::size(nid.szInfo) - 1);
    nid.dwInfoFlags = NIIF_RESPECT_QUIET_TIME | (largeIcon_ ? NIIF_USER | NIIF_LARGE_ICON : NIIF_INFO);
    nid.hBalloonIcon = largeIcon_.get();
  }
  const DWORD op = iconAdded_ ? NIM_MODIFY : NIM_ADD;
  SetLastError(0);
  if (Shell_NotifyIconW(op, &nid)) {
    iconAdded_ = true;
    if (balloon) balloonPending_ = false;
    return;
  }
  reportLastError(op == NIM_ADD ? "Shell_NotifyIconW(NIM_ADD)" : "Shell_NotifyIconW(NIM_MODIFY)");
}

void Win32Tray::removeIcon() {
  HWND hwnd = window_.get();
  if (!iconAdded_ || !hwnd) return;
  iconAdded_ = false;
  NOTIFYICONDATAW nid{};
  nid.cbSize = sizeof nid;
  nid.hWnd = hwnd;
  nid.uID = kIconId;
  SetLastError(0);
  if (!Shell_NotifyIconW(NIM_DELETE, &nid)) reportLastError("Shell_NotifyIconW(NIM_DELETE)");
}

void Win32Tray::setIcon(const IconImages& images) {
  const int size = GetSystemMetrics(SM_CXSMICON);
  Result<UniqueIcon> icon = loadIcon(images.ico, size > 0 ? size : 16);
  if (!icon) {
    report("loading the tray icon", icon.error());
    return;
  }
  const int large = GetSystemMetrics(SM_CXICON);
  Result<UniqueIcon> big = loadIcon(images.ico, large > 0 ? large : 32);
  if (!big) report("loading the balloon's icon", big.error());  // the balloon then shows NIIF_INFO
  std::lock_guard lock(mu_);
  // The shell copies the image, so the old one may go once the record is updated.
  UniqueIcon old = std::exchange(icon_, std::move(*icon));
  UniqueIcon oldLarge = std::exchange(largeIcon_, big ? std::move(*big) : UniqueIcon());
  pushIcon();
}

void Win32Tray::showBalloon(std::string_view title, std::string_view text) {
  std::wstring t = balloonTitle(title), x = balloonText(text);
  std::lock_guard lock(mu_);
  balloonTitle_ = std::move(t);
  balloonText_ = std::move(x);
  balloonPending_ = true;
  if (iconAdded_) pushIcon();  // otherwise it goes with the icon when the shell takes it
}

void Win32Tray::setTooltip(std::string_view text) {
  std::wstring tip = tooltipText(text);
  std::lock_guard lock(mu_);
  tooltip_ = std::move(tip);
  pushIcon();
}

void Win32Tray::queue(MenuOp op) {
  menuOps_.push_back(std::move(op));
  HWND hwnd = window_.get();
  if (menuMessagePosted_ || !hwnd) return;
  if (PostMessageW(hwnd, kMenuMessage, 0, 0))
    menuMessagePosted_ = true;
  else
    reportLastError("PostMessageW(menu change)");
}

void Win32Tray::applyMenuChanges() {
  std::vector<MenuOp> ops;
  {
    std::lock_guard lock(mu_);
    ops.swap(menuOps_);
  }
  for (MenuOp& op : ops) {
    switch (op.kind) {
      case MenuOp::Kind::Add: (void)menu_.add(op.addKind, op.title, op.on); break;  // ids follow items_
      case MenuOp::Kind::SetTitle: menu_.setTitle(op.item, op.title); break;
      case MenuOp::Kind::Disable: menu_.disable(op.item); break;
      case MenuOp::Kind::Hide: menu_.hide(op.item); break;
      case MenuOp::Kind::Show: menu_.show(op.item); break;
      case MenuOp::Kind::SetChecked: menu_.setChecked(op.item, op.on); break;
    }
  }
}

ItemId Win32Tray::addItem(std::string_view title) {
  std::lock_guard lock(mu_);
  checked_.push_back(false);
  queue({MenuOp::Kind::Add, 0, Win32Menu::Kind::Item, std::string(title)});
  return items_++;
}

ItemId Win32Tray::addCheckbox(std::string_view title, bool checked) {
  std::lock_guard lock(mu_);
  checked_.push_back(checked);
  queue({MenuOp::Kind::Add, 0, Win32Menu::Kind::Checkbox, std::string(title), checked});
  return items_++;
}

ItemId Win32Tray::addSeparator() {
  std::lock_guard lock(mu_);
  checked_.push_back(false);
  queue({MenuOp::Kind::Add, 0, Win32Menu::Kind::Separator});
  return items_++;
}

void Win32Tray::setTitle(ItemId item, std::string_view title) {
  std::lock_guard lock(mu_);
  queue({MenuOp::Kind::SetTitle, item, {}, std::string(title)});
}

void Win32Tray::disable(ItemId item) {
  std::lock_guard lock(mu_);
  queue({MenuOp::Kind::Disable, item});
}

void Win32Tray::hide(ItemId item) {
  std::lock_guard lock(mu_);
  queue({MenuOp::Kind::Hide, item});
}

void Win32Tray::show(ItemId item) {
  std::lock_guard lock(mu_);
  queue({MenuOp::Kind::Show, item});
}

void Win32Tray::setChecked(ItemId item, bool on) {
  std::lock_guard lock(mu_);
  if (item < checked_.size()) checked_[item] = on;
  queue({MenuOp::Kind::SetChecked, item, {}, {}, on});
}

bool Win32Tray::checked(ItemId item) const {
  std::lock_guard lock(mu_);
  return item < checked_.size() && checked_[item];
}

void Win32Tray::quit() {
  HWND hwnd = nullptr;
  {
    std::lock_guard lock(mu_);
    if (quitCalled_) return;
    quitCalled_ = true;
    removeIcon();
    closing_ = true;
    hwnd = window_.get();
  }
  if (hwnd && !PostMessageW(hwnd, WM_CLOSE, 0, 0)) reportLastError("PostMessageW(WM_CLOSE)");
}

void Win32Tray::openMenu() {
  if (menuOpen_) return;  // a click that arrives while the menu is up
  applyMenuChanges();     // the menu shows what was last asked for
  HWND hwnd = window_.get();
  POINT at{};
  if (!GetCursorPos(&at)) reportLastError("GetCursorPos");
  // Without the foreground the menu would not close when the user clicks elsewhere.
  if (!SetForegroundWindow(hwnd)) reportLastError("SetForegroundWindow");
  menuOpen_ = true;
  SetLastError(0);
  const UINT command = static_cast<UINT>(TrackPopupMenuEx(
      menu_.handle(), TPM_BOTTOMALIGN | TPM_LEFTALIGN | TPM_RETURNCMD | TPM_NONOTIFY, at.x, at.y,
      hwnd, nullptr));
  menuOpen_ = false;
  if (command == 0 && GetLastError() != 0) reportLastError("TrackPopupMenuEx");
  // What changed while the menu was up.
  applyMenuChanges();
  // The documented companion of TrackPopupMenu for notification icons: a message to the
  // window, so that the next click on the icon opens the menu again at once.
  PostMessageW(hwnd, WM_NULL, 0, 0);
  // The pick goes to the event task if it is waiting for it; otherwise it is dropped.
  if (command != 0) hub_.offerPick(command - 1);
}

LRESULT Win32Tray::handle(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case kIconMessage:
      // Both buttons open the menu on their release; nothing else is bound to the icon.
      if (LOWORD(lp) == WM_LBUTTONUP || LOWORD(lp) == WM_RBUTTONUP) openMenu();
      return 0;
    case kMenuMessage:
      {
        std::lock_guard lock(mu_);
        menuMessagePosted_ = false;
      }
      // While a popup is tracked this message arrives through its modal loop: leave the changes
      // queued; openMenu applies them when tracking ends.
      if (!menuOpen_) applyMenuChanges();
      return 0;
    case WM_CLOSE:
      // Setup's request, found only after setup stopped waiting for it: setup has told the
      // player that nothing changed, so this copy stays (see kTimedCloseMark).
      if (closeRequestExpired(wp, lp, GetTickCount())) return 0;
      break;  // DefWindowProcW destroys the window, and the message loop ends
    case WM_ENDSESSION:
      // The session ends and the system will end the process: take the icon away first.
      if (wp) {
        std::lock_guard lock(mu_);
        removeIcon();
        closing_ = true;
      }
      return 0;
    case WM_DESTROY: {
      {
        std::lock_guard lock(mu_);
        removeIcon();
        closing_ = true;
      }
      if (running_) PostQuitMessage(0);
      return 0;
    }
    case WM_NCDESTROY: {
      std::lock_guard lock(mu_);
      (void)window_.release();  // already being destroyed
      break;
    }
    default:
      if (taskbarCreated_ != 0 && msg == taskbarCreated_) {
        // A new notification area knows none of the old icons: add ours again.
        std::lock_guard lock(mu_);
        iconAdded_ = false;
        pushIcon();
        return 0;
      }
  }
  return DefWindowProcW(hwnd, msg, wp, lp);
}

LRESULT CALLBACK Win32Tray::windowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_NCCREATE) {
    auto* cs = reinterpret_cast<CREATESTRUCTW*>(lp);
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
  }
  auto* self = reinterpret_cast<Win32Tray*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (!self) return DefWindowProcW(hwnd, msg, wp, lp);
  // Nothing may propagate out of a window procedure into the system's code.
  try {
    return self->handle(hwnd, msg, wp, lp);
  } catch (const std::exception& e) {
    reportFailure("tray: message " + std::to_string(msg) + " failed", e.what());
  } catch (...) {
    reportFailure("tray: message " + std::to_string(msg) + " failed", "unknown exception");
  }
  return 0;
}

}  // namespace mirel::tray
