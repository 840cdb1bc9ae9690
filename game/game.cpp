// The game's parts that are the same on both builds; game_win.cpp and game_posix.cpp hold the
// launcher's.
#include "game/game.h"

#include <algorithm>

#include "winplat/platform.h"
#include "winplat/process_user.h"
#include "winplat/unicode.h"

namespace mirel {

bool isGameExeName(std::string_view exeName) { return equalFold(exeName, kGameExeName); }

bool gameRunning() {
  // The name first: it costs nothing, and only the rare process that has it is looked at further.
  return anyProcess([](std::string_view exeName, uint32_t pid) { return isGameExeName(exeName) && isOwnLiveProcess(pid); });
}

std::optional<std::string> steamGameLink(std::string_view app) {
  // Steam's app ids, also those it gives non-Steam games, are decimal numbers of 32 bits.
  if (app.empty() || app.size() > 10 || !std::all_of(app.begin(), app.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  return "steam://rungameid/" + std::string(app);
}

}  // namespace mirel
