#include "api/endpoints.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/file_reply.h"
#include "api/json.h"
#include "api/limits.h"
#include "api/shared_probe.h"
#include "api/status_record.h"
#include "game/game.h"
#include "snapshots/snapshots.h"

namespace mirel {
namespace {

// For a request that did not come through serve() (a test calling the handler directly): the
// helper's default limits and a budget made from them. Never destroyed: threads may still use
// them while the process ends. serve() gives every request it hands on a context of its own.
const ServeContext& defaultContext() {
  static const ServeLimits* const limits = new ServeLimits;
  static auto* const budget =
      new FileBudget(limits->fileReplyBytes, limits->keptBuffers, limits->fileRoomPatience, limits->fileRoomWaiters);
  static const ServeContext* const context = new ServeContext{limits, budget};
  return *context;
}

// Status requests that arrive together share one probe that started after they all arrived:
// under a flood of them each request waits for at most the probe under way and one more,
// instead of queueing behind one probe of its own per request. The process walk in it is the
// one the status feed shares while a stream is open.
SharedProbe<StatusFacts>& statusProbes() {
  static auto* const probes = new SharedProbe<StatusFacts>([] {
    return StatusFacts{lastSaved(), sharedGameWalk().get().running, gameSource().launcherInstalled()};
  });
  return *probes;
}

void statusEndpoint(Reply& reply, const Request&, std::string_view) {
  const StatusFacts facts = statusProbes().get();
  writeJSONText(reply, 200, statusRecordJSON(facts, displayDir(), now()));
}

void fileEndpoint(Reply& reply, const Request& request, std::string_view name) {
  static const FileReads reads = systemFileReads();
  const ServeContext& context = request.context != nullptr ? *request.context : defaultContext();
  serveSnapshotFile(reply, name, *context.fileBudget, reads, *context.limits, context.fileCopies);
}

// The status record as server-sent events: the server writes the stream (api/serve_loop.cpp).
void eventsEndpoint(Reply& reply, const Request& request, std::string_view) {
  if (request.context == nullptr || request.context->statusFeed == nullptr || !reply.startStream()) {
    reply.setHeader("Retry-After", "1");
    writeJSONError(reply, 503, "the event stream is not available; ask for the status instead");
    return;
  }
  reply.setHeader("Content-Type", "text/event-stream");
  reply.writeStatus(200);
}

void launchEndpoint(Reply& reply, const Request&, std::string_view) {
  if (gameSource().launch()) {
    writeJSON(reply, 200, {{"ok", true}});
  } else {
    writeJSONError(reply, 404, kCannotLaunchText);
  }
}

constexpr Route kRoutes[] = {
    {.method = "GET", .path = "/v1/status", .withoutOrigin = true, .handler = statusEndpoint},
    {.method = "GET", .path = "/v1/file/", .prefix = true, .handler = fileEndpoint},
    {.method = "GET", .path = "/v1/events", .handler = eventsEndpoint},
    {.method = "POST", .path = "/v1/launch-game", .handler = launchEndpoint},
};

}  // namespace

std::span<const Route> routes() { return kRoutes; }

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
