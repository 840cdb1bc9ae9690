/*
 * Runs dispatch directly, with no server or connection in between: a request is built in memory,
 * the handler writes to a string sink, and the parsed reply is compared with exact text. The
 * fixture points MIREL_SNAPSHOTS at a temporary folder, so the handler reads the files a test has
 * just put there. A table covers requests that must be refused; the tests after it cover file
 * replies, the status record and a launch without a launcher.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "api/endpoints.h"
#include "build_config.h"
#include "game/game.h"
#include "snapshots/snapshots.h"
#include "tests/unit/api/capture.h"
#include "tests/unit/test_env.h"

namespace mirel {
namespace {

using namespace std::string_literals;
namespace fs = std::filesystem;

// The error for a name outside snapshotFiles. A listed name whose file can't be read gets a
// different text, so the two refusals can be told apart.
constexpr const char* kUnknown = "unknown file";

// A snapshot folder named by MIREL_SNAPSHOTS for the test's duration.
class SnapshotFolder : public ::testing::Test {
 protected:
  // Binary mode keeps "\r\n" unchanged on Windows. The stream is a temporary, so the file is
  // closed before the next statement sets its time or requests it.
  void write(const char* name, const std::string& bytes) {
    std::ofstream(dir_.path() / name, std::ios::binary) << bytes;
  }
  // Call this after write(), since writing again would replace the time. The file must exist, or
  // last_write_time throws. The file clock may have its own epoch, hence the conversion from Unix
  // time.
  void setTime(const char* name, int64_t unixSeconds) {
    const auto sys = std::chrono::sys_seconds(std::chrono::seconds(unixSeconds));
    fs::last_write_time(dir_.path() / name, std::chrono::file_clock::from_sys(sys));
  }
  // The folder as a JSON text literal's contents (a temporary folder holds no quote or control
  // character, so doubling the backslashes is all the escaping it needs).
  std::string jsonFolder() const {
    std::string out;
    for (char c : dir_.text()) {
      if (c == '\\') out += '\\';
      out += c;
    }
    return out;
  }

  // Must be declared before env_, whose initialiser reads dir_.text(). Destruction runs in
  // reverse, so env_ goes while the folder's object still exists.
  testing::TempDir dir_;
  testing::ScopedEnv env_{"MIREL_SNAPSHOTS", dir_.text()};
};

testing::Response get(const std::string& path, const std::string& method = "GET") {
  return testing::send(dispatch, testing::makeRequest(method, path));
}

// wantError is put between JSON quotes unescaped, so it must hold no quote or backslash. path is a
// std::string so that a NUL inside it survives.
struct RouteCase {
  std::string name;
  std::string method, path;
  int wantStatus;
  std::string wantError;
};

void PrintTo(const RouteCase& c, std::ostream* os) { *os << c.name; }

// SnapshotFolder already derives from ::testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class DispatchRouteTest : public SnapshotFolder, public ::testing::WithParamInterface<RouteCase> {};

// Every snapshot file exists, so a request that reaches the disk by a wrong road would be served.
TEST_P(DispatchRouteTest, Routes) {
  for (std::string_view name : snapshotFiles) write(std::string(name).c_str(), "x");
  const RouteCase& c = GetParam();
  const testing::Response sent = get(c.path, c.method);
  EXPECT_EQ(sent.status, c.wantStatus);
  // For "GET only" this gives {"error":"GET only"}, 20 bytes. A HEAD reply must still announce
  // those 20 bytes while sending no body.
  const std::string body = R"({"error":")" + c.wantError + R"("})";
  EXPECT_EQ(sent.header("Content-Type"), "application/json");
  EXPECT_EQ(sent.header("Content-Length"), std::to_string(body.size()));
  EXPECT_EQ(sent.body, c.method == "HEAD" ? "" : body);
}

// The method is judged before the path: POST to "/v1/launch-game/" gets 405, not 404, because only
// the exact launch path accepts POST. GET on the launch path passes the method check and then
// finds no route.
INSTANTIATE_TEST_SUITE_P(
    Table, DispatchRouteTest,
    ::testing::Values(
        // Paths: exact, byte for byte.
        RouteCase{"status with slash", "GET", "/v1/status/", 404, "not found"},
        RouteCase{"status in other case", "GET", "/v1/Status", 404, "not found"},
        RouteCase{"root", "GET", "/", 404, "not found"},
        RouteCase{"launch by GET", "GET", "/v1/launch-game", 404, "not found"},
        RouteCase{"file prefix without slash", "GET", "/v1/file", 404, "not found"},
        // Methods: exact, letter case included.
        RouteCase{"lower-case get", "get", "/v1/status", 405, "GET only"},
        RouteCase{"HEAD", "HEAD", "/v1/status", 405, "GET only"},
        RouteCase{"PUT launch", "PUT", "/v1/launch-game", 405, "GET only"},
        RouteCase{"lower-case post launch", "post", "/v1/launch-game", 405, "GET only"},
        RouteCase{"POST launch with slash", "POST", "/v1/launch-game/", 405, "GET only"},
        RouteCase{"POST status", "POST", "/v1/status", 405, "GET only"},
        RouteCase{"POST file", "POST", "/v1/file/PlayerModel.dat", 405, "GET only"},
        RouteCase{"DELETE", "DELETE", "/v1/status", 405, "GET only"},
        RouteCase{"OPTIONS", "OPTIONS", "/v1/status", 405, "GET only"},
        // File names: compared, never interpreted.
        RouteCase{"empty name", "GET", "/v1/file/", 404, kUnknown},
        RouteCase{"other letter case", "GET", "/v1/file/playermodel.dat", 404, kUnknown},
        RouteCase{"trailing slash", "GET", "/v1/file/PlayerModel.dat/", 404, kUnknown},
        RouteCase{"parent part", "GET", "/v1/file/../PlayerModel.dat", 404, kUnknown},
        RouteCase{"dot part", "GET", "/v1/file/./PlayerModel.dat", 404, kUnknown},
        RouteCase{"leading slash", "GET", "/v1/file//PlayerModel.dat", 404, kUnknown},
        RouteCase{"backslash", "GET", "/v1/file/\\PlayerModel.dat", 404, kUnknown},
        RouteCase{"trailing dot", "GET", "/v1/file/PlayerModel.dat.", 404, kUnknown},
        RouteCase{"stream name", "GET", "/v1/file/PlayerModel.dat::$DATA", 404, kUnknown},
        RouteCase{"embedded NUL", "GET", "/v1/file/PlayerModel.dat\0"s, 404, kUnknown},
        RouteCase{"other file", "GET", "/v1/file/Player.log", 404, kUnknown}));

TEST_F(SnapshotFolder, ServesTheFileWithItsTime) {
  // Seven bytes, counting the NUL, which the s suffix keeps; without it the string would end after
  // "abc".
  const std::string bytes = "abc\0\xff\r\n"s;
  write("PlayerModel.dat", bytes);
  setTime("PlayerModel.dat", 1'704'067'200);  // 2024-01-01T00:00:00Z
  const testing::Response sent = get("/v1/file/PlayerModel.dat");
  EXPECT_EQ(sent.status, 200);
  EXPECT_EQ(sent.header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(sent.header("Content-Length"), "7");
  EXPECT_EQ(sent.header("X-File-Modified"), "1704067200000");
  EXPECT_EQ(sent.body, bytes);
}

// An empty file is a valid reply of length 0, not a missing one.
TEST_F(SnapshotFolder, ServesAnEmptyFile) {
  write("PlayerHeroesModel.dat", "");
  const testing::Response sent = get("/v1/file/PlayerHeroesModel.dat");
  EXPECT_EQ(sent.status, 200);
  EXPECT_EQ(sent.header("Content-Length"), "0");
  EXPECT_EQ(sent.body, "");
}

// Both names are in snapshotFiles, so they pass the name check and fail only at the read.
TEST_F(SnapshotFolder, UnreadableFilesAreNotFound) {
  fs::create_directory(dir_.path() / "PlayerAnimasModel.dat");  // a folder bearing the name
  for (const char* name : {"PlayerAnimasModel.dat", "PlayerRelicsModel.dat" /* absent */}) {
    const testing::Response sent = get("/v1/file/"s + name);
    EXPECT_EQ(sent.status, 404) << name;
    EXPECT_EQ(sent.body, R"({"error":")"s + name + R"( not found. Is the game installed?"})") << name;
    EXPECT_EQ(sent.header("X-File-Modified"), std::nullopt) << name;
  }
}

TEST_F(SnapshotFolder, StatusRecord) {
  // The game and the launcher are whatever this machine has; the end-to-end tests set them.
  const std::string rest = std::string(R"(,"game":")") + (gameRunning() ? "running" : "stopped") +
                           R"(","launcher":)" + (launcherInstalled() ? "true" : "false") + R"(,"path":")" +
                           jsonFolder() + R"(","platform":")" + build::kPlatform + R"(",)";

  // PlayerModel.dat is third in snapshotFiles, outside the two roster files, so lastSaved() stays
  // empty and the state is "missing".
  write("PlayerModel.dat", "not a roster file");
  testing::Response sent = get("/v1/status");
  EXPECT_EQ(sent.status, 200);
  EXPECT_EQ(sent.body, R"({"app":"Mirel Helper","found":false)" + rest +
                           R"("saved":null,"state":"missing","version":"0.8.0"})");

  write("PlayerHeroesModel.dat", "h");
  write("PlayerAnimasModel.dat", "a");
  // The times differ by five seconds, so "saved" shows that the newer one wins: 1704067205 s
  // becomes 1704067205000 ms. Both are far older than the 15-second settle time, hence "ready".
  setTime("PlayerHeroesModel.dat", 1'704'067'200);
  setTime("PlayerAnimasModel.dat", 1'704'067'205);
  sent = get("/v1/status");
  EXPECT_EQ(sent.status, 200);
  EXPECT_EQ(sent.body, R"({"app":"Mirel Helper","found":true)" + rest +
                           R"("saved":1704067205000,"state":"ready","version":"0.8.0"})");
}

TEST(Launch, WithoutLauncherIsNotInstalled) {
  // The request reaches the real launch code, so the refusal can be expected only where no
  // launcher is registered.
  if (launcherInstalled()) GTEST_SKIP() << "this machine has the launcher registered";
  const testing::Response sent = testing::send(dispatch, testing::makeRequest("POST", "/v1/launch-game"));
  EXPECT_EQ(sent.status, 404);
#ifdef _WIN32
  EXPECT_EQ(sent.body, R"({"error":"Invokers: Titan Legacy isn't installed on this PC"})");
#else
  // The game may well be installed under Wine or Proton; the helper just cannot start it.
  EXPECT_EQ(sent.body, R"({"error":"Mirel Helper can't start Invokers: Titan Legacy from here"})");
#endif
}

}  // namespace
}  // namespace mirel
