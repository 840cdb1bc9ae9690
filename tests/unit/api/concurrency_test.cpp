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
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "api/file_budget.h"
#include "api/gate.h"
#include "api/json.h"
#include "api/server.h"
#include "tests/unit/api/loopback_client.h"
#include "tests/unit/api/response.h"
#include "tests/unit/test_env.h"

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

using testing::parseResponse;
using testing::Response;

#if !defined(_WIN32) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// This process's resident memory, from /proc (not measured under the sanitizers).
long residentKiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}
#endif

void writeFile(const std::filesystem::path& path, size_t size, char fill) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << std::string(size, fill);
}

// Overwrites the file's bytes where they are, in one write, without truncating it first.
void rewriteInPlace(const std::filesystem::path& path, size_t size, char fill) {
  std::fstream(path, std::ios::binary | std::ios::in | std::ios::out) << std::string(size, fill);
}

std::string get(const std::string& path, const std::string& moreHeaders = "") {
  return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:47313\r\nOrigin: http://localhost:4173\r\n" + moreHeaders +
         "\r\n";
}

// The replies that parked (waited without a thread), and the order in which they went on, by
// their requests' X-Order header.
struct Parkings {
  std::mutex mutex;
  int parked = 0;
  std::vector<std::string> wentOn;

  // Notes a park of `reply`, and wraps its resumption to note when it goes on.
  void watch(Reply& reply, std::string order, const std::shared_ptr<Parkings>& self) {
    Resumption* parking = reply.parking();
    if (parking == nullptr) return;
    {
      const std::lock_guard lock(mutex);
      ++parked;
    }
    parking->resume = [inner = std::move(parking->resume), order, self](Reply& r) {
      {
        const std::lock_guard lock(self->mutex);
        self->wentOn.push_back(order);
      }
      inner(r);
      self->watch(r, order, self);
    };
  }
  int parkedNow() {
    const std::lock_guard lock(mutex);
    return parked;
  }
};

#ifdef __linux__
// How many threads this process has.
int threadCount() {
  int n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec); !ec && it != decltype(it)(); ++it) ++n;
  return n;
}
#endif

// Waits, with a generous bound, until `done` says so; gives its last answer.
template <class Done>
bool eventually(Done done) {
  for (int i = 0; i < 2000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

// The real server with the real handler on an ephemeral port, reading a snapshot folder of the
// test's own.
class LoadedServer : public ::testing::Test {
 protected:
  void SetUp() override {
    ServeLimits limits = test_support::testLimits();
    // Clients here leave large replies unread for a while (their reads come one by one): the
    // stall limit must not give those replies up meanwhile.
    limits.sendStallTimeout = ServeLimits{}.sendStallTimeout;
    // A file reply waits for a quiet file within its file wait; the rewrites here leave quiet
    // spells of 150 ms between bursts, which a loaded machine can miss more than once in 300 ms.
    limits.fileRoomWait = ServeLimits{}.fileRoomWait;
    start(limits);
  }

  // Serves with the real handler under `limits`, noting the file budget the server hands its
  // requests (to watch what file replies hold).
  void start(const ServeLimits& limits) {
    server_ = std::make_unique<test_support::BackgroundServer>(
        [budget = budget_, parkings = parkings_](Reply& reply, const Request& request) {
          if (request.context != nullptr) budget->store(request.context->fileBudget);
          route(reply, request);
          parkings->watch(reply, std::string(request.header("X-Order")), parkings);
        },
        limits);
    port_ = server_->port();
    ASSERT_NE(port_, 0);
  }

  // Writes a quiet 1,000-byte PlayerModel.dat and takes the whole file budget of the server
  // started last: every file reply then waits in line until the lease is let go. An empty lease
  // when the budget could not be had.
  FileBudget::Lease holdWholeBudget() {
    writeFile(dir_.path() / "PlayerModel.dat", 1000, 'p');
    std::filesystem::last_write_time(dir_.path() / "PlayerModel.dat",
                                     std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
    // The first request hands the budget over.
    if (parseResponse(roundTrip(port_, get("/v1/status"))).status != 200) return {};
    FileBudget* budget = budget_->load();
    if (budget == nullptr) return {};
    return budget->acquire(budget->limit(), FileBudget::Clock::now() + 30s);
  }

  // What the server's file replies hold now (0 before the first request).
  size_t fileBufferBytes() const {
    const FileBudget* budget = budget_->load();
    return budget != nullptr ? budget->bytes() : 0;
  }

  testing::TempDir dir_;
  // Set before any request and kept until the server has stopped: the handler reads it on every
  // request.
  testing::ScopedEnv env_{"MIREL_SNAPSHOTS", dir_.text()};
  testing::TempDir cacheDir_;  // where the server keeps its file copies
  testing::ScopedEnv cacheEnv_{"XDG_CACHE_HOME", cacheDir_.text()};
  std::shared_ptr<std::atomic<FileBudget*>> budget_ = std::make_shared<std::atomic<FileBudget*>>(nullptr);
  std::shared_ptr<Parkings> parkings_ = std::make_shared<Parkings>();
  std::unique_ptr<test_support::BackgroundServer> server_;
  unsigned short port_ = 0;
};

// The file endpoint keeps to the limits serve() was given, not to the helper's defaults: a file
// larger than the server's file budget is refused unread, and a file that is not quiet within
// the server's file wait is told to come back.
TEST_F(LoadedServer, FileRepliesKeepToTheLimitsTheServerWasGiven) {
  struct Case {
    const char* what;
    size_t fileReplyBytes;
    std::chrono::milliseconds quietTime;
    int status;
    const char* text;
  };
  const Case cases[] = {
      {"defaults", ServeLimits{}.fileReplyBytes, ServeLimits{}.fileQuietTime, 200, ""},
      {"budget below the file", 10, ServeLimits{}.fileQuietTime, 503, "larger than the helper serves"},
      {"quiet time past the file wait", ServeLimits{}.fileReplyBytes, 1h, 503, "is being written"},
  };
  for (const Case& c : cases) {
    ServeLimits limits = test_support::testLimits();
    limits.fileReplyBytes = c.fileReplyBytes;
    limits.fileQuietTime = c.quietTime;
    start(limits);
    writeFile(dir_.path() / "PlayerModel.dat", 1000, 'p');
    if (c.status == 200) {
      std::filesystem::last_write_time(dir_.path() / "PlayerModel.dat",
                                       std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
    }
    const Response r = parseResponse(roundTrip(port_, get("/v1/file/PlayerModel.dat")));
    EXPECT_EQ(r.status, c.status) << c.what;
    EXPECT_NE(r.body.find(c.text), std::string::npos) << c.what << ": " << r.body;
    if (c.status == 200) {
      EXPECT_EQ(r.body, std::string(1000, 'p'));
    }
  }
}

TEST_F(LoadedServer, StatusAndFileRequestsWhileFilesAreRewritten) {
  constexpr int kClients = 8;
  constexpr int kRequestsEach = 40;  // 320 requests in all
  // The game saves in bursts: the heroes file is replaced whole (written beside, then renamed
  // over), the player file rewritten in place. Either way every reply holds one version whole:
  // a request that comes during a burst waits until the file has been quiet for a moment.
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
      for (int i = 0; i < 5; ++i) {
        version = version == 'z' ? 'a' : static_cast<char>(version + 1);
        writeFile(spare, kHeroesBytes, version);
        std::error_code ec;
        std::filesystem::rename(spare, heroes, ec);  // may be refused on Windows while a reader has it open
        rewriteInPlace(player, kPlayerBytes, version);
        ++rewrites;
        std::this_thread::sleep_for(2ms);
      }
      std::this_thread::sleep_for(150ms);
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
        const Response r = parseResponse(roundTrip(port_, get(path)));
        const std::string where = path + " (client " + std::to_string(c) + ", request " + std::to_string(i) + ")";
        if (r.status != 200) {
          failures[c] = where + ": status " + std::to_string(r.status);
        } else if (r.header("Content-Length") != std::to_string(r.body.size())) {
          failures[c] = where + ": Content-Length " + r.header("Content-Length").value_or("<absent>") + " for " +
                        std::to_string(r.body.size()) + " bytes";
        } else if (kind == 0) {
          if (r.body.find("\"found\":true") == std::string::npos) failures[c] = where + ": " + r.body;
        } else if (!r.header("X-File-Modified")) {
          failures[c] = where + ": no X-File-Modified";
        } else if (r.body.size() != (kind == 1 ? kHeroesBytes : kPlayerBytes) ||
                   r.body.find_first_not_of(r.body[0]) != std::string::npos) {
          failures[c] = where + ": a mix of versions or a short file: " + std::to_string(r.body.size()) + " bytes";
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

// Connections whose heads never finish are held until their deadline; requests that come
// meanwhile are answered all the same.
TEST_F(LoadedServer, StalledHeadsDoNotHoldUpOthers) {
  writeFile(dir_.path() / "PlayerModel.dat", 1000, 'p');
  std::vector<std::unique_ptr<Conn>> stalled;
  for (int i = 0; i < 40; ++i) {
    stalled.push_back(std::make_unique<Conn>(port_));
    ASSERT_TRUE(stalled.back()->send("GET /v1/status HTTP/1.1\r\nHost: 127.0.0.1:47313\r\nX-Slow: ")) << i;
  }
  for (const char* path : {"/v1/status", "/v1/file/PlayerModel.dat"}) {
    EXPECT_EQ(parseResponse(roundTrip(port_, get(path))).status, 200) << path;
  }
  // Each stalled connection ends at its own deadline without a reply.
  for (auto& c : stalled) EXPECT_EQ(c->readAll(), "");
}

// Many clients ask for a large file and do not read it: their replies hold their buffers while
// they wait. The buffers stay under the bound, and the replies past it wait their turn in line.
// The replies that hold room long while others wait are given up (their clients get a cut-off
// reply), so the line moves on: a small file asked for behind them is still served, and no
// reply is turned away.
TEST_F(LoadedServer, SlowFileReadersDoNotStarveOthers) {
  constexpr size_t kLargeBytes = 8 << 20;  // more than the connection can hold unread
  constexpr size_t kSmallBytes = 1000;
  const size_t kFileReplyBytes = server_->limits().fileReplyBytes;
  const size_t kFit = kFileReplyBytes / (kLargeBytes + 1);
  const int kReaders = static_cast<int>(kFit) + 8;
  writeFile(dir_.path() / "PlayerHeroesModel.dat", kLargeBytes, 'h');
  writeFile(dir_.path() / "PlayerModel.dat", kSmallBytes, 'p');
  std::filesystem::last_write_time(dir_.path() / "PlayerHeroesModel.dat",
                                   std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
  std::filesystem::last_write_time(dir_.path() / "PlayerModel.dat",
                                   std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
#if !defined(_WIN32) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  const long rssBefore = residentKiB();  // (sanitizers add shadow memory of their own)
#endif

  std::vector<std::unique_ptr<Conn>> readers;
  for (int i = 0; i < kReaders; ++i) {
    readers.push_back(std::make_unique<Conn>(port_, 4096));
    ASSERT_TRUE(readers.back()->send(get("/v1/file/PlayerHeroesModel.dat"))) << i;
  }
  // The replies that fit take their buffers at once; the others wait in line.
  size_t most = 0;
  for (int i = 0; i < 2000 && most < kFit * (kLargeBytes + 1); ++i) {
    most = std::max(most, fileBufferBytes());
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(most, kFit * (kLargeBytes + 1));
#if !defined(_WIN32) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  EXPECT_LT(residentKiB() - rssBefore, static_cast<long>((kFileReplyBytes + (16 << 20)) / 1024));
#endif

  const Response small = parseResponse(roundTrip(port_, get("/v1/file/PlayerModel.dat")));
  EXPECT_EQ(small.status, 200);
  EXPECT_EQ(small.body, std::string(kSmallBytes, 'p'));
  EXPECT_LE(fileBufferBytes(), kFileReplyBytes);

  std::vector<std::string> replies(readers.size());
  std::vector<std::thread> reading;
  for (size_t i = 0; i < readers.size(); ++i) {
    reading.emplace_back([&, i] { replies[i] = readers[i]->readAll(); });
  }
  for (auto& t : reading) t.join();
  // Each is a 200, whole or cut off when it was given up (here also by the server's short stall
  // limit); none was turned away.
  for (const std::string& reply : replies) {
    const Response r = parseResponse(reply);
    EXPECT_EQ(r.status, 200) << r.body.substr(0, 200);
    EXPECT_EQ(r.header("Content-Length"), std::to_string(kLargeBytes));
    EXPECT_LE(r.body.size(), kLargeBytes);
    EXPECT_EQ(r.body.find_first_not_of('h'), std::string::npos);
  }
}

// The file is replaced again and again (a new version renamed over it, each with a time of its
// own) while it is fetched: every reply carries the time of the very version whose bytes it
// carries, never the time of one that replaced it during the read.
TEST_F(LoadedServer, FileTimeBelongsToItsBytesWhileTheFileIsReplaced) {
  constexpr size_t kBytes = 256 << 10;
  const auto file = dir_.path() / "PlayerHeroesModel.dat";
  const auto spare = dir_.path() / "spare.dat";
  const auto base = std::filesystem::file_time_type::clock::now() - std::chrono::hours(24 * 30);
  // Version v holds the letter 'a' + v % 26 and was last written at base + v seconds.
  auto put = [&](int v) {
    writeFile(spare, kBytes, static_cast<char>('a' + v % 26));
    std::filesystem::last_write_time(spare, base + std::chrono::seconds(v));
    std::error_code ec;
    std::filesystem::rename(spare, file, ec);  // may be refused on Windows while a reader has it open
  };
  put(0);
  const std::optional<std::string> baseModified =
      parseResponse(roundTrip(port_, get("/v1/file/PlayerHeroesModel.dat"))).header("X-File-Modified");
  ASSERT_TRUE(baseModified);
  const int64_t baseMillis = std::stoll(*baseModified);

  std::atomic<bool> stop{false};
  std::thread replacer([&] {
    for (int v = 1; !stop.load(); ++v) put(v);
  });
  std::string failure;
  int answered = 0;
  for (int i = 0; i < 100 && failure.empty(); ++i) {
    const Response r = parseResponse(roundTrip(port_, get("/v1/file/PlayerHeroesModel.dat")));
    if (r.status == 503) continue;  // changed on every read attempt: told to come back
    ++answered;
    const std::optional<std::string> modified = r.header("X-File-Modified");
    if (r.status != 200 || r.body.size() != kBytes || !modified) {
      failure = "status " + std::to_string(r.status) + ", " + std::to_string(r.body.size()) + " bytes";
      break;
    }
    const int64_t v = (std::stoll(*modified) - baseMillis) / 1000;
    const char want = static_cast<char>('a' + v % 26);
    if (r.body.find_first_not_of(want) != std::string::npos) {
      failure = "time of version " + std::to_string(v) + " on bytes '" + r.body.substr(0, 1) + "'";
    }
  }
  stop = true;
  replacer.join();
  EXPECT_EQ(failure, "");
  EXPECT_GT(answered, 0);
}

// File requests that wait for room hold no thread meanwhile: with the file budget held, many
// wait in line while the process has far fewer threads than waiting replies, and a status
// request is answered at once. Once room comes they go on, each with its 200, in the order they
// asked.
TEST_F(LoadedServer, FileRepliesWaitingForRoomHoldNoThread) {
  constexpr int kWaiting = 40;
  ServeLimits limits = test_support::testLimits();
  limits.fileReplyBytes = 1500;  // room for one reply at a time: they go on one after another
  limits.fileRoomWait = 60s;     // far beyond the test: none gives up meanwhile
  start(limits);
  FileBudget::Lease held = holdWholeBudget();
  ASSERT_TRUE(held);
  FileBudget* budget = budget_->load();

  std::vector<std::unique_ptr<Conn>> waiting;
  for (int i = 0; i < kWaiting; ++i) {
    waiting.push_back(std::make_unique<Conn>(port_));
    ASSERT_TRUE(waiting.back()->send(get("/v1/file/PlayerModel.dat", "X-Order: " + std::to_string(i) + "\r\n")));
    ASSERT_TRUE(eventually([&] { return budget->waiting() == static_cast<size_t>(i + 1); })) << i;  // in this order
  }
#ifdef __linux__
  // The threads that parked them leave once idle; no thread waits with a reply.
  EXPECT_TRUE(eventually([&] { return threadCount() < kWaiting / 4; }))
      << threadCount() << " threads with " << kWaiting << " replies waiting";
#endif
  const Response status = parseResponse(roundTrip(port_, get("/v1/status")));
  EXPECT_EQ(status.status, 200);
  EXPECT_EQ(budget->waiting(), static_cast<size_t>(kWaiting));

  held = FileBudget::Lease();
  for (int i = 0; i < kWaiting; ++i) {
    const Response r = parseResponse(waiting[i]->readAll());
    EXPECT_EQ(r.status, 200) << i << ": " << r.body;
    EXPECT_EQ(r.body, std::string(1000, 'p')) << i;
  }
  std::vector<std::string> inOrder;
  for (int i = 0; i < kWaiting; ++i) inOrder.push_back(std::to_string(i));
  const std::lock_guard lock(parkings_->mutex);
  EXPECT_EQ(parkings_->wentOn, inOrder);
}

// At the cap, a parked reply gives way to a new connection (the oldest parked one is closed
// unanswered), and the others are answered 503 when their wait for room runs out.
TEST_F(LoadedServer, ParkedRepliesGiveWayAtTheCapAndTimeOut) {
  constexpr int kCap = 8;
  ServeLimits limits = test_support::testLimits();
  limits.maxConnections = kCap;
  limits.fileReplyBytes = 1500;
  limits.fileRoomWait = 2s;
  start(limits);
  FileBudget::Lease held = holdWholeBudget();
  ASSERT_TRUE(held);
  FileBudget* budget = budget_->load();

  std::vector<std::unique_ptr<Conn>> waiting;
  for (int i = 0; i < kCap; ++i) {
    waiting.push_back(std::make_unique<Conn>(port_));
    ASSERT_TRUE(waiting.back()->send(get("/v1/file/PlayerModel.dat")));
    ASSERT_TRUE(eventually([&] { return budget->waiting() == static_cast<size_t>(i + 1); })) << i;
  }
  ASSERT_TRUE(eventually([&] { return parkings_->parkedNow() == kCap; }));
  const Response status = parseResponse(roundTrip(port_, get("/v1/status")));
  EXPECT_EQ(status.status, 200);
  bool ended = false;
  EXPECT_EQ(waiting[0]->readAll(&ended), "") << "the oldest parked reply gives way";
  EXPECT_TRUE(ended);
  for (int i = 1; i < kCap; ++i) {
    const Response r = parseResponse(waiting[i]->readAll());
    EXPECT_EQ(r.status, 503) << i;
    EXPECT_EQ(r.body, R"({"error":"too many file replies at once; try again shortly"})") << i;
  }
  EXPECT_EQ(budget->waiting(), 0u);
}

// Stopping the server closes the connections whose replies are parked, unanswered, at once
// rather than when their waits would end.
TEST_F(LoadedServer, StopClosesParkedReplies) {
  ServeLimits limits = test_support::testLimits();
  limits.fileQuietTime = 30s;  // the file was written a moment ago: its replies wait for quiet
  limits.fileRoomWait = 60s;
  start(limits);
  writeFile(dir_.path() / "PlayerModel.dat", 1000, 'p');
  std::vector<std::unique_ptr<Conn>> waiting;
  for (int i = 0; i < 4; ++i) {
    waiting.push_back(std::make_unique<Conn>(port_));
    ASSERT_TRUE(waiting.back()->send(get("/v1/file/PlayerModel.dat")));
  }
  ASSERT_TRUE(eventually([&] { return parkings_->parkedNow() == 4; }));
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    EXPECT_TRUE(server_->stop().has_value());
    stopped = true;
  });
  EXPECT_TRUE(eventually([&] { return stopped.load(); })) << "the stop waited for the parked replies";
  stopper.join();
  for (auto& c : waiting) {
    bool ended = false;
    EXPECT_EQ(c->readAll(&ended), "");
    EXPECT_TRUE(ended);
  }
}

#ifndef _WIN32
// A FIFO where a snapshot file should be would block a plain open (no writer) and every read:
// it is refused at once as not found, and the server goes on answering.
TEST_F(LoadedServer, FifoNamedAsASnapshotFileIsRefusedAtOnce) {
  const auto fifo = dir_.path() / "PlayerModel.dat";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(parseResponse(roundTrip(port_, get("/v1/file/PlayerModel.dat"))).status, 404);
  EXPECT_EQ(parseResponse(roundTrip(port_, get("/v1/status"))).status, 200);
}
#endif

#ifdef __linux__
// How many kept file copies this process holds open: unnamed files in `cache`'s copy folder, or
// sealed memory files.
int keptCopies(const testing::TempDir& cache) {
  const std::string folder = (cache.path() / "mirel-helper").string() + "/";
  int n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec); !ec && it != decltype(it)(); ++it) {
    std::error_code linkError;
    const std::string target = std::filesystem::read_symlink(it->path(), linkError).string();
    if (target.starts_with(folder) || target.find("memfd:mirel-file-copy") != std::string::npos) ++n;
  }
  return n;
}

// A file asked for again is sent from the copy kept of its version (verified twice), whole, to a
// client too slow to take it at once (the rest goes from the serving loop); the copy goes when
// the server is idle, and a save of the same size and time is read anew.
TEST_F(LoadedServer, AKeptCopyIsSentWholeAndGoesWhenIdleOrSaved) {
  constexpr size_t kBytes = 4 << 20;
  const auto file = dir_.path() / "PlayerModel.dat";
  const auto aged = [&] {
    std::filesystem::last_write_time(file, std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
  };
  writeFile(file, kBytes, 'c');
  aged();
  const int before = keptCopies(cacheDir_);
  Response first;
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(keptCopies(cacheDir_), before) << i;
    first = parseResponse(roundTrip(port_, get("/v1/file/PlayerModel.dat")));
    EXPECT_EQ(first.status, 200);
    EXPECT_EQ(first.body, std::string(kBytes, 'c'));
  }
  EXPECT_EQ(keptCopies(cacheDir_), before + 1);

  Conn slow(port_, 4096);
  ASSERT_TRUE(slow.send(get("/v1/file/PlayerModel.dat")));
  std::this_thread::sleep_for(300ms);  // the serving thread has long handed the rest to the loop
  const Response fromCopy = parseResponse(slow.readAll());
  EXPECT_EQ(fromCopy.status, 200);
  EXPECT_EQ(fromCopy.header("X-File-Modified"), first.header("X-File-Modified"));
  EXPECT_EQ(fromCopy.body.size(), kBytes);
  EXPECT_EQ(fromCopy.body.find_first_not_of('c'), std::string::npos);
  EXPECT_TRUE(eventually([&] { return keptCopies(cacheDir_) == before; })) << "kept after the server went idle";

  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(parseResponse(roundTrip(port_, get("/v1/file/PlayerModel.dat"))).body, std::string(kBytes, 'c'));
  }
  EXPECT_EQ(keptCopies(cacheDir_), before + 1);
  rewriteInPlace(file, kBytes, 'd');
  aged();  // the same size and time as the kept copy's version
  const Response saved = parseResponse(roundTrip(port_, get("/v1/file/PlayerModel.dat")));
  EXPECT_EQ(saved.status, 200);
  EXPECT_EQ(saved.body, std::string(kBytes, 'd'));
}
#endif

// What a server keeps for busy times is given back once it has gone idle: the idle hook runs
// once a while after the last connection, and not again until there has been another.
TEST(ServerIdle, HookRunsOnceAfterServing) {
  const auto idles = std::make_shared<std::atomic<int>>(0);
  test_support::BackgroundServer server(
      [](Reply& reply, const Request&) { writeJSONError(reply, 404, "not found"); }, test_support::testLimits(),
      [idles] { ++*idles; });
  const unsigned short port = server.port();
  ASSERT_NE(port, 0);
  auto waitFor = [&](int want) {
    for (int i = 0; i < 600 && idles->load() < want; ++i) std::this_thread::sleep_for(100ms);
    return idles->load();
  };

  EXPECT_EQ(parseResponse(roundTrip(port, get("/x"))).status, 404);
  EXPECT_EQ(waitFor(1), 1);
  // Several idle times without a connection: no further call.
  std::this_thread::sleep_for(5 * server.limits().idleTimeout);
  EXPECT_EQ(idles->load(), 1);
  EXPECT_EQ(parseResponse(roundTrip(port, get("/x"))).status, 404);
  EXPECT_EQ(waitFor(2), 2);
}

}  // namespace
}  // namespace mirel
