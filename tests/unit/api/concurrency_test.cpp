// The real server and request handler under concurrent load: status and file requests while
// another thread keeps rewriting the snapshot files, and clients that stall (a head never
// finished, a reply never read) while others must still be answered. Bounded in requests and
// time; the first test is also what the ThreadSanitizer build watches the concurrent paths with
// (server threads, the gate, the endpoints, file reads and stats, the process walk).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/gate.h"
#include "api/json.h"
#include "api/server.h"
#include "tests/unit/api/loopback_client.h"
#include "tests/unit/snapshots/test_env.h"

namespace mirel {
namespace {

using namespace std::chrono_literals;

// Clients wait at most 20 seconds for a reply.
struct Conn : test_support::LoopbackClient {
  explicit Conn(unsigned short port, int receiveBuffer = 0)
      : LoopbackClient(port, {.receiveBuffer = receiveBuffer, .timeoutSeconds = 20}) {}
};

std::string roundTrip(unsigned short port, const std::string& request) {
  Conn c(port);
  return c.send(request) ? c.readAll() : std::string();
}

struct Answer {
  int status = 0;
  std::string head;
  std::string body;
  std::string header(const std::string& name) const {
    const size_t at = head.find("\r\n" + name + ": ");
    if (at == std::string::npos) return "<absent>";
    const size_t start = at + 4 + name.size();
    return head.substr(start, head.find("\r\n", start) - start);
  }
};

Answer parse(const std::string& raw) {
  Answer r;
  const size_t end = raw.find("\r\n\r\n");
  if (raw.rfind("HTTP/1.1 ", 0) != 0 || end == std::string::npos) return r;
  r.status = std::stoi(raw.substr(9, 3));
  r.head = raw.substr(0, end + 2);
  r.body = raw.substr(end + 4);
  return r;
}

void writeFile(const std::filesystem::path& path, size_t size, char fill) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << std::string(size, fill);
}

std::string get(const std::string& path) {
  return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:47313\r\nOrigin: http://localhost:4173\r\n\r\n";
}

// The real server with the real handler on an ephemeral port, reading a snapshot folder of the
// test's own.
class LoadedServer : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = test_support::serveInBackground(route);
    ASSERT_NE(port_, 0);
  }

  testing::TempDir dir_;
  // Set before any request and kept until the test ends: the handler reads it on every request.
  testing::ScopedEnv env_{"MIREL_SNAPSHOTS", dir_.text()};
  unsigned short port_ = 0;
};

TEST_F(LoadedServer, StatusAndFileRequestsWhileFilesAreRewritten) {
  constexpr int kClients = 8;
  constexpr int kRequestsEach = 40;  // 320 requests in all
  // The heroes file is replaced whole (written beside, then renamed over), so every reply must
  // hold one version of it; the player file is rewritten in place, so a reply may catch it
  // half-written, but its length must still match what it says.
  constexpr size_t kHeroesBytes = 200 * 1024;
  constexpr size_t kPlayerBytes = 48 * 1024;
  const auto heroes = dir_.path() / "PlayerHeroesModel.dat";
  const auto player = dir_.path() / "PlayerModel.dat";
  writeFile(heroes, kHeroesBytes, 'a');
  writeFile(dir_.path() / "PlayerAnimasModel.dat", 1000, 'x');
  writeFile(player, kPlayerBytes, 'a');

  std::atomic<bool> stop{false};
  std::atomic<int> rewrites{0};
  std::thread rewriter([&] {
    char version = 'a';
    const auto spare = dir_.path() / "PlayerHeroesModel.dat.new";
    while (!stop.load()) {
      version = version == 'z' ? 'a' : static_cast<char>(version + 1);
      writeFile(spare, kHeroesBytes, version);
      std::error_code ec;
      std::filesystem::rename(spare, heroes, ec);  // may be refused on Windows while a reader has it open
      writeFile(player, kPlayerBytes, version);
      ++rewrites;
      std::this_thread::sleep_for(2ms);
    }
  });

  std::vector<std::string> failures(kClients);
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      for (int i = 0; i < kRequestsEach && failures[c].empty(); ++i) {
        const int kind = (c + i) % 3;
        const std::string path = kind == 0 ? "/v1/status" : kind == 1 ? "/v1/file/PlayerHeroesModel.dat"
                                                                      : "/v1/file/PlayerModel.dat";
        const Answer r = parse(roundTrip(port_, get(path)));
        const std::string where = path + " (client " + std::to_string(c) + ", request " + std::to_string(i) + ")";
        if (r.status != 200) {
          failures[c] = where + ": status " + std::to_string(r.status);
        } else if (r.header("Content-Length") != std::to_string(r.body.size())) {
          failures[c] = where + ": Content-Length " + r.header("Content-Length") + " for " +
                        std::to_string(r.body.size()) + " bytes";
        } else if (kind == 0) {
          if (r.body.find("\"found\":true") == std::string::npos) failures[c] = where + ": " + r.body;
        } else if (r.header("X-File-Modified") == "<absent>") {
          failures[c] = where + ": no X-File-Modified";
        } else if (kind == 1 && (r.body.size() != kHeroesBytes ||
                                 r.body.find_first_not_of(r.body[0]) != std::string::npos)) {
          failures[c] = where + ": a mix of versions or a short file";
        }
      }
    });
  }
  for (auto& t : clients) t.join();
  stop = true;
  rewriter.join();

  for (const std::string& f : failures) EXPECT_EQ(f, "");
  EXPECT_GT(rewrites.load(), 0);
}

// Connections whose heads never finish each hold their own thread until their deadline; a
// request that comes meanwhile is answered while they are all still open.
TEST_F(LoadedServer, StalledHeadsDoNotHoldUpOthers) {
  writeFile(dir_.path() / "PlayerModel.dat", 1000, 'p');
  std::vector<std::unique_ptr<Conn>> stalled;
  for (int i = 0; i < 40; ++i) {
    stalled.push_back(std::make_unique<Conn>(port_));
    ASSERT_TRUE(stalled.back()->send("GET /v1/status HTTP/1.1\r\nHost: 127.0.0.1:47313\r\nX-Slow: ")) << i;
  }
  for (const char* path : {"/v1/status", "/v1/file/PlayerModel.dat"}) {
    EXPECT_EQ(parse(roundTrip(port_, get(path))).status, 200) << path;
  }
  for (auto& c : stalled) EXPECT_TRUE(c->silentAndOpen());
}

// File replies share a bounded set of read buffers. Clients that ask for a large file and do not
// read it keep their replies, and so their buffers, waiting; a further file request must still
// be answered, while they all still wait.
TEST_F(LoadedServer, UnreadFileRepliesDoNotHoldUpOtherFileRequests) {
  constexpr size_t kLargeBytes = 8 << 20;  // more than the connection can hold unread
  constexpr int kUnread = 10;              // more replies than there are shared buffers
  writeFile(dir_.path() / "PlayerHeroesModel.dat", kLargeBytes, 'h');
  writeFile(dir_.path() / "PlayerModel.dat", 1000, 'p');
  std::vector<std::unique_ptr<Conn>> unread;
  for (int i = 0; i < kUnread; ++i) {
    unread.push_back(std::make_unique<Conn>(port_, 4096));
    ASSERT_TRUE(unread.back()->send(get("/v1/file/PlayerHeroesModel.dat"))) << i;
  }
  std::this_thread::sleep_for(500ms);  // let them all reach their sends

  const Answer r = parse(roundTrip(port_, get("/v1/file/PlayerModel.dat")));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, std::string(1000, 'p'));

  // The large replies are still waiting for their clients, and each comes whole once read. The
  // clients read at once, each on its own, as separate pages would: one after another, the last
  // would leave its reply without progress for longer than the server waits on a stalled write.
  std::vector<Answer> big(unread.size());
  std::vector<std::thread> readers;
  for (size_t i = 0; i < unread.size(); ++i) {
    readers.emplace_back([&, i] { big[i] = parse(unread[i]->readAll()); });
  }
  for (auto& t : readers) t.join();
  for (const Answer& a : big) {
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body.size(), kLargeBytes);
  }
}

// What a server keeps for busy times is given back once it has gone idle: the idle hook runs
// once a while after the last connection, and not again until there has been another.
TEST(ServerIdle, HookRunsOnceAfterServing) {
  auto listener = listen(0);
  ASSERT_TRUE(listener.has_value()) << listener.error().text;
  const unsigned short port = boundPort(*listener);
  const auto idles = std::make_shared<std::atomic<int>>(0);
  std::thread([l = std::move(*listener), idles]() mutable {
    (void)serve(std::move(l), [](Reply& reply, const Request&) { writeJSONError(reply, 404, "not found"); },
                [idles] { ++*idles; });
  }).detach();
  auto waitFor = [&](int want) {
    for (int i = 0; i < 600 && idles->load() < want; ++i) std::this_thread::sleep_for(100ms);
    return idles->load();
  };

  EXPECT_EQ(parse(roundTrip(port, get("/x"))).status, 404);
  EXPECT_EQ(waitFor(1), 1);
  std::this_thread::sleep_for(3s);  // longer than the idle time: no connection, no further call
  EXPECT_EQ(idles->load(), 1);
  EXPECT_EQ(parse(roundTrip(port, get("/x"))).status, 404);
  EXPECT_EQ(waitFor(2), 2);
}

}  // namespace
}  // namespace mirel
