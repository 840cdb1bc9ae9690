// Starting the helper when the user signs in: one REG_SZ value, "Mirel Helper", under
// HKEY_CURRENT_USER\Software\Microsoft\Windows\CurrentVersion\Run, holding the running
// executable's path within double quotes. That value is the only record of the setting.
#pragma once

#include <string_view>

#include "winplat/result.h"

namespace mirel {

inline constexpr std::string_view kRunKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr std::string_view kRunValue = "Mirel Helper";

// True exactly when the value exists (REG_SZ or REG_EXPAND_SZ, read unexpanded) and equals the
// quoted path of this executable byte for byte. Every failure answers false.
bool startsAtLogin();

// On: writes the quoted path as REG_SZ, over any earlier data. Off: deletes the value; a value
// that is not there counts as success. The Run key is opened, never created: when it is missing,
// both fail with the error of the open. Every failure carries the Windows code and its text.
Status setStartAtLogin(bool on);

}  // namespace mirel
