#include "api/gate.h"

#include <algorithm>
#include <string_view>

#include "api/endpoints.h"
#include "api/json.h"
#include "api/peer_owner.h"
#include "build_config.h"

namespace mirel {

const std::array<std::string, 4> allowedOrigins = {
    std::string("https://") + build::kSiteHost,
    std::string("https://www.") + build::kSiteHost,
    "http://localhost:4173",
    "http://127.0.0.1:4173",
};

namespace {

// The Host texts that address this helper: the loopback address or name, with the port.
const std::array<std::string, 2> allowedHosts = {
    "127.0.0.1:" + std::to_string(kPort),
    "localhost:" + std::to_string(kPort),
};

bool contains(const auto& list, std::string_view text) {
  return std::find(list.begin(), list.end(), text) != list.end();
}

}  // namespace

void route(Reply& reply, const Request& request) {
  // Every reply, refusals included, is uncacheable (and closes its connection: Reply says so).
  reply.setHeader("Cache-Control", "no-store");

  // First of all, for every method and path: 127.0.0.1 is every local user's address, and only
  // the helper's own user may use it. Like every refusal, this one carries no CORS headers. A
  // request made inside the program has no connection.
  if (request.connection) {
    const PeerVerdict peer = judgePeer(*request.connection);
    if (peer.owner == PeerOwner::OtherUser) {
      writeJSONError(reply, 403, kOtherUserText);
      reply.setNote(std::string(kOtherUserText) + " (" + peer.detail + ")");
      return;
    }
  }

  // Exact texts only: a page can make a browser send requests to any name that resolves to the
  // loopback address (DNS rebinding), and such a request carries that name as its Host.
  if (!contains(allowedHosts, request.host)) {
    writeJSONError(reply, 403, "wrong host");
    return;
  }

  // An empty Origin value counts as none.
  const std::string_view origin = request.header("Origin");
  if (!origin.empty()) {
    if (!contains(allowedOrigins, origin)) {
      writeJSONError(reply, 403, "this site may not use Mirel Helper");
      return;
    }
    reply.setHeader("Access-Control-Allow-Origin", origin);
    reply.setHeader("Vary", "Origin");
    reply.setHeader("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
    // Lets a page of a public site reach this loopback address (Private Network Access).
    reply.setHeader("Access-Control-Allow-Private-Network", "true");
    reply.setHeader("Access-Control-Expose-Headers", "X-File-Modified");
  }

  // Preflight, for any path: answered before the path is looked at.
  if (request.method == "OPTIONS") {
    reply.writeStatus(204);
    return;
  }

  // Without an Origin (a tab opened on the API, a program), only the paths whose rows allow it,
  // with any method (a wrong one then gets the endpoints' own refusal).
  if (origin.empty() && std::ranges::none_of(routes(), [&](const Route& r) {
        return r.withoutOrigin && r.matchesPath(request.path);
      })) {
    writeJSONError(reply, 403, "open Vantoria to use Mirel Helper");
    return;
  }

  dispatch(reply, request);
}

}  // namespace mirel
