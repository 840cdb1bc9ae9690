#include "api/endpoints.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "api/json.h"
#include "build_config.h"
#include "game/game.h"
#include "snapshots/snapshots.h"

namespace mirel {
namespace {

constexpr std::string_view kFilePrefix = "/v1/file/";

// How many file replies may hold a read buffer at once, and how long a reply waits for one of
// them before it takes a buffer of its own.
constexpr size_t kFileBuffers = 8;
constexpr auto kFileBufferWait = std::chrono::seconds(1);

// Memory for file replies, reused from one request to the next. A fresh buffer for every
// request would cost a page fault for each of its pages, which for a large file is most of the
// reply's time, and many requests at once would each hold a copy of the file. Only the memory is
// reused: every request reads its file anew into it. The buffers are kept until the server goes
// idle (releaseFileBuffers); freeing them whenever no reply holds one would make a steady stream
// of requests, which often has none in flight for a moment, fault its buffers in again and again.
class FileBuffers {
 public:
  // A buffer for one reply, given back when it goes out of scope. While kFileBuffers replies
  // hold one, it waits; past kFileBufferWait (the clients of those replies may be reading
  // slowly, and a stalled write is given up only after seconds) it is a fresh buffer of its own.
  class Lease {
   public:
    explicit Lease(FileBuffers& pool) : pool_(pool) { pooled_ = pool_.take(bytes_); }
    ~Lease() {
      if (pooled_) pool_.give(std::move(bytes_));
    }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    std::string& bytes() { return bytes_; }

   private:
    FileBuffers& pool_;
    std::string bytes_;
    bool pooled_ = false;
  };

  // Frees the kept buffers that no reply holds.
  void releaseUnused() {
    std::vector<std::string> unused;  // destroyed after the lock is released
    const std::lock_guard lock(mutex_);
    unused.swap(idle_);
  }

 private:
  bool take(std::string& out) {
    std::unique_lock lock(mutex_);
    if (!freed_.wait_for(lock, kFileBufferWait, [this] { return leased_ < kFileBuffers; })) return false;
    ++leased_;
    if (!idle_.empty()) {
      out = std::move(idle_.back());
      idle_.pop_back();
    }
    return true;
  }

  void give(std::string&& bytes) {
    {
      const std::lock_guard lock(mutex_);
      --leased_;
      idle_.push_back(std::move(bytes));
    }
    freed_.notify_one();
  }

  std::mutex mutex_;
  std::condition_variable freed_;
  size_t leased_ = 0;
  std::vector<std::string> idle_;
};

// Never destroyed: connection threads may still use it while the process ends.
FileBuffers& fileBuffers() {
  static FileBuffers* const pool = new FileBuffers;
  return *pool;
}

void statusEndpoint(Reply& reply) {
  // Each answer is read afresh; the state makes its own read of the roster files' times.
  const std::optional<FileTime> saved = lastSaved();
  const bool running = gameRunning();
  std::string path = displayDir();
  const SyncState sync = state();
  const bool launcher = launcherInstalled();

  JsonObject record = {
      {"app", std::string("Mirel Helper")},
      {"version", std::string(build::kVersion)},
      {"platform", std::string(build::kPlatform)},
      {"path", std::move(path)},
      {"found", saved.has_value()},
      {"saved", saved ? JsonValue(unixMillis(*saved)) : JsonValue(nullptr)},
      {"state", std::string(text(sync))},
      {"game", std::string(running ? "running" : "stopped")},
      {"launcher", launcher},
  };
  writeJSON(reply, 200, record);
}

void fileEndpoint(Reply& reply, std::string_view name) {
  // The name is only compared, never interpreted, so nothing but these four files is reachable.
  if (std::find(snapshotFiles.begin(), snapshotFiles.end(), name) == snapshotFiles.end()) {
    writeJSONError(reply, 404, "unknown file");
    return;
  }
  const std::string path = snapshotPath(name);
  FileBuffers::Lease buffer(fileBuffers());
  std::string& bytes = buffer.bytes();
  if (!readWholeFile(path, bytes)) {
    writeJSONError(reply, 404, std::string(name) + " not found. Is the game installed?");
    return;
  }
  reply.setHeader("Content-Type", "application/octet-stream");
  // Taken after the read: if the game saves in between, the time is that of the newer version.
  if (const Result<FileTime> modified = fileModified(path)) {
    reply.setHeader("X-File-Modified", std::to_string(unixMillis(*modified)));
  }
  reply.setHeader("Content-Length", std::to_string(bytes.size()));
  reply.writeStatus(200);
  reply.writeBody(bytes);
}

void launchEndpoint(Reply& reply) {
  if (launchGame()) {
    writeJSON(reply, 200, {{"ok", true}});
  } else {
    writeJSONError(reply, 404, "Invokers: Titan Legacy isn't installed on this PC");
  }
}

}  // namespace

void releaseFileBuffers() { fileBuffers().releaseUnused(); }

void dispatch(Reply& reply, const Request& request) {
  const std::string_view path = request.path;
  if (request.method == "POST" && path == "/v1/launch-game") {
    launchEndpoint(reply);
  } else if (request.method == "GET") {
    if (path == "/v1/status") {
      statusEndpoint(reply);
    } else if (path.starts_with(kFilePrefix)) {
      fileEndpoint(reply, path.substr(kFilePrefix.size()));
    } else {
      writeJSONError(reply, 404, "not found");
    }
  } else {
    writeJSONError(reply, 405, "GET only");
  }
}

int64_t unixMillis(FileTime t) {
  // sec is already rounded down and nsec counts forwards from it, so truncating nsec drops any
  // fraction of a millisecond towards the earlier time, before 1970 as well. Times beyond the
  // 64-bit range of milliseconds saturate instead of overflowing.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  const int64_t millis = static_cast<int64_t>(t.nsec / 1'000'000);
  if (t.sec > (kMax - millis) / 1000) return kMax;
  if (t.sec < kMin / 1000) return kMin;
  return t.sec * 1000 + millis;
}

}  // namespace mirel
