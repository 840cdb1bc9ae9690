#include "app/demo_posix.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <span>
#include <system_error>
#include <thread>

#include "api/status_record.h"
#include "snapshots/snapshots.h"
#include "winplat/diagnostics.h"
#include "winplat/platform.h"
#include "winplat/posix.h"

namespace mirel {
namespace {

// The sample files of examples/snapshots, compiled in (the demo runs from anywhere).
constexpr unsigned char kHeroes[] = {
#include "demo_PlayerHeroesModel.inc"
};
constexpr unsigned char kAnimas[] = {
#include "demo_PlayerAnimasModel.inc"
};
constexpr unsigned char kPlayer[] = {
#include "demo_PlayerModel.inc"
};
constexpr unsigned char kRelics[] = {
#include "demo_PlayerRelicsModel.inc"
};

struct Sample {
  std::string_view name;
  std::span<const unsigned char> bytes;
};
constexpr std::array<Sample, 4> kSamples = {{
    {snapshotFiles[0], kHeroes},
    {snapshotFiles[1], kAnimas},
    {snapshotFiles[2], kPlayer},
    {snapshotFiles[3], kRelics},
}};

std::unexpected<Error> errnoError(std::string_view what, const std::string& path) {
  const int code = errno;
  return fail(posixCode(code), std::string(what) + " " + path + ": " + errorText(code));
}

// Writes the samples into `folder` in place, as the game writes its files; then dates them
// `dated` unless nullopt (they keep the time of the write).
Status writeSamples(const std::string& folder, std::optional<int64_t> dated) {
  for (const Sample& s : kSamples) {
    const std::string path = joinPathPosix(folder, s.name);
    const posix::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd) return errnoError("cannot write", path);
    size_t done = 0;
    while (done < s.bytes.size()) {
      const ssize_t n = ::write(fd.get(), s.bytes.data() + done, s.bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return errnoError("cannot write", path);
      done += static_cast<size_t>(n);
    }
    if (dated) {
      const timespec times[2] = {{*dated, 0}, {*dated, 0}};
      if (::futimens(fd.get(), times) != 0) return errnoError("cannot set the time of", path);
    }
  }
  return ok();
}

// The demo's game: runs from a launch until its time is up and its save is written.
class DemoGame {
 public:
  DemoGame(std::string folder, std::chrono::seconds time) : folder_(std::move(folder)), time_(time) {}

  bool running() {
    const std::lock_guard lock(mutex_);
    return end_.has_value();
  }

  bool launch() {
    {
      const std::lock_guard lock(mutex_);
      if (end_) return true;  // as a launcher does, it leaves a running game alone
      end_ = std::chrono::steady_clock::now() + time_;
    }
    changed_.notify_all();
    return true;
  }

  // The thread that ends each run: it saves, and only then does the game show as stopped, so
  // that the stop and the save are seen together.
  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [this] { return end_.has_value(); });
      const auto end = *end_;
      (void)changed_.wait_until(lock, end, [] { return false; });  // false: its time is up
      lock.unlock();
      if (const Status saved = writeSamples(folder_, std::nullopt); !saved) {
        reportFailure("the demo's game could not save", saved.error().text);
      }
      lock.lock();
      end_.reset();
    }
  }

 private:
  const std::string folder_;
  const std::chrono::seconds time_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<std::chrono::steady_clock::time_point> end_;
};

}  // namespace

std::chrono::seconds demoGameTime(const std::optional<std::string>& value) {
  if (!value) return kDemoGameTime;
  int seconds = 0;
  const auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), seconds);
  if (ec != std::errc() || end != value->data() + value->size() || seconds < 1 || seconds > 3600) {
    return kDemoGameTime;
  }
  return std::chrono::seconds(seconds);
}

Result<std::string> startDemo(std::chrono::seconds gameTime) {
  std::string base = environment("TMPDIR").value_or(std::string());
  if (!base.starts_with('/')) base = "/tmp";
  std::string folder = joinPathPosix(base, "mirel-helper-demo-XXXXXX");
  if (::mkdtemp(folder.data()) == nullptr) return errnoError("cannot create", folder);
  if (Status s = writeSamples(folder, kDemoRosterTime); !s) {
    removeDemoFolder(folder);
    return std::unexpected(s.error());
  }
  // The process's one game, alive until it ends (its thread never returns).
  auto* game = new DemoGame(folder, gameTime);
  try {
    std::thread([game] { game->run(); }).detach();
  } catch (const std::system_error& e) {
    removeDemoFolder(folder);
    return fail(kErrorNotSupported, std::string("cannot start the demo's game: ") + e.what());
  }
  setGameSource({
      .running = [game] { return game->running(); },
      .launcherInstalled = [] { return true; },
      .launch = [game] { return game->launch(); },
  });
  return folder;
}

void removeDemoFolder(const std::string& folder) {
  for (const Sample& s : kSamples) (void)::unlink(joinPathPosix(folder, s.name).c_str());  // a missing file is fine
  (void)::rmdir(folder.c_str());  // stays if someone put more into it
}

}  // namespace mirel
