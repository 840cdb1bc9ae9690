// Windows-only helpers shared by the *_win.cpp files (and the Windows tests): the owners of each
// kind of Win32 handle (winplat/unique.h), and the UTF-8 <-> UTF-16 step at the Win32 call.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>
#include <type_traits>

#include "winplat/platform.h"
#include "winplat/result.h"
#include "winplat/unique.h"

namespace mirel::win {

// A registry key: the portable owner of platform.h, whose traits close it with RegCloseKey.
static_assert(std::is_same_v<HKEY, HKEY__*>);
using UniqueKey = RegKey;

// A kernel handle. Some calls report failure with NULL and others with INVALID_HANDLE_VALUE, so
// both mean "no handle".
struct HandleTraits {
  using type = HANDLE;
  static HANDLE invalid() noexcept { return nullptr; }
  static bool valid(HANDLE h) noexcept { return h != nullptr && h != INVALID_HANDLE_VALUE; }
  static void close(HANDLE h) noexcept { CloseHandle(h); }
};
using UniqueHandle = Unique<HandleTraits>;

// Memory that a Win32 call allocated with LocalAlloc for its caller.
using UniqueLocal = Unique<NullTraits<HLOCAL, LocalFree>>;
using UniqueIcon = Unique<NullTraits<HICON, DestroyIcon>>;
using UniqueMenu = Unique<NullTraits<HMENU, DestroyMenu>>;
// A window this program created; DestroyWindow must run on the thread that created it.
using UniqueWindow = Unique<NullTraits<HWND, DestroyWindow>>;

// UTF-8 to UTF-16 for text that is only shown: malformed UTF-8 becomes U+FFFD.
std::wstring wide(std::string_view text);
// UTF-8 to UTF-16 for a name or a path handed to the system: malformed UTF-8, and a NUL that
// would silently cut the text short at the call, fail with `code`.
Result<std::wstring> wideExact(std::string_view text, DWORD code);
// UTF-16 (count units, no NUL needed) to UTF-8; unpaired surrogates become U+FFFD.
std::string narrow(const wchar_t* text, size_t count);

}  // namespace mirel::win
