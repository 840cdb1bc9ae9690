// The shell thread: the thread that makes every shell call is a COM single-threaded apartment.
#include <windows.h>
#include <objbase.h>

#include <gtest/gtest.h>

#include <chrono>

#include "winplat/shell_thread_win.h"

namespace mirel {
namespace {

using namespace std::chrono_literals;

TEST(ShellThread, IsOneThreadInitialisedAsASingleThreadedApartment) {
  struct Seen {
    HRESULT type = E_FAIL;
    APTTYPE apartment = APTTYPE_CURRENT;
    HRESULT again = E_FAIL;
    HRESULT multithreaded = E_FAIL;
    DWORD thread = 0;
  };
  auto look = [](Seen& seen) {
    return runOnShellThread(
        [&seen] {
          APTTYPEQUALIFIER qualifier{};
          seen.type = CoGetApartmentType(&seen.apartment, &qualifier);
          // Asking again for what the thread already is succeeds with S_FALSE; asking for the
          // other model is refused. Each successful call is balanced.
          seen.again = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
          if (SUCCEEDED(seen.again)) CoUninitialize();
          seen.multithreaded = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
          if (SUCCEEDED(seen.multithreaded)) CoUninitialize();
          seen.thread = GetCurrentThreadId();
        },
        60s);
  };
  Seen first, second;
  ASSERT_TRUE(look(first));
  ASSERT_TRUE(look(second));
  EXPECT_EQ(first.type, S_OK);
  EXPECT_TRUE(first.apartment == APTTYPE_STA || first.apartment == APTTYPE_MAINSTA) << first.apartment;
  EXPECT_EQ(first.again, S_FALSE);
  EXPECT_EQ(first.multithreaded, RPC_E_CHANGED_MODE);
  EXPECT_EQ(first.thread, second.thread) << "shell work ran on two threads";
  EXPECT_NE(first.thread, GetCurrentThreadId());
}

TEST(ShellThread, CallerWaitsOnlyUntilItsBound) {
  // Work that outlasts the caller's wait: the caller is told, and the work still runs.
  const HANDLE release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(release, nullptr);
  EXPECT_FALSE(runOnShellThread([release] { WaitForSingleObject(release, 60000); }, 200ms));
  SetEvent(release);
  bool ran = false;
  EXPECT_TRUE(runOnShellThread([&ran] { ran = true; }, 60s));
  EXPECT_TRUE(ran);
  CloseHandle(release);
}

}  // namespace
}  // namespace mirel
