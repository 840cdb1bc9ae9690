// Game integration: is the game running, is its launcher installed, start it through the
// launcher's URL scheme. No state, no cache, no lock. game.cpp holds what both builds share,
// game_win.cpp and game_posix.cpp the launcher of each.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace mirel {

inline constexpr std::string_view kGameExeName = "Invokers.exe";
inline constexpr std::string_view kLauncherKey = "Software\\Classes\\invokers-titan-legacy";
inline constexpr std::string_view kLauncherLink = "invokers-titan-legacy://";

// True while a process whose executable file name is "Invokers.exe" (name compared by Unicode
// simple case folding) runs as the player: a live process of the helper's own user (on Windows
// also in its session; natively not a zombie). Another user's game is not this player's. Every
// failure reads as false.
bool gameRunning();
// True when the helper can start the game: on Windows when the launcher's URL scheme is
// registered for the user or the machine; natively when the snapshot folder in use was found in
// a Proton prefix (steamapps/compatdata/<app>/pfx), whose Steam app the helper can start, and
// xdg-open or gio is there to start it with (canOpenLinks).
bool launcherInstalled();
// Starts the game when launcherInstalled() and answers true: opens the launcher's link on
// Windows, natively steam://rungameid/<app> through the desktop's opener (shellOpen). Answers
// false and opens nothing otherwise. True does not mean that the game started.
bool launchGame();
// The text of the launch endpoint's 404, when launchGame() answered false: on Windows that the
// game is not installed; natively that the helper cannot start it from here (the game may well
// be installed, under Wine or Proton, but nothing here can start it).
#ifdef _WIN32
inline constexpr std::string_view kCannotLaunchText = "Invokers: Titan Legacy isn't installed on this PC";
#else
inline constexpr std::string_view kCannotLaunchText = "Mirel Helper can't start Invokers: Titan Legacy from here";
#endif

// Pure: the Steam link that starts an app, "steam://rungameid/<app>"; nullopt when `app` is not
// an app id (digits only), so that no folder name can add to the link.
std::optional<std::string> steamGameLink(std::string_view app);

// Pure: does an executable file name match the game's, by simple case folding?
bool isGameExeName(std::string_view exeName);

}  // namespace mirel
