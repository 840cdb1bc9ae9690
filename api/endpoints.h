// The endpoints behind the gate: status, snapshot file and game launch.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "api/http.h"

namespace mirel {

// One endpoint: the method and path it answers, whether a request without an Origin (a tab
// opened on the API, a program) may use it, and its handler. The gate and dispatch both read
// this table, so an endpoint is added by adding its row. Methods and paths compare byte for
// byte; a prefix row takes every path that begins with `path` and hands the handler the rest.
struct Route {
  std::string_view method;
  std::string_view path;
  bool prefix = false;
  bool withoutOrigin = false;
  void (*handler)(Reply& reply, const Request& request, std::string_view rest) = nullptr;

  bool matchesPath(std::string_view p) const { return prefix ? p.starts_with(path) : p == path; }
};
std::span<const Route> routes();

// Runs the endpoint whose row matches the request's method and path. No row: 404 "not found" for
// a GET, 405 "GET only" for any other method. The file endpoint takes its limits and its buffer
// budget from the request's context (what serve() was given); a request without one gets the
// helper's defaults.
void dispatch(Reply& reply, const Request& request);

}  // namespace mirel
