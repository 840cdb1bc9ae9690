// The status record that GET /v1/status answers and the event stream sends, made in one place
// so that both give the same bytes; the game facts both read, which the native demo replaces;
// and the process walk that they share while a stream is open.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "winplat/platform.h"

namespace mirel {

// What a status record reads from the system: the roster files' times, the process walk and
// the launcher's registration.
struct StatusFacts {
  std::optional<FileTime> saved;
  bool running = false;
  bool launcher = false;
};

// The record's JSON text: the facts, with the sync state judged at `now` from the same time the
// record shows (so the two always agree), and `path` as the folder shown.
std::string statusRecordJSON(const StatusFacts& facts, std::string_view path, FileTime now);

// Where the status endpoint, the launch endpoint and the status feed learn of the game: game/'s
// probes (gameRunning, launcherInstalled, launchGame) unless replaced. Replace it only before
// serving starts (the native demo does); it is read without a lock from then on.
struct GameSource {
  std::function<bool()> running;
  std::function<bool()> launcherInstalled;
  std::function<bool()> launch;
};
const GameSource& gameSource();
void setGameSource(GameSource source);

// The process walk that status requests and the status feed share. While sharing is on (a
// stream is open), an answer under kMaxAge old is given again in place of walking anew, so that
// an open page and its stream walk the processes about once every 2 s between them; while it is
// off, every call walks, as status requests always have. Callers that find no fresh answer walk
// at the same time (status requests already share their walks through SharedProbe).
class SharedWalk {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::duration kMaxAge = std::chrono::seconds(2);

  struct Answer {
    bool running = false;
    Clock::time_point at;  // when the walk that gave it began
  };

  SharedWalk(std::function<bool()> walk, std::function<Clock::time_point()> clock);
  Answer get();
  void setSharing(bool on);

 private:
  const std::function<bool()> walk_;
  const std::function<Clock::time_point()> clock_;
  std::mutex mutex_;
  bool sharing_ = false;
  std::optional<Answer> last_;
};

// The helper's one walk, over gameSource().running. Never destroyed.
SharedWalk& sharedGameWalk();

}  // namespace mirel
