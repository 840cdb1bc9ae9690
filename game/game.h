// Game integration: is the game running, is its launcher installed, start it through the
// launcher's URL scheme. No state, no cache, no lock.
#pragma once

#include <string_view>

namespace mirel {

inline constexpr std::string_view kGameExeName = "Invokers.exe";
inline constexpr std::string_view kLauncherKey = "Software\\Classes\\invokers-titan-legacy";
inline constexpr std::string_view kLauncherLink = "invokers-titan-legacy://";

// True while a process whose executable file name is "Invokers.exe" runs (name compared by
// Unicode simple case folding). Every failure reads as false.
bool gameRunning();
// True when the launcher's URL scheme is registered for the user or the machine.
bool launcherInstalled();
// Opens the launcher's link when the launcher is installed and answers true; answers false and
// opens nothing otherwise. True does not mean that the launcher started.
bool launchGame();

// Pure: does an executable file name match the game's, by simple case folding?
bool isGameExeName(std::string_view exeName);

}  // namespace mirel
