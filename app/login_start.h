// Start at login for the native helper: the systemd user unit that --install-user writes,
// enabled as `systemctl --user enable` enables it (a link to it in default.target.wants).
#pragma once

#include <string_view>

#include "app/user_install.h"
#include "winplat/result.h"

namespace mirel {

// True when the unit names `binary` and a *.wants folder of the user's units links to it.
bool startsAtLogin(const UserFolders& folders, std::string_view binary);

// On: installs for `binary` (as --install-user does) when the unit is missing or names another
// program, then links it from default.target.wants. Off: removes the unit's links from every
// *.wants folder and keeps the unit. Neither starts nor stops the running helper.
Status setStartAtLogin(const UserFolders& folders, std::string_view binary, bool on);

}  // namespace mirel
