/*
 * Sends one request per table row through `route` and checks the whole outcome of the gate:
 * status, error text and CORS headers. The rows pin an order of judgement: a wrong Host is refused
 * even on a preflight, a refused Origin is too, and only then does OPTIONS get its 204, before the
 * path is looked at. A request without Origin gets past the gate only for the exact status path.
 * What passes is answered by the endpoints, so their 200, 404 and 405 appear in the table as well.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "api/gate.h"
#include "build_config.h"
#include "tests/unit/api/capture.h"

namespace mirel {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// The host comes from the build configuration, so the rows follow the site this build is made for.
// These strings must stay above the table, which copies them.
const std::string kSite = std::string("https://") + build::kSiteHost;
const std::string kWwwSite = std::string("https://www.") + build::kSiteHost;
constexpr const char* kDev = "http://localhost:4173";
constexpr const char* kHost = "127.0.0.1:47313";

// These must equal the gate's own texts byte for byte, because the test compares the complete JSON
// body, not a part of it.
constexpr const char* kWrongHost = "wrong host";
constexpr const char* kWrongSite = "this site may not use Mirel Helper";
constexpr const char* kNoOrigin = "open Vantoria to use Mirel Helper";

// Rows fill this by position, so a new field in the middle would shift the values of the whole
// table. `headers` keeps order and duplicates, which the two-Origin rows need.
struct GateCase {
  std::string name;
  std::string method, path, host;
  Headers headers;
  int wantStatus;
  std::string wantError;  // the refusal's text; "" when the body is not the gate's to judge
  std::string wantCors;   // the echoed Origin; "" when no CORS header may be sent
};

// GoogleTest finds this by argument type and prints the row's name on failure; without it the
// struct would be shown as raw bytes.
void PrintTo(const GateCase& c, std::ostream* os) { *os << c.name; }

class GateTest : public ::testing::TestWithParam<GateCase> {};

TEST_P(GateTest, Judges) {
  const GateCase& c = GetParam();
  const testing::Response sent = testing::send(route, testing::makeRequest(c.method, c.path, c.host, c.headers));
  EXPECT_EQ(sent.status, c.wantStatus);
  // Refusals, preflights and endpoint replies alike must carry these two headers, so they are
  // checked before any branch on the row.
  EXPECT_EQ(sent.header("Cache-Control"), "no-store");
  EXPECT_EQ(sent.header("Connection"), "close");
  // For `kWrongHost` the expected body is {"error":"wrong host"}. Rows with an empty text skip
  // this, since a status reply's body belongs to the endpoint.
  if (!c.wantError.empty()) {
    EXPECT_EQ(sent.body, R"({"error":")" + c.wantError + R"("})");
  }

  if (c.wantCors.empty()) {
    // A refused Origin must get no CORS header at all, not just no echo; this also holds for a
    // request that passes without Origin.
    for (const char* name : {"Access-Control-Allow-Origin", "Vary", "Access-Control-Allow-Methods",
                             "Access-Control-Allow-Private-Network", "Access-Control-Expose-Headers"}) {
      EXPECT_EQ(sent.header(name), std::nullopt) << name;
    }
  } else {
    // The reply echoes the one Origin that was sent, so it depends on that header, and `Vary` has
    // to tell caches so.
    EXPECT_EQ(sent.header("Access-Control-Allow-Origin"), c.wantCors);
    EXPECT_EQ(sent.header("Vary"), "Origin");
    EXPECT_EQ(sent.header("Access-Control-Allow-Methods"), "GET, POST, OPTIONS");
    EXPECT_EQ(sent.header("Access-Control-Allow-Private-Network"), "true");
    // A page's script can read this non-standard header across origins only if it is exposed here.
    EXPECT_EQ(sent.header("Access-Control-Expose-Headers"), "X-File-Modified");
  }
  // These stay absent in both branches above, so a preflight grants no extra request headers and
  // no credentials.
  for (const char* name : {"Access-Control-Allow-Headers", "Access-Control-Allow-Credentials",
                           "Access-Control-Max-Age"}) {
    EXPECT_EQ(sent.header(name), std::nullopt) << name;
  }
  if (c.wantStatus == 204) {
    EXPECT_EQ(sent.body, "");
    EXPECT_EQ(sent.header("Content-Type"), std::nullopt);
  }
}

// Column order is name, method, path, host, headers, status, error, CORS origin. Two rows show why
// the last two are separate: lower-case "options" with the site's Origin passes the gate and fails
// in the endpoint, giving 405 "GET only" with CORS headers, while the same kind of 405 without
// Origin has none.
INSTANTIATE_TEST_SUITE_P(
    Table, GateTest,
    ::testing::Values(
        // The allowed origins, on both host texts.
        GateCase{"dev origin via localhost", "GET", "/v1/status", "localhost:47313", {{"Origin", kDev}}, 200, "", kDev},
        GateCase{"site origin", "GET", "/v1/status", kHost, {{"Origin", kSite}}, 200, "", kSite},
        GateCase{"www site origin", "GET", "/v1/status", kHost, {{"Origin", kWwwSite}}, 200, "", kWwwSite},
        GateCase{"loopback dev origin", "GET", "/v1/status", kHost, {{"Origin", "http://127.0.0.1:4173"}}, 200, "",
                 "http://127.0.0.1:4173"},
        GateCase{"lower-case header name", "GET", "/v1/status", kHost, {{"origin", kSite}}, 200, "", kSite},
        GateCase{"first of two Origins, allowed", "GET", "/v1/status", kHost,
                 {{"Origin", kDev}, {"Origin", "https://evil.example"}}, 200, "", kDev},
        GateCase{"first of two Origins, refused", "GET", "/v1/status", kHost,
                 {{"Origin", "https://evil.example"}, {"Origin", kDev}}, 403, kWrongSite, ""},
        // Host texts: exact, with the port.
        GateCase{"host upper case", "GET", "/v1/status", "LOCALHOST:47313", {{"Origin", kDev}}, 403, kWrongHost, ""},
        GateCase{"host without port", "GET", "/v1/status", "127.0.0.1", {}, 403, kWrongHost, ""},
        GateCase{"IPv6 host", "GET", "/v1/status", "[::1]:47313", {}, 403, kWrongHost, ""},
        GateCase{"other port", "GET", "/v1/status", "127.0.0.1:47314", {}, 403, kWrongHost, ""},
        GateCase{"rebinding name", "GET", "/v1/status", "evil.example:47313", {{"Origin", kDev}}, 403, kWrongHost, ""},
        GateCase{"no host", "GET", "/v1/status", "", {}, 403, kWrongHost, ""},
        GateCase{"preflight with wrong host", "OPTIONS", "/v1/status", "localhost", {{"Origin", kDev}}, 403, kWrongHost,
                 ""},
        // Origins: whole text, byte for byte.
        GateCase{"trailing slash", "GET", "/v1/status", kHost, {{"Origin", "http://localhost:4173/"}}, 403, kWrongSite,
                 ""},
        GateCase{"null origin", "GET", "/v1/status", kHost, {{"Origin", "null"}}, 403, kWrongSite, ""},
        GateCase{"site over http", "GET", "/v1/status", kHost, {{"Origin", std::string("http://") + build::kSiteHost}},
                 403, kWrongSite, ""},
        GateCase{"site with default port", "GET", "/v1/status", kHost, {{"Origin", kSite + ":443"}}, 403, kWrongSite,
                 ""},
        GateCase{"scheme in upper case", "GET", "/v1/status", kHost,
                 {{"Origin", std::string("HTTPS://") + build::kSiteHost}}, 403, kWrongSite, ""},
        GateCase{"refused origin on preflight", "OPTIONS", "/v1/status", kHost, {{"Origin", "https://evil.example"}},
                 403, kWrongSite, ""},
        // An empty Origin is no Origin.
        GateCase{"empty origin, status", "GET", "/v1/status", kHost, {{"Origin", ""}}, 200, "", ""},
        GateCase{"empty origin, file", "GET", "/v1/file/PlayerModel.dat", kHost, {{"Origin", ""}}, 403, kNoOrigin, ""},
        // Preflight comes before the path rule, for any path.
        GateCase{"preflight without origin", "OPTIONS", "/anything", kHost, {}, 204, "", ""},
        GateCase{"preflight with origin", "OPTIONS", "/v1/file/PlayerModel.dat", kHost, {{"Origin", kSite}}, 204, "",
                 kSite},
        GateCase{"lower-case options is no preflight", "options", "/v1/status", kHost, {{"Origin", kSite}}, 405,
                 "GET only", kSite},
        // Without Origin only the status, with any method.
        GateCase{"launch without origin", "POST", "/v1/launch-game", kHost, {}, 403, kNoOrigin, ""},
        GateCase{"file without origin", "GET", "/v1/file/PlayerModel.dat", kHost, {}, 403, kNoOrigin, ""},
        GateCase{"status path variant without origin", "GET", "/v1/status/", kHost, {}, 403, kNoOrigin, ""},
        GateCase{"POST status without origin", "POST", "/v1/status", kHost, {}, 405, "GET only", ""},
        GateCase{"status without origin", "GET", "/v1/status", kHost, {}, 200, "", ""},
        // Refused or not, an allowed Origin's replies from the endpoints carry CORS headers.
        GateCase{"endpoint error with origin", "GET", "/v1/nothing", kHost, {{"Origin", kDev}}, 404, "not found",
                 kDev}));

}  // namespace
}  // namespace mirel
