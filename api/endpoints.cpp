#include "api/endpoints.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "api/json.h"
#include "api/limits.h"
#include "api/shared_probe.h"
#include "build_config.h"
#include "game/game.h"
#include "snapshots/snapshots.h"
#include "winplat/filetime.h"

namespace mirel {
namespace {

using Clock = std::chrono::steady_clock;

// What a file reply that found no room tells the client.
constexpr std::string_view kRetryAfterSeconds = "1";

// The file limits: the helper's defaults.
const ServeLimits& limits() {
  static const ServeLimits* const defaults = new ServeLimits;
  return *defaults;
}

// Memory for file replies, reused from one request to the next and bounded as a whole. A fresh
// buffer for every request would cost a page fault for each of its pages, which for a large file
// is most of the reply's time. Only the memory is reused: every request reads its file anew into
// it. All buffers, those replies hold and those kept for the next ones, count against
// ServeLimits::fileReplyBytes; a reply that needs more room than is left first frees kept buffers, then
// waits for replies to end. A reply alone may take more than the bound, so that a file larger
// than it can still be served, one at a time. The kept buffers are freed when the server goes
// idle (releaseFileBuffers); freeing them whenever no reply holds one would make a steady stream
// of requests, which often has none in flight for a moment, fault its buffers in again and again.
class FileBuffers {
  struct Buffer {
    std::unique_ptr<char[]> bytes;
    size_t capacity = 0;
  };

 public:
  // A buffer for one reply, given back when it goes out of scope.
  class Lease {
   public:
    explicit Lease(FileBuffers& pool) : pool_(pool) {}
    ~Lease() {
      if (held_) pool_.give(std::move(buffer_));
    }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    // Makes the buffer at least `size` bytes; false when the bound left no room before `deadline`
    // (or the memory could not be had).
    bool reserve(size_t size, Clock::time_point deadline) {
      return buffer_.capacity >= size || pool_.grow(buffer_, held_, size, deadline);
    }
    char* data() { return buffer_.bytes.get(); }

   private:
    FileBuffers& pool_;
    Buffer buffer_;
    bool held_ = false;
  };

  // Frees the kept buffers that no reply holds.
  void releaseUnused() {
    std::vector<Buffer> unused;  // destroyed after the lock is released
    const std::lock_guard lock(mutex_);
    unused.swap(kept_);
    keptBytes_ = 0;
  }

  size_t bytes() const {
    const std::lock_guard lock(mutex_);
    return heldBytes_ + keptBytes_;
  }

 private:
  bool grow(Buffer& buffer, bool& held, size_t size, Clock::time_point deadline) {
    std::vector<Buffer> unused;  // kept buffers freed to make room, destroyed after the lock
    std::unique_lock lock(mutex_);
    if (!held) {
      held = true;
      // The smallest kept buffer that is large enough, or else the largest.
      auto pick = kept_.end();
      for (auto it = kept_.begin(); it != kept_.end(); ++it) {
        const bool fits = it->capacity >= size;
        if (pick == kept_.end() || (fits && (pick->capacity < size || it->capacity < pick->capacity)) ||
            (!fits && pick->capacity < size && it->capacity > pick->capacity)) {
          pick = it;
        }
      }
      if (pick != kept_.end()) {
        buffer = std::move(*pick);
        kept_.erase(pick);
        keptBytes_ -= buffer.capacity;
        heldBytes_ += buffer.capacity;
        if (buffer.capacity >= size) return true;
      }
    }
    for (;;) {
      const size_t extra = size - buffer.capacity;
      while (heldBytes_ + keptBytes_ + extra > limits().fileReplyBytes && !kept_.empty()) {
        keptBytes_ -= kept_.back().capacity;
        unused.push_back(std::move(kept_.back()));
        kept_.pop_back();
      }
      const bool alone = heldBytes_ == buffer.capacity;
      if (heldBytes_ + extra <= limits().fileReplyBytes || alone) {
        heldBytes_ += extra;  // counted before the allocation, which runs without the lock
        lock.unlock();
        unused.clear();
        Buffer fresh{std::unique_ptr<char[]>(new (std::nothrow) char[size]), size};
        lock.lock();
        if (!fresh.bytes) {
          heldBytes_ -= extra;
          lock.unlock();
          freed_.notify_all();
          return false;
        }
        // What the smaller buffer holds goes over (a read that found the file grown goes on).
        if (buffer.capacity > 0) std::memcpy(fresh.bytes.get(), buffer.bytes.get(), buffer.capacity);
        buffer = std::move(fresh);  // the smaller one it replaces is freed here
        return true;
      }
      if (freed_.wait_until(lock, deadline) == std::cv_status::timeout && Clock::now() >= deadline) return false;
    }
  }

  void give(Buffer&& buffer) {
    Buffer unused;  // freed after the lock is released when not kept
    {
      const std::lock_guard lock(mutex_);
      heldBytes_ -= buffer.capacity;
      if (buffer.capacity > 0 && kept_.size() < limits().keptBuffers) {
        keptBytes_ += buffer.capacity;
        kept_.push_back(std::move(buffer));
      } else {
        unused = std::move(buffer);
      }
    }
    freed_.notify_all();
  }

  mutable std::mutex mutex_;
  std::condition_variable freed_;
  size_t heldBytes_ = 0;  // capacity of the buffers replies hold
  size_t keptBytes_ = 0;  // capacity of the kept buffers
  std::vector<Buffer> kept_;
};

// Never destroyed: connection threads may still use it while the process ends.
FileBuffers& fileBuffers() {
  static FileBuffers* const pool = new FileBuffers;
  return *pool;
}

// What a status record reads from the system: the roster files' times, the process walk and
// the launcher's registration.
struct StatusProbe {
  std::optional<FileTime> saved;
  bool running = false;
  bool launcher = false;
};

// Status requests that arrive together share one probe that started after they all arrived:
// under a flood of them each request waits for at most the probe under way and one more,
// instead of queueing behind one probe of its own per request.
SharedProbe<StatusProbe>& statusProbes() {
  static auto* const probes =
      new SharedProbe<StatusProbe>([] { return StatusProbe{lastSaved(), gameRunning(), launcherInstalled()}; });
  return *probes;
}

void statusEndpoint(Reply& reply, const Request&, std::string_view) {
  const StatusProbe probe = statusProbes().get();
  // The state is judged from the same time the record shows, so the two always agree.
  const SyncState sync = syncStateAt(probe.saved, now());

  JsonObject record = {
      {"app", std::string("Mirel Helper")},
      {"version", std::string(build::kVersion)},
      {"platform", std::string(build::kPlatform)},
      {"path", displayDir()},
      {"found", probe.saved.has_value()},
      {"saved", probe.saved ? JsonValue(unixMillis(*probe.saved)) : JsonValue(nullptr)},
      {"state", std::string(syncStateName(sync))},
      {"game", std::string(probe.running ? "running" : "stopped")},
      {"launcher", probe.launcher},
  };
  writeJSON(reply, 200, record);
}

void busy(Reply& reply, std::string_view why) {
  reply.setHeader("Retry-After", kRetryAfterSeconds);
  writeJSONError(reply, 503, why);
}

void fileEndpoint(Reply& reply, const Request&, std::string_view name) {
  // The name is only compared, never interpreted, so nothing but these four files is reachable.
  if (std::find(snapshotFiles.begin(), snapshotFiles.end(), name) == snapshotFiles.end()) {
    writeJSONError(reply, 404, "unknown file");
    return;
  }
  const std::string missing = std::string(name) + " not found. Is the game installed?";
  const Result<OpenFile> file = openRegularFile(snapshotPath(name));
  if (!file) {
    writeJSONError(reply, 404, missing);
    return;
  }
  const auto deadline = Clock::now() + limits().fileRoomWait;
  FileBuffers::Lease buffer(fileBuffers());
  // The time is taken from the open file before its bytes are read, and the bytes are read
  // again when the file changed meanwhile: the time sent is never newer than the bytes. (A time
  // taken after the read would label the bytes of a version with the time of a newer one that
  // the game saved meanwhile, and a page that keys on it would never fetch that newer one.)
  for (int attempt = 1;; ++attempt) {
    const Result<FileVersion> before = fileVersion(*file);
    if (!before) {
      writeJSONError(reply, 404, missing);
      return;
    }
    // One byte more than the size, so that a file that grew since is noticed; a file that did is
    // read on to its end in a larger buffer.
    const size_t want = before->size < limits().maxFileBytes ? static_cast<size_t>(before->size) : limits().maxFileBytes;
    size_t room = want + 1;
    size_t got = 0;
    bool failed = false;
    for (;;) {
      if (!buffer.reserve(room, deadline)) {
        busy(reply, "too many file replies at once; try again shortly");
        return;
      }
      const Result<size_t> n = readAt(*file, got, buffer.data() + got, room - got);
      if (!n) {
        failed = true;
        break;
      }
      got += *n;
      if (got < room || room >= limits().maxFileBytes) break;
      room = std::min(room * 2, limits().maxFileBytes);
    }
    if (failed) {
      writeJSONError(reply, 404, missing);
      return;
    }
    const Result<FileVersion> after = fileVersion(*file);
    const bool unchanged = after && *after == *before && got == want;
    // A file that changes on every read (rewritten in place again and again) is served from the
    // last read that reached its end, still with the time taken before it: never newer than its
    // bytes, so a page that keys on the time fetches the file again once it sees the newer save.
    if (unchanged || (attempt == limits().readAttempts && got < room)) {
      reply.setHeader("Content-Type", "application/octet-stream");
      reply.setHeader("X-File-Modified", std::to_string(unixMillis(before->modified)));
      reply.setHeader("Content-Length", std::to_string(got));
      reply.writeStatus(200);
      reply.writeBody({buffer.data(), got});
      return;
    }
    if (attempt == limits().readAttempts) {
      // Still growing past every read, or larger than any snapshot file could be.
      busy(reply, std::string(name) + " is being written; try again shortly");
      return;
    }
  }
}

void launchEndpoint(Reply& reply, const Request&, std::string_view) {
  if (launchGame()) {
    writeJSON(reply, 200, {{"ok", true}});
  } else {
    writeJSONError(reply, 404, kCannotLaunchText);
  }
}

constexpr Route kRoutes[] = {
    {.method = "GET", .path = "/v1/status", .withoutOrigin = true, .handler = statusEndpoint},
    {.method = "GET", .path = "/v1/file/", .prefix = true, .handler = fileEndpoint},
    {.method = "POST", .path = "/v1/launch-game", .handler = launchEndpoint},
};

}  // namespace

std::span<const Route> routes() { return kRoutes; }

void releaseFileBuffers() { fileBuffers().releaseUnused(); }

size_t fileBufferBytes() { return fileBuffers().bytes(); }

void dispatch(Reply& reply, const Request& request) {
  for (const Route& r : kRoutes) {
    if (r.method == request.method && r.matchesPath(request.path)) {
      r.handler(reply, request, std::string_view(request.path).substr(r.path.size()));
      return;
    }
  }
  if (request.method == "GET") {
    writeJSONError(reply, 404, "not found");
  } else {
    writeJSONError(reply, 405, "GET only");
  }
}

}  // namespace mirel
