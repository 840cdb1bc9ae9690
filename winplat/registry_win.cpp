// Registry operations, error texts and the UTF-16 step shared by the Windows implementation.
#include <windows.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

#include "winplat/platform.h"
#include "winplat/unicode.h"
#include "winplat/win32.h"

namespace mirel {

namespace win {

std::wstring wide(std::string_view text) {
  const std::u16string u = utf8ToUtf16(text);
  return std::wstring(u.begin(), u.end());
}

Result<std::wstring> wideExact(std::string_view text, DWORD code) {
  for (size_t i = 0; i < text.size();) {
    const size_t at = i;
    // U+FFFD from a one-byte step is a malformed sequence; a real U+FFFD takes three bytes.
    if (const char32_t cp = decodeUtf8(text, i); cp == 0 || (cp == 0xFFFD && i - at == 1)) {
      return std::unexpected(systemError(code));
    }
  }
  return wide(text);
}

std::string narrow(const wchar_t* text, size_t count) {
  std::u16string u(count, u'\0');
  for (size_t i = 0; i < count; ++i) u[i] = static_cast<char16_t>(text[i]);
  return utf16ToUtf8(u);
}

}  // namespace win

std::string errorText(uint32_t code) {
  constexpr DWORD kFlags =
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
  for (const DWORD lang : {static_cast<DWORD>(MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US)), DWORD{0}}) {
    win::UniqueLocal buffer;
    wchar_t* text = nullptr;
    // With ALLOCATE_BUFFER the call stores the address of the block it allocated in `text`.
    const DWORD n = FormatMessageW(kFlags, nullptr, code, lang, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    buffer.reset(text);
    if (n == 0 || text == nullptr) continue;
    DWORD len = n;
    while (len > 0 && (text[len - 1] == L'\r' || text[len - 1] == L'\n')) --len;
    if (len > 0) return win::narrow(text, len);
  }
  return "winapi error #" + std::to_string(code);
}

Error windowsError(std::string_view context, uint32_t code) {
  const std::string text = errorText(code);
  return Error{windowsCode(code), context.empty() ? text : std::string(context) + ": " + text};
}

Error systemError(uint32_t code) { return windowsError({}, code); }

namespace {

HKEY hiveKey(Hive hive) {
  return hive == Hive::LocalMachine ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER;
}

}  // namespace

void RegKeyTraits::close(HKEY h) noexcept { RegCloseKey(h); }

Result<RegKey> openKey(Hive hive, std::string_view subkey, KeyAccess access) {
  auto name = win::wideExact(subkey, ERROR_INVALID_PARAMETER);
  if (!name) return std::unexpected(name.error());
  HKEY h = nullptr;
  const LSTATUS st = RegOpenKeyExW(hiveKey(hive), name->c_str(), 0, static_cast<REGSAM>(access), &h);
  if (st != ERROR_SUCCESS) return std::unexpected(systemError(static_cast<uint32_t>(st)));
  return RegKey(h);
}

Result<RegKey> createKey(std::string_view subkey) {
  auto name = win::wideExact(subkey, ERROR_INVALID_PARAMETER);
  if (!name) return std::unexpected(name.error());
  HKEY h = nullptr;
  const LSTATUS st = RegCreateKeyExW(HKEY_CURRENT_USER, name->c_str(), 0, nullptr,
                                     REG_OPTION_NON_VOLATILE, KEY_SET_VALUE, nullptr, &h, nullptr);
  if (st != ERROR_SUCCESS) return std::unexpected(systemError(static_cast<uint32_t>(st)));
  return RegKey(h);
}

Result<std::string> readText(const RegKey& key, std::string_view name) {
  auto wname = win::wideExact(name, ERROR_INVALID_PARAMETER);
  if (!wname) return std::unexpected(wname.error());
  std::vector<BYTE> data(64);
  DWORD type = 0;
  DWORD size = 0;
  for (;;) {
    size = static_cast<DWORD>(data.size());
    const LSTATUS st = RegQueryValueExW(key.get(), wname->c_str(), nullptr, &type, data.data(), &size);
    if (st == ERROR_SUCCESS) break;
    if (st != ERROR_MORE_DATA) return std::unexpected(systemError(static_cast<uint32_t>(st)));
    // Regrow to the size the call reported; should that not be larger (the value changed in
    // between), grow anyway so that the loop always makes progress.
    data.resize(size > data.size() ? size : data.size() * 2);
  }
  if (type != REG_SZ && type != REG_EXPAND_SZ) return fail(kErrorInvalidData, "unexpected key value type");
  // The data need not hold whole UTF-16 units nor a closing NUL: take the whole units and stop
  // at the first NUL among them.
  const size_t units = std::min<size_t>(size, data.size()) / sizeof(wchar_t);
  std::wstring text(units, L'\0');
  std::memcpy(text.data(), data.data(), units * sizeof(wchar_t));
  const size_t end = std::min(text.find(L'\0'), units);
  return win::narrow(text.data(), end);
}

Status writeText(const RegKey& key, std::string_view name, std::string_view text) {
  auto wname = win::wideExact(name, ERROR_INVALID_PARAMETER);
  if (!wname) return std::unexpected(wname.error());
  auto wtext = win::wideExact(text, ERROR_INVALID_PARAMETER);
  if (!wtext) return std::unexpected(wtext.error());
  const size_t bytes = (wtext->size() + 1) * sizeof(wchar_t);  // the closing NUL counts
  if (bytes > std::numeric_limits<DWORD>::max()) return std::unexpected(systemError(ERROR_INVALID_PARAMETER));
  const LSTATUS st = RegSetValueExW(key.get(), wname->c_str(), 0, REG_SZ,
                                    reinterpret_cast<const BYTE*>(wtext->c_str()), static_cast<DWORD>(bytes));
  if (st != ERROR_SUCCESS) return std::unexpected(systemError(static_cast<uint32_t>(st)));
  return ok();
}

Status deleteValue(const RegKey& key, std::string_view name) {
  auto wname = win::wideExact(name, ERROR_INVALID_PARAMETER);
  if (!wname) return std::unexpected(wname.error());
  const LSTATUS st = RegDeleteValueW(key.get(), wname->c_str());
  if (st != ERROR_SUCCESS) return std::unexpected(systemError(static_cast<uint32_t>(st)));
  return ok();
}

}  // namespace mirel
