#include "api/endpoints.h"

#include <algorithm>
#include <limits>
#include <string>
#include <string_view>

#include "api/json.h"
#include "build_config.h"
#include "game/game.h"
#include "snapshots/snapshots.h"

namespace mirel {
namespace {

constexpr std::string_view kFilePrefix = "/v1/file/";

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
  std::string bytes;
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
