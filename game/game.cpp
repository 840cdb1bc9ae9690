#include "game/game.h"
// placeholder: replaced by the real implementation
namespace mirel {
bool gameRunning() { return false; }
bool launcherInstalled() { return false; }
bool launchGame() { return false; }
void openURL(std::string_view) {}
bool isGameExeName(std::string_view n) { return n == kGameExeName; }
}  // namespace mirel
