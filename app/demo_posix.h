// The native helper's demo (--demo), for building a page against every state of the helper:
// the sample snapshots served from a folder of the demo's own, the launcher "installed", and a
// game that "runs" for a while after each launch and saves the roster as it ends.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "winplat/result.h"

namespace mirel {

// How long the demo's game runs after a launch, and the variable that shortens it for tests.
inline constexpr std::chrono::seconds kDemoGameTime{60};
inline constexpr std::string_view kDemoGameTimeVariable = "MIREL_DEMO_GAME_SECONDS";
// The game time that `value` (the variable's text, nullopt when unset) asks for: a whole number
// of seconds from 1 to 3600; anything else gives kDemoGameTime.
std::chrono::seconds demoGameTime(const std::optional<std::string>& value);

// The sample roster time of examples/snapshots (2026-01-01 12:00:00 UTC), which the demo's files
// carry until its game first saves.
inline constexpr int64_t kDemoRosterTime = 1'767'268'800;

// Starts the demo: makes a fresh folder under the temporary folder (TMPDIR, else /tmp) named
// mirel-helper-demo-XXXXXX, writes the four sample files into it dated kDemoRosterTime, and
// replaces the game facts that the API reads (setGameSource): the launcher is installed; a
// launch answers true and, unless the game already runs, runs it for `gameTime`, at whose end
// the four files are written again (the game's save: "processing", then "ready" 15 s later).
// Call before serving starts; gives the folder, which the caller serves (MIREL_SNAPSHOTS). Only
// one demo per process.
Result<std::string> startDemo(std::chrono::seconds gameTime);

// Removes the demo's folder and its four files (nothing else in it) when the helper ends.
void removeDemoFolder(const std::string& folder);

}  // namespace mirel
