// Windows-only helpers shared by the *_win.cpp files (and the Windows tests): move-only owners
// for handles and keys, and the UTF-8 <-> UTF-16 step at the Win32 call.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>
#include <utility>

#include "winplat/result.h"

namespace mirel::win {

// Owns one handle of the kind that Traits describes and closes it once, when reset or destroyed.
template <class Traits>
class Unique {
  using T = typename Traits::type;

 public:
  Unique() = default;
  explicit Unique(T h) noexcept : h_(h) {}
  Unique(Unique&& o) noexcept : h_(o.release()) {}
  Unique& operator=(Unique&& o) noexcept {
    reset(o.release());
    return *this;
  }
  Unique(const Unique&) = delete;
  Unique& operator=(const Unique&) = delete;
  ~Unique() { reset(); }

  T get() const noexcept { return h_; }
  T* put() noexcept {  // for out-parameters
    reset();
    return &h_;
  }
  T release() noexcept { return std::exchange(h_, Traits::invalid()); }
  void reset(T h = Traits::invalid()) noexcept {
    if (Traits::valid(h_)) Traits::close(h_);
    h_ = h;
  }
  explicit operator bool() const noexcept { return Traits::valid(h_); }

 private:
  T h_ = Traits::invalid();
};

// A registry key that this program opened. Never holds a predefined key such as HKEY_CURRENT_USER.
struct KeyTraits {
  using type = HKEY;
  static HKEY invalid() noexcept { return nullptr; }
  static bool valid(HKEY h) noexcept { return h != nullptr; }
  static void close(HKEY h) noexcept { RegCloseKey(h); }
};
using UniqueKey = Unique<KeyTraits>;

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
struct LocalTraits {
  using type = HLOCAL;
  static HLOCAL invalid() noexcept { return nullptr; }
  static bool valid(HLOCAL h) noexcept { return h != nullptr; }
  static void close(HLOCAL h) noexcept { LocalFree(h); }
};
using UniqueLocal = Unique<LocalTraits>;

// UTF-8 to UTF-16 for text that is only shown: malformed UTF-8 becomes U+FFFD.
std::wstring wide(std::string_view text);
// UTF-8 to UTF-16 for a name or a path handed to the system: malformed UTF-8, and a NUL that
// would silently cut the text short at the call, fail with `code`.
Result<std::wstring> wideExact(std::string_view text, DWORD code);
// UTF-16 (count units, no NUL needed) to UTF-8; unpaired surrogates become U+FFFD.
std::string narrow(const wchar_t* text, size_t count);

}  // namespace mirel::win
