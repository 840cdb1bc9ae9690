#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include "api/endpoints.h"
#include "api/status_feed.h"
#include "api/status_record.h"
#include "snapshots/snapshots.h"
#include "tests/unit/api/capture.h"
#include "tests/unit/test_env.h"

namespace mirel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Generous: a loaded CI machine (or Wine) may take its time.
constexpr auto kBound = 30s;

// Polls the feed, as the serving loop does, until `done` holds for the record's text.
bool waitForRecord(StatusFeed& feed, const std::function<bool(const std::string&)>& done) {
  const auto until = std::chrono::steady_clock::now() + kBound;
  while (std::chrono::steady_clock::now() < until) {
    if (done(feed.current().json)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

bool has(const std::string& json, const std::string& part) { return json.find(part) != std::string::npos; }

// Game facts that a test sets, as the demo's are, in place of this machine's.
class FakeGame {
 public:
  FakeGame() : saved_(gameSource()) {
    setGameSource({[this] {
                     ++walks;
                     return running.load();
                   },
                   [this] { return launcher.load(); }, [] { return false; }});
  }
  ~FakeGame() { setGameSource(saved_); }
  std::atomic<bool> running{false};
  std::atomic<bool> launcher{false};
  std::atomic<int> walks{0};

 private:
  GameSource saved_;
};

TEST(SharedWalk, SharesAnswersUnderTwoSecondsOldOnlyWhileSharing) {
  SharedWalk::Clock::time_point clock{};
  int walks = 0;
  SharedWalk walk([&] { return ++walks % 2 == 1; }, [&] { return clock; });
  // Not sharing: every call walks.
  EXPECT_TRUE(walk.get().running);
  EXPECT_FALSE(walk.get().running);
  EXPECT_EQ(walks, 2);

  walk.setSharing(true);
  const SharedWalk::Answer first = walk.get();
  EXPECT_EQ(walks, 3);
  clock += 1999ms;
  const SharedWalk::Answer again = walk.get();
  EXPECT_EQ(walks, 3);
  EXPECT_EQ(again.running, first.running);
  EXPECT_EQ(again.at, first.at);  // its age is that of the walk that gave it
  clock += 1ms;
  EXPECT_EQ(walk.get().at, clock);
  EXPECT_EQ(walks, 4);

  // What was kept while sharing is not given after it ends, nor when it starts again.
  walk.setSharing(false);
  walk.setSharing(true);
  (void)walk.get();
  EXPECT_EQ(walks, 5);
}

// The helper's feed over a real snapshot folder (MIREL_SNAPSHOTS) with the game facts faked.
class Feed : public ::testing::Test {
 protected:
  void write(const char* name, const std::string& bytes) {
    std::ofstream(dir_.path() / name, std::ios::binary | std::ios::app) << bytes;
  }
  void setTime(const char* name, int64_t unixSeconds) {
    const auto sys = std::chrono::sys_seconds(std::chrono::seconds(unixSeconds));
    fs::last_write_time(dir_.path() / name, std::chrono::file_clock::from_sys(sys));
  }
  std::string statusBody() {
    return testing::send(dispatch, testing::makeRequest("GET", "/v1/status")).body;
  }

  testing::TempDir dir_;
  testing::ScopedEnv env_{"MIREL_SNAPSHOTS", dir_.text()};
  FakeGame game_;
};

TEST_F(Feed, GivesTheStatusEndpointsRecordAndFollowsTheFolder) {
  write("PlayerHeroesModel.dat", "h");
  setTime("PlayerHeroesModel.dat", 1'704'067'200);
  game_.launcher = true;
  FeedSources sources = systemFeedSources();
  sources.launcherPeriod = 200ms;  // 5 s in the helper
  LiveStatusFeed feed(sources);
  EXPECT_EQ(feed.current().serial, 0u);
  EXPECT_EQ(game_.walks, 0) << "nothing runs before a stream is open";

  feed.setWatched(true);
  const StatusFeed::Snapshot first = feed.current();
  EXPECT_EQ(first.serial, 1u);
  EXPECT_EQ(first.json, statusBody()) << "byte for byte the status endpoint's record";
  EXPECT_TRUE(has(first.json, R"("state":"ready")")) << first.json;

  // A write shows as "processing"; the serial moves with the text.
  write("PlayerHeroesModel.dat", "more");
  ASSERT_TRUE(waitForRecord(feed, [](const std::string& j) { return has(j, R"("state":"processing")"); }));
  EXPECT_GT(feed.current().serial, first.serial);

  // The game starting and the launcher going both show.
  game_.running = true;
  game_.launcher = false;
  ASSERT_TRUE(waitForRecord(feed, [](const std::string& j) {
    return has(j, R"("game":"running")") && has(j, R"("launcher":false)");
  }));

  // Once not watched, it walks no more and its record stays as it was.
  feed.setWatched(false);
  const int walks = game_.walks;
  const StatusFeed::Snapshot last = feed.current();
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(game_.walks, walks);
  EXPECT_EQ(feed.current().serial, last.serial);
}

TEST_F(Feed, WatchesAFolderThatIsMadeLater) {
  const fs::path inner = dir_.path() / "aggregate_snapshots";
  const std::u8string u8 = inner.u8string();
  const testing::ScopedEnv env("MIREL_SNAPSHOTS", std::string(u8.begin(), u8.end()));
  LiveStatusFeed feed(systemFeedSources());
  feed.setWatched(true);
  EXPECT_TRUE(has(feed.current().json, R"("state":"missing")")) << feed.current().json;
  fs::create_directory(inner);
  std::ofstream(inner / "PlayerAnimasModel.dat") << "a";
  EXPECT_TRUE(waitForRecord(feed, [](const std::string& j) { return has(j, R"("state":"processing")"); }));
  feed.setWatched(false);
}

TEST(FeedClock, TurnsReadyAtTheMomentTheSaveSettles) {
  // A save 14.7 s old by the wall clock: "ready" 0.3 s from now, and not before.
  const FileTime start = now();
  const int64_t at = start.sec * 1'000'000'000 + start.nsec - 14'700'000'000;
  const FileTime savedAt{at / 1'000'000'000, static_cast<uint32_t>(at % 1'000'000'000)};
  SharedWalk walk([] { return false; }, [] { return SharedWalk::Clock::now(); });
  LiveStatusFeed feed({
      .folder = [] { return std::string(); },
      .path = [] { return std::string("folder"); },
      .lastSaved = [savedAt] { return std::optional<FileTime>(savedAt); },
      .launcherInstalled = [] { return false; },
      .walk = &walk,
      .now = now,
  });
  feed.setWatched(true);
  EXPECT_TRUE(has(feed.current().json, R"("state":"processing")")) << feed.current().json;
  ASSERT_TRUE(waitForRecord(feed, [](const std::string& j) { return has(j, R"("state":"ready")"); }));
  const FileTime seen = now();
  EXPECT_TRUE(seen >= (FileTime{savedAt.sec + 15, savedAt.nsec})) << "ready before the 15 s had passed";
  feed.setWatched(false);
}

}  // namespace
}  // namespace mirel
