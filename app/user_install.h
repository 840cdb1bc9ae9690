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
// The entry that the desktop's application menu shows, which starts the helper (--start).
inline constexpr std::string_view kMenuEntryName = "mirel-helper-start.desktop";
inline constexpr std::string_view kSchemeMimeType = "x-scheme-handler/mirelhelper";

// The unit, the desktop entry that opens mirelhelper: links (hidden from menus) and the menu's
// entry ("Mirel Helper", which runs `binary --start`) for the binary at `binary` (an absolute
// path). An entry's Exec quotes the path only when it holds a character that the format
// reserves, since the generic xdg-open runs only a bare one. They fail when the path cannot be
// written into them: systemd refuses a program path that holds a quote, an apostrophe, a
// backslash or a control character, and neither format can hold a line end.
Result<std::string> systemdUnitText(std::string_view binary);
Result<std::string> desktopEntryText(std::string_view binary);
Result<std::string> menuEntryText(std::string_view binary);

// For --start, which the menu's entry runs: when the unit that installUser wrote for `binary`
// is in place (the same text) and systemctl is on the PATH, asks the user's systemd to start
// it (`systemctl --user start`, which does nothing while it runs) and answers whether that
// succeeded. False, having started nothing, otherwise: the caller then serves by itself.
bool startUserUnit(const UserFolders& folders, std::string_view binary);

// Writes the files for `binary`, runs update-desktop-database and xdg-mime when they are on
// the PATH, and tells `out` what it did and the command that enables the unit; when the link
// association could not be written (xdg-mime missing or failing), it says so, and what to
// install (xdg-utils, desktop-file-utils). Writes nothing
// when a text cannot be made. Remembers what it made (files, folders it had to create, what the
// tools changed) under <data>/mirel-helper, so that uninstallUser can take exactly that away.
Status installUser(std::string_view binary, const UserFolders& folders, std::FILE* out);

// Removes what installUser wrote (the known files even without its record), disables the unit
// when it is enabled, undoes the link association, makes the desktop's shared cache of which
// entry opens which type afresh (never removes it: other applications' entries are in it) and
// removes the folders that installing created once they are empty.
Status uninstallUser(const UserFolders& folders, std::FILE* out);

}  // namespace mirel
