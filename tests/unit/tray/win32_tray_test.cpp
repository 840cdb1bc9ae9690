// The Win32 side of the tray against the system's real menus and icons (under Wine in the
// tests): what the popup menu holds after adding, hiding and showing, the tooltip limit, and
// loading the icon from ICO bytes.
#ifdef _WIN32
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "assets/tray_icon.h"
#include "tray/tray_app.h"
#include "tray/win_tray.h"

namespace mirel::tray {
namespace {

// One line per entry of the real menu: "---" for a separator, then "title", with " [grey]" and
// " [check]" for those states, and the command identifier it carries.
std::vector<std::string> readMenu(HMENU menu) {
  std::vector<std::string> out;
  const int n = GetMenuItemCount(menu);
  for (int i = 0; i < n; ++i) {
    wchar_t text[256] = {};
    MENUITEMINFOW mii{};
    mii.cbSize = sizeof mii;
    mii.fMask = MIIM_FTYPE | MIIM_STATE | MIIM_ID | MIIM_STRING;
    mii.dwTypeData = text;
    mii.cch = 255;
    if (!GetMenuItemInfoW(menu, static_cast<UINT>(i), TRUE, &mii)) {
      out.push_back("<unreadable>");
      continue;
    }
    std::string line = std::to_string(mii.wID) + " ";
    if (mii.fType & MFT_SEPARATOR) {
      line += "---";
    } else {
      line += win::narrow(text, wcslen(text));
      if (mii.fState & MFS_DISABLED) line += " [grey]";
      if (mii.fState & MFS_CHECKED) line += " [check]";
    }
    out.push_back(line);
  }
  return out;
}

TEST(Win32Menu, HoldsTheEntriesWithTheirStatesInOrder) {
  Win32Menu menu;
  ASSERT_TRUE(menu.valid());
  const ItemId running = menu.add(Win32Menu::Kind::Item, "● Mirel Helper is running");
  menu.disable(running);
  const ItemId saved = menu.add(Win32Menu::Kind::Item, "");
  menu.disable(saved);
  menu.add(Win32Menu::Kind::Separator);
  const ItemId launch = menu.add(Win32Menu::Kind::Item, "Launch Invokers: Titan Legacy");
  const ItemId login = menu.add(Win32Menu::Kind::Checkbox, "Start when I sign in to Windows", true);

  // A hidden entry keeps changes made meanwhile and comes back in its place with them.
  menu.hide(saved);
  menu.hide(launch);
  menu.hide(launch);
  menu.setTitle(saved, "Game roster saved Mar 5, 2025 2:07 PM");
  menu.setTitle(launch, "Get Invokers: Titan Legacy…");
  EXPECT_EQ(readMenu(menu.handle()),
            (std::vector<std::string>{"1 ● Mirel Helper is running [grey]", "3 ---",
                                      "5 Start when I sign in to Windows [check]"}));
  menu.show(launch);
  menu.show(saved);
  menu.show(saved);
  menu.setChecked(login, false);
  EXPECT_FALSE(menu.checked(login));
  EXPECT_EQ(readMenu(menu.handle()),
            (std::vector<std::string>{"1 ● Mirel Helper is running [grey]",
                                      "2 Game roster saved Mar 5, 2025 2:07 PM [grey]", "3 ---",
                                      "4 Get Invokers: Titan Legacy…",
                                      "5 Start when I sign in to Windows"}));
}

TEST(Win32Menu, KeepsTheOrderThroughRandomHidesAndShows) {
  Win32Menu menu;
  ASSERT_TRUE(menu.valid());
  constexpr ItemId kEntries = 10;
  for (ItemId i = 0; i < kEntries; ++i) menu.add(Win32Menu::Kind::Item, "entry " + std::to_string(i));
  std::vector<bool> shown(kEntries, true);
  std::mt19937 rng(3);
  for (int step = 0; step < 200; ++step) {
    const ItemId e = rng() % kEntries;
    shown[e] = rng() % 2 == 0;
    if (shown[e]) menu.show(e); else menu.hide(e);
    std::vector<std::string> want;
    for (ItemId i = 0; i < kEntries; ++i)
      if (shown[i]) want.push_back(std::to_string(i + 1) + " entry " + std::to_string(i));
    ASSERT_EQ(readMenu(menu.handle()), want) << "step " << step;
  }
}

TEST(Tooltip, KeepsUpTo127UnitsAndNeverHalfAPair) {
  const std::string pair = "\xF0\x9F\x8E\xAE";  // U+1F3AE, two UTF-16 units
  struct Case {
    std::string in;
    size_t wantUnits;
  } cases[] = {
      {"Mirel Helper for vantoria.example", 33},
      {std::string(127, 'a'), 127},
      {std::string(200, 'a'), 127},
      {std::string(125, 'a') + pair, 127},  // fits exactly
      {std::string(126, 'a') + pair, 126},  // the pair would straddle the limit: dropped whole
  };
  for (const Case& c : cases) {
    const std::wstring tip = tooltipText(c.in);
    EXPECT_EQ(tip.size(), c.wantUnits) << c.in.size();
    EXPECT_FALSE(!tip.empty() && IS_HIGH_SURROGATE(tip.back())) << c.in.size();
  }
}

TEST(Balloon, FieldsKeepTheirLimitsAndTheInstalledTextFitsWhole) {
  EXPECT_EQ(balloonTitle(std::string(100, 't')).size(), 63u);
  EXPECT_EQ(balloonText(std::string(300, 'x')).size(), 255u);
  EXPECT_EQ(balloonTitle(kInstalledBalloonTitle), win::wide(kInstalledBalloonTitle));
  EXPECT_EQ(balloonText(kInstalledBalloonText), win::wide(kInstalledBalloonText));
}

TEST(SetupCloseRequest, IsIgnoredOnlyWhenMarkedAndPastItsDeadline) {
  struct Case {
    const char* name;
    WPARAM wp;
    DWORD deadline, now;
    bool expired;
  } cases[] = {
      {"unmarked close (Quit, taskkill) always closes", 0, 1000, 5000, false},
      {"other wParam closes", kTimedCloseMark + 1, 1000, 5000, false},
      {"before the deadline", kTimedCloseMark, 11000, 1000, false},
      {"at the deadline", kTimedCloseMark, 11000, 11000, true},
      {"after it", kTimedCloseMark, 11000, 40000, true},
      {"deadline past the wrap, now before it", kTimedCloseMark, 5000, 0xFFFFF000u, false},
      {"now past the wrap, deadline before it", kTimedCloseMark, 0xFFFFF000u, 5000, true},
  };
  for (const Case& c : cases) {
    // NSIS passes the deadline as a signed 32-bit number, widened with its sign.
    const auto lp = static_cast<LPARAM>(static_cast<LONG>(c.deadline));
    EXPECT_EQ(closeRequestExpired(c.wp, lp, c.now), c.expired) << c.name;
  }
}

// An ICO file with one 32-bit DIB image of `size` pixels.
std::vector<unsigned char> dibIco(int size) {
  const size_t pixels = size_t(size) * size * 4, mask = size_t((size + 31) / 32 * 4) * size;
  const size_t imageSize = 40 + pixels + mask;
  std::vector<unsigned char> b(6 + 16 + imageSize, 0);
  auto put32 = [&](size_t at, uint32_t v) {
    for (int k = 0; k < 4; ++k) b[at + k] = (v >> (8 * k)) & 0xff;
  };
  b[2] = 1;
  b[4] = 1;
  b[6] = b[7] = static_cast<unsigned char>(size);
  b[10] = 1;
  b[12] = 32;
  put32(14, static_cast<uint32_t>(imageSize));
  put32(18, 22);
  put32(22, 40);                       // BITMAPINFOHEADER
  put32(26, static_cast<uint32_t>(size));
  put32(30, static_cast<uint32_t>(size * 2));  // colour and mask stacked
  b[34] = 1;
  b[36] = 32;
  for (size_t i = 0; i < pixels; i += 4) {
    b[62 + i] = 0x40;
    b[62 + i + 3] = 0xff;
  }
  return b;
}

int iconWidth(HICON icon) {
  ICONINFO info{};
  if (!GetIconInfo(icon, &info)) return -1;
  BITMAP bm{};
  GetObjectW(info.hbmColor ? info.hbmColor : info.hbmMask, sizeof bm, &bm);
  if (info.hbmColor) DeleteObject(info.hbmColor);
  if (info.hbmMask) DeleteObject(info.hbmMask);
  return bm.bmWidth;
}

TEST(IconLoading, MakesAnIconOfTheWantedSize) {
  const std::vector<unsigned char> dib = dibIco(32);
  for (int size : {16, 32}) {
    Result<UniqueIcon> icon = loadIcon(dib, size);
    ASSERT_TRUE(icon) << icon.error().text;
    EXPECT_EQ(iconWidth(icon->get()), size);
  }
  // The program's own icon: PNG images.
  const std::span<const unsigned char> own = trayIcon();
  if (!own.empty()) {
    for (int size : {16, 20, 24, 32}) {
      Result<UniqueIcon> icon = loadIcon(own, size);
      ASSERT_TRUE(icon) << size << ": " << icon.error().text;
      EXPECT_EQ(iconWidth(icon->get()), size);
    }
  }
}

TEST(IconLoading, RefusesBytesThatAreNoIcon) {
  const std::vector<unsigned char> junk = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_FALSE(loadIcon(junk, 16));
  EXPECT_FALSE(loadIcon({}, 16));
}

}  // namespace
}  // namespace mirel::tray
#endif  // _WIN32
