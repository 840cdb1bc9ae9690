// The request handler: the gate (host check, origin allow-list, CORS, preflight) in front of
// the endpoints.
#pragma once

#include <array>
#include <string>

#include "api/http.h"

namespace mirel {

// The four origins whose pages may use the API; built once at program start.
extern const std::array<std::string, 4> allowedOrigins;

void route(Reply& reply, const Request& request);

}  // namespace mirel
