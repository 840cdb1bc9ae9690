// Helpers for the unit test programs of every module: an environment variable set for one scope,
// and a temporary folder.
#pragma once

#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
#else
#include <stdlib.h>
#endif

#include "winplat/platform.h"
#include "winplat/unicode.h"

namespace mirel::testing {

// Sets (or, with nullopt, removes) an environment variable and restores the earlier state when
// it goes out of scope. Windows: the process environment that GetEnvironmentVariableW reads.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value)
      : name_(std::move(name)), saved_(environment(name_)) {
    set(value);
  }
  ~ScopedEnv() { set(saved_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void set(const std::optional<std::string>& value) {
#ifdef _WIN32
    const std::u16string name = utf8ToUtf16(name_);
    const std::u16string text = value ? utf8ToUtf16(*value) : std::u16string();
    SetEnvironmentVariableW(reinterpret_cast<const wchar_t*>(name.c_str()),
                            value ? reinterpret_cast<const wchar_t*>(text.c_str()) : nullptr);
#else
    if (value) {
      setenv(name_.c_str(), value->c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
#endif
  }
  std::string name_;
  std::optional<std::string> saved_;
};

// A fresh folder under the system's temporary folder, removed with its contents at the end.
class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    path_ = std::filesystem::temp_directory_path() / ("mirel-test-" + std::to_string(rd()));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // The folder as UTF-8 text, the form that the program's file operations take.
  std::string text() const {
    const std::u8string u8 = path_.u8string();
    return std::string(u8.begin(), u8.end());
  }

 private:
  std::filesystem::path path_;
};

}  // namespace mirel::testing
