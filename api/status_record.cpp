#include "api/status_record.h"

#include <utility>

#include "api/json.h"
#include "build_config.h"
#include "game/game.h"
#include "snapshots/snapshots.h"
#include "winplat/filetime.h"

namespace mirel {

std::string statusRecordJSON(const StatusFacts& facts, std::string_view path, FileTime now) {
  const SyncState sync = syncStateAt(facts.saved, now);
  const JsonObject record = {
      {"app", std::string("Mirel Helper")},
      {"version", std::string(build::kVersion)},
      {"platform", std::string(build::kPlatform)},
      {"path", std::string(path)},
      {"found", facts.saved.has_value()},
      {"saved", facts.saved ? JsonValue(unixMillis(*facts.saved)) : JsonValue(nullptr)},
      {"state", std::string(syncStateName(sync))},
      {"game", std::string(facts.running ? "running" : "stopped")},
      {"launcher", facts.launcher},
  };
  return encodeJSON(record);
}

namespace {
GameSource& source() {
  static auto* const s = new GameSource{gameRunning, launcherInstalled, launchGame};
  return *s;
}
}  // namespace

const GameSource& gameSource() { return source(); }
void setGameSource(GameSource s) { source() = std::move(s); }

SharedWalk::SharedWalk(std::function<bool()> walk, std::function<Clock::time_point()> clock)
    : walk_(std::move(walk)), clock_(std::move(clock)) {}

SharedWalk::Answer SharedWalk::get() {
  {
    const std::lock_guard lock(mutex_);
    if (sharing_ && last_ && clock_() - last_->at < kMaxAge) return *last_;
  }
  Answer answer{.running = false, .at = clock_()};
  answer.running = walk_();
  const std::lock_guard lock(mutex_);
  // Of walks that ran at once, the one that began last is kept.
  if (sharing_ && (!last_ || last_->at <= answer.at)) last_ = answer;
  return answer;
}

void SharedWalk::setSharing(bool on) {
  const std::lock_guard lock(mutex_);
  sharing_ = on;
  // An answer kept from an earlier stream is not fresh for the next one.
  if (!on) last_.reset();
}

SharedWalk& sharedGameWalk() {
  static auto* const walk =
      new SharedWalk([] { return gameSource().running(); }, [] { return SharedWalk::Clock::now(); });
  return *walk;
}

}  // namespace mirel
