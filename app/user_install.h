// Per-user installation of the native helper, without root (a read-only system such as SteamOS
// included): a systemd user unit that starts it at login once enabled, a desktop entry that
// opens mirelhelper: links with it, and its icon in the hicolor theme. The files name the
// binary where it lies; nothing is copied.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include "winplat/result.h"

namespace mirel {

// The base folders: XDG_CONFIG_HOME and XDG_DATA_HOME when set to absolute paths, otherwise
// $HOME/.config and $HOME/.local/share.
struct UserFolders {
  std::string configHome;
  std::string dataHome;
};
Result<UserFolders> userFoldersFromEnvironment();

inline constexpr std::string_view kUnitName = "mirel-helper.service";
inline constexpr std::string_view kDesktopEntryName = "mirel-helper.desktop";
inline constexpr std::string_view kSchemeMimeType = "x-scheme-handler/mirelhelper";

// The unit and the desktop entry for the binary at `binary` (an absolute path). The entry's
// Exec quotes the path only when it holds a character that the format reserves, since the
// generic xdg-open runs only a bare one. They fail when
// the path cannot be written into them: systemd refuses a program path that holds a quote, an
// apostrophe, a backslash or a control character, and neither format can hold a line end.
Result<std::string> systemdUnitText(std::string_view binary);
Result<std::string> desktopEntryText(std::string_view binary);

// Writes the files for `binary`, runs update-desktop-database and xdg-mime when they are on
// the PATH, and tells `out` what it did and the command that enables the unit. Writes nothing
// when a text cannot be made. Remembers what it made (files, folders it had to create, what the
// tools changed) under <data>/mirel-helper, so that uninstallUser can take exactly that away.
Status installUser(std::string_view binary, const UserFolders& folders, std::FILE* out);

// Removes what installUser wrote (the known files even without its record), disables the unit
// when it is enabled, undoes the link association, makes the desktop's shared cache of which
// entry opens which type afresh (never removes it: other applications' entries are in it) and
// removes the folders that installing created once they are empty.
Status uninstallUser(const UserFolders& folders, std::FILE* out);

}  // namespace mirel
