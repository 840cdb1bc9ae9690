// Registration of the helper's own URL scheme, "mirelhelper:", for the signed-in user, so that a
// link can start the helper with the whole link as its first argument.
#pragma once

#include <string_view>

namespace mirel {

inline constexpr std::string_view kLinkKey = "Software\\Classes\\mirelhelper";
inline constexpr std::string_view kLinkCommandKey = "Software\\Classes\\mirelhelper\\shell\\open\\command";

// Writes, under HKEY_CURRENT_USER, all as REG_SZ: kLinkKey's default value "URL:Mirel Helper" and
// its value "URL Protocol" as empty text; kLinkCommandKey's default value "<path>" "%1" with this
// executable's path (the keys on the way are created). Existing data is overwritten; other values
// and subkeys are left alone. A failing step ends the registration, keeps what the earlier
// steps wrote and goes to reportFailure (winplat/diagnostics.h); the caller learns nothing of it.
void registerLink();

}  // namespace mirel
