// A private HKEY_CURRENT_USER for registry tests: a fresh key under the real one, which this
// process then sees as HKEY_CURRENT_USER (RegOverridePredefKey). The code under test runs
// unchanged against the system's registry, yet the user's real Run key and class registrations,
// which other tests and programs in the same Wine prefix use, are never touched. The key is
// deleted after each test.
#pragma once

#include <windows.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "winplat/unicode.h"
#include "winplat/win32.h"

namespace mirel::testing {

inline std::wstring wideOf(std::string_view utf8) {
  const std::u16string u = utf8ToUtf16(utf8);
  return std::wstring(u.begin(), u.end());
}

// The bytes of a REG_SZ holding `text` with its closing NUL.
inline std::vector<BYTE> regSz(std::string_view utf8) {
  const std::wstring w = wideOf(utf8);
  const auto* p = reinterpret_cast<const BYTE*>(w.c_str());
  return std::vector<BYTE>(p, p + (w.size() + 1) * sizeof(wchar_t));
}

struct RawValue {
  DWORD type = REG_NONE;
  std::vector<BYTE> data;
};

class RegistrySandbox : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    path_ = L"Software\\MirelHelperTests\\" + std::to_wstring(GetCurrentProcessId()) + L"-" +
            wideOf(info->test_suite_name()) + L"-" + wideOf(info->name());
    RegDeleteTreeW(HKEY_CURRENT_USER, path_.c_str());
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, path_.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                              KEY_ALL_ACCESS, nullptr, root_.put(), nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(RegOverridePredefKey(HKEY_CURRENT_USER, root_.get()), ERROR_SUCCESS);
  }

  void TearDown() override {
    RegOverridePredefKey(HKEY_CURRENT_USER, nullptr);
    root_.reset();
    RegDeleteTreeW(HKEY_CURRENT_USER, path_.c_str());
    RegDeleteKeyW(HKEY_CURRENT_USER, L"Software\\MirelHelperTests");  // only when no other test's key is left
  }

  // Helpers on the sandboxed HKEY_CURRENT_USER, with the raw Win32 calls.
 public:
  // Creates `key` (and the keys on the way) in the sandbox.
  static void makeKey(const std::wstring& key) {
    win::UniqueKey k;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, key.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                              KEY_ALL_ACCESS, nullptr, k.put(), nullptr),
              ERROR_SUCCESS);
  }

  static void setRaw(const std::wstring& key, const std::wstring& name, DWORD type, const std::vector<BYTE>& data) {
    win::UniqueKey k;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, key.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                              KEY_SET_VALUE, nullptr, k.put(), nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExW(k.get(), name.c_str(), 0, type, data.data(), static_cast<DWORD>(data.size())),
              ERROR_SUCCESS);
  }

  // The value as stored, or nullopt when the key or the value does not exist.
  static std::optional<RawValue> getRaw(const std::wstring& key, const std::wstring& name) {
    win::UniqueKey k;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, key.c_str(), 0, KEY_QUERY_VALUE, k.put()) != ERROR_SUCCESS) {
      return std::nullopt;
    }
    DWORD type = 0, size = 0;
    if (RegQueryValueExW(k.get(), name.c_str(), nullptr, &type, nullptr, &size) != ERROR_SUCCESS) return std::nullopt;
    RawValue v{type, std::vector<BYTE>(size)};
    if (RegQueryValueExW(k.get(), name.c_str(), nullptr, &type, v.data.data(), &size) != ERROR_SUCCESS) {
      return std::nullopt;
    }
    v.data.resize(size);
    return v;
  }

  static bool keyExists(const std::wstring& key) {
    win::UniqueKey k;
    return RegOpenKeyExW(HKEY_CURRENT_USER, key.c_str(), 0, KEY_QUERY_VALUE, k.put()) == ERROR_SUCCESS;
  }

 protected:
  std::wstring path_;
  win::UniqueKey root_;
};

// This test program's own path, asked of the system directly.
inline std::string thisExecutable() {
  std::wstring buf(32768, L'\0');
  const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
  return win::narrow(buf.data(), n);
}

}  // namespace mirel::testing
