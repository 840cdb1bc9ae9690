// How soon the status feed of the event stream shows each kind of change, and what an open
// stream's feed costs while nothing changes. Polls current() every millisecond (the serving
// loop asks every 250 ms, which adds up to that much to what a page sees).
//   BUILD/feed_latency [TRIALS]
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "api/status_feed.h"
#include "api/status_record.h"
#include "snapshots/snapshots.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

bool has(const std::string& json, const char* part) { return json.find(part) != std::string::npos; }

// Milliseconds from `from` until the feed's record holds `part`.
double waitFor(mirel::StatusFeed& feed, const char* part, Clock::time_point from) {
  while (!has(feed.current().json, part)) std::this_thread::sleep_for(1ms);
  return std::chrono::duration<double, std::milli>(Clock::now() - from).count();
}

void report(const char* what, std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  std::printf("%-44s median %7.1f ms   max %7.1f ms   (%zu trials)\n", what, ms[ms.size() / 2], ms.back(), ms.size());
  std::fflush(stdout);
}

double cpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  const int trials = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  std::mt19937 random(42);
  std::uniform_int_distribution<int> phase(0, 2000);

  const fs::path dir = fs::temp_directory_path() / ("mirel-feed-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  setenv("MIREL_SNAPSHOTS", dir.c_str(), 1);
  const fs::path roster = dir / "PlayerHeroesModel.dat";
  std::ofstream(roster) << "h";

  std::atomic<bool> running{false}, launcher{false};
  const mirel::GameSource real = mirel::gameSource();
  mirel::setGameSource({[&] { return running.load(); }, [&] { return launcher.load(); }, [] { return false; }});

  {
    mirel::LiveStatusFeed feed(mirel::systemFeedSources());
    feed.setWatched(true);

    std::vector<double> write;
    for (int i = 0; i < trials; ++i) {
      fs::last_write_time(roster, fs::file_time_type::clock::now() - 1h);
      waitFor(feed, R"("state":"ready")", Clock::now());
      std::this_thread::sleep_for(std::chrono::milliseconds(phase(random) / 4));
      const auto t = Clock::now();
      std::ofstream(roster, std::ios::app) << "x";
      write.push_back(waitFor(feed, R"("state":"processing")", t));
    }
    report("first write -> \"processing\"", write);

    std::vector<double> game;
    for (int i = 0; i < trials; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(phase(random)));
      const auto t = Clock::now();
      running = !running;
      game.push_back(waitFor(feed, running ? R"("game":"running")" : R"("game":"stopped")", t));
    }
    report("game start or stop -> record", game);

    std::vector<double> launch;
    for (int i = 0; i < std::min(trials, 4); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(phase(random) * 2));
      const auto t = Clock::now();
      launcher = !launcher;
      launch.push_back(waitFor(feed, launcher ? R"("launcher":true)" : R"("launcher":false)", t));
    }
    report("launcher installed or removed -> record", launch);
    feed.setWatched(false);
  }

  // The settle edge: a save whose 15 s end soon, by the wall clock that judges them.
  {
    std::vector<double> edge;
    for (int i = 0; i < trials; ++i) {
      const mirel::FileTime start = mirel::now();
      const int64_t at = start.sec * 1'000'000'000 + start.nsec - 14'800'000'000;
      const mirel::FileTime saved{at / 1'000'000'000, static_cast<uint32_t>(at % 1'000'000'000)};
      mirel::SharedWalk walk([] { return false; }, [] { return Clock::now(); });
      mirel::LiveStatusFeed feed({.folder = [] { return std::string(); },
                                  .path = [] { return std::string("x"); },
                                  .lastSaved = [saved] { return std::optional<mirel::FileTime>(saved); },
                                  .launcherInstalled = [] { return false; },
                                  .walk = &walk,
                                  .now = mirel::now});
      feed.setWatched(true);
      const auto readyAt = Clock::now() + 200ms;  // 14.8 s + 0.2 s
      while (!has(feed.current().json, R"("state":"ready")")) std::this_thread::sleep_for(1ms);
      edge.push_back(std::chrono::duration<double, std::milli>(Clock::now() - readyAt).count());
      feed.setWatched(false);
    }
    report("15 s settled -> \"ready\"", edge);
  }

  // The cost of one open stream while nothing changes: the real process walk, 60 s.
  mirel::setGameSource(real);
  {
    mirel::LiveStatusFeed feed(mirel::systemFeedSources());
    const double before = cpuSeconds();
    feed.setWatched(true);
    for (int i = 0; i < 240; ++i) {  // the serving loop's 250 ms
      (void)feed.current();
      std::this_thread::sleep_for(250ms);
    }
    feed.setWatched(false);
    std::printf("idle watched feed: %.1f ms of CPU in 60 s (this machine's process walk every 2 s)\n",
                (cpuSeconds() - before) * 1000);
  }
  fs::remove_all(dir);
  return 0;
}
