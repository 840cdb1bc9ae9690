// Process list, shell, message box, executable path and environment on Windows.
#include <windows.h>
// windows.h first: these two rely on its types.
#include <shellapi.h>
#include <tlhelp32.h>

#include <chrono>
#include <cwchar>

#include "winplat/diagnostics.h"
#include "winplat/platform.h"
#include "winplat/shell_thread_win.h"
#include "winplat/win32.h"

namespace mirel {

// The walk relies on the 64-bit layout of the record (its size goes into dwSize).
static_assert(sizeof(PROCESSENTRY32W) == 568);

bool anyProcess(const std::function<bool(std::string_view exeName, uint32_t pid)>& visit) {
  const win::UniqueHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot) return false;
  // One record for the whole walk: zeroed once, then refilled by each call.
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof(entry);
  for (BOOL ok = Process32FirstW(snapshot.get(), &entry); ok; ok = Process32NextW(snapshot.get(), &entry)) {
    const size_t units = wcsnlen(entry.szExeFile, std::size(entry.szExeFile));
    if (visit(win::narrow(entry.szExeFile, units), entry.th32ProcessID)) return true;
  }
  return false;
}

void shellOpen(std::string_view target) {
  std::string what = "opening " + std::string(target) + " failed";
  auto wtarget = win::wideExact(target, ERROR_INVALID_PARAMETER);
  if (!wtarget) {
    reportFailure(what, wtarget.error());
    return;
  }
  // On the shell thread, whose COM apartment the shell's handlers may need. The caller waits for
  // the open, but not for ever: a handler that hangs the shell holds that thread only.
  constexpr auto kShellOpenWait = std::chrono::seconds(30);
  const bool ran = runOnShellThread([target = std::move(*wtarget), what] {
    // Above 32 is success; otherwise the call has set the last error.
    SetLastError(ERROR_SUCCESS);
    const auto rc = reinterpret_cast<INT_PTR>(
        ShellExecuteW(nullptr, L"open", target.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    if (rc > 32) return;
    const DWORD code = GetLastError();
    reportFailure(what, code != ERROR_SUCCESS ? errorText(code) : "ShellExecuteW result " + std::to_string(rc));
  }, kShellOpenWait);
  if (!ran) reportFailure(what, "the shell thread did not run it in time (or could not start)");
}

void message(std::string_view caption, std::string_view text, unsigned flags) {
  if (MessageBoxW(nullptr, win::wide(text).c_str(), win::wide(caption).c_str(), flags) == 0) {
    reportFailure("showing the box \"" + std::string(caption) + "\" failed", errorText(GetLastError()));
  }
}

void reportFailure(std::string_view what, std::string_view why) {
  std::string line = "Mirel Helper: ";
  line.append(what).append(": ").append(why).append("\n");
  OutputDebugStringW(win::wide(line).c_str());
}

Result<std::string> executablePath() {
  std::wstring buf(1024, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return std::unexpected(systemError(GetLastError()));
    // A result that fills the buffer may have been cut short: grow and ask again.
    if (n < buf.size()) return win::narrow(buf.data(), n);
    buf.resize(buf.size() + 1024);
  }
}

std::optional<std::string> environment(std::string_view name) {
  const auto wname = win::wideExact(name, ERROR_INVALID_PARAMETER);
  if (!wname) return std::nullopt;
  std::wstring buf(256, L'\0');
  for (;;) {
    // 0 is both the length of an empty value and the failure result: only the last error tells
    // them apart, and a successful call leaves it as it was.
    SetLastError(ERROR_SUCCESS);
    const DWORD n = GetEnvironmentVariableW(wname->c_str(), buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) {
      if (GetLastError() == ERROR_SUCCESS) return std::string();
      return std::nullopt;
    }
    if (n < buf.size()) return win::narrow(buf.data(), n);
    buf.resize(n);  // n counts the closing NUL; the value may also have grown in between
  }
}

}  // namespace mirel
