// The tray's menu changes only on its window thread, and never while its popup is tracked: a
// thread that keeps changing items while the popup is open leaves the open menu as it was, and
// its changes reach the menu once the popup has closed. Needs an X display (run by CTest under
// xvfb-run); skipped without one.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "tray/events.h"
#include "tray/win_tray.h"

namespace mirel::tray {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The first visible window of class `cls` that `thread` owns, or nullptr.
HWND threadWindow(DWORD thread, const wchar_t* cls, bool visibleOnly) {
  struct Find {
    const wchar_t* cls;
    bool visibleOnly;
    HWND found = nullptr;
  } find{cls, visibleOnly};
  EnumThreadWindows(
      thread,
      [](HWND hwnd, LPARAM lp) -> BOOL {
        auto* f = reinterpret_cast<Find*>(lp);
        wchar_t name[64] = {};
        GetClassNameW(hwnd, name, 64);
        if (std::wstring(name) != f->cls || (f->visibleOnly && !IsWindowVisible(hwnd))) return TRUE;
        f->found = hwnd;
        return FALSE;
      },
      reinterpret_cast<LPARAM>(&find));
  return find.found;
}

// What the menu holds: its entries' texts in order.
std::wstring menuText(HMENU menu) {
  std::wstring text;
  const int count = GetMenuItemCount(menu);
  for (int i = 0; i < count; ++i) {
    wchar_t item[128] = {};
    GetMenuStringW(menu, static_cast<UINT>(i), item, 128, MF_BYPOSITION);
    text += std::wstring(item) + L"|";
  }
  return text;
}

template <class F>
bool waitFor(F done, std::chrono::seconds limit = 30s) {
  const auto deadline = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > deadline) return false;
    Sleep(10);
  }
  return true;
}

TEST(TrayMenuThread, ChangesWaitUntilThePopupCloses) {
  if (GetEnvironmentVariableW(L"DISPLAY", nullptr, 0) == 0) GTEST_SKIP() << "no X display";
  EventHub hub;
  Win32Tray tray(hub);
  std::promise<DWORD> made;
  std::thread windowThread([&] {
    if (Status s = tray.create(); !s) {
      made.set_value(0);
      return;
    }
    made.set_value(GetCurrentThreadId());
    tray.run(nullptr);
  });
  const DWORD ui = made.get_future().get();
  ASSERT_NE(ui, 0u) << "the tray window could not be made";

  const ItemId line = tray.addItem("line 0");
  const ItemId other = tray.addItem("other");
  tray.addSeparator();
  tray.addItem("last");
  HWND window = threadWindow(ui, Win32Tray::kWindowClass, false);
  ASSERT_NE(window, nullptr);

  // A right click on the icon opens the popup on the window thread.
  PostMessageW(window, Win32Tray::kIconMessage, 0, WM_RBUTTONUP);
  HWND popup = nullptr;
  ASSERT_TRUE(waitFor([&] { return (popup = threadWindow(ui, L"#32768", true)) != nullptr; }))
      << "the popup did not open";
  const auto menu = reinterpret_cast<HMENU>(SendMessageW(popup, MN_GETHMENU, 0, 0));
  ASSERT_NE(menu, nullptr);
  const std::wstring shown = menuText(menu);
  EXPECT_EQ(shown, L"line 0|other||last|");

  // Refreshes, as fast as they come, while the popup stays open.
  std::atomic<bool> stop = false;
  std::atomic<int> rounds = 0;
  std::thread refresher([&] {
    for (int i = 1; !stop; ++i) {
      tray.setTitle(line, "line " + std::to_string(i));
      if (i % 2) tray.hide(other); else tray.show(other);
      tray.setChecked(line, i % 2);
      rounds = i;
    }
  });
  std::wstring seen = shown;
  const auto until = Clock::now() + 1500ms;
  while (Clock::now() < until && seen == shown) {
    seen = menuText(menu);
    Sleep(1);
  }
  stop = true;
  refresher.join();
  EXPECT_EQ(seen, shown) << "the menu changed while its popup was open";
  EXPECT_GT(rounds.load(), 100);
  EXPECT_TRUE(IsWindowVisible(popup));

  tray.setTitle(line, "final");
  tray.hide(other);
  // Escape closes the popup; the queued changes then reach the menu.
  PostMessageW(popup, WM_KEYDOWN, VK_ESCAPE, 0);
  ASSERT_TRUE(waitFor([&] { return threadWindow(ui, L"#32768", true) == nullptr; }, 30s))
      << "the popup did not close";
  EXPECT_TRUE(waitFor([&] { return menuText(menu) == L"final||last|"; }, 30s)) << menuText(menu).size();

  tray.quit();
  windowThread.join();
}

}  // namespace
}  // namespace mirel::tray
