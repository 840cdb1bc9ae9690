#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "snapshots/folder_watch.h"
#include "tests/unit/test_env.h"

namespace mirel {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

// Generous: a loaded CI machine (or Wine) may take its time to report.
constexpr auto kBound = seconds(20);

// Waits until a wait ends with `want` (other outcomes, such as the changes that creating the
// folder's files left queued, are passed over), within kBound in all.
bool waitFor(FolderWatch& watch, FolderWatch::Outcome want) {
  const auto until = std::chrono::steady_clock::now() + kBound;
  while (std::chrono::steady_clock::now() < until) {
    if (watch.wait(std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now())) ==
        want) {
      return true;
    }
  }
  return false;
}

// Drains what is queued now, so that the next Changed is news of what follows.
void settle(FolderWatch& watch) {
  while (watch.wait(std::chrono::milliseconds(200)) != FolderWatch::Outcome::TimedOut) {
  }
}

TEST(FolderWatch, EachKindOfChangeEndsAWait) {
  testing::TempDir dir;
  std::ofstream(dir.path() / "PlayerModel.dat") << "a";
  FolderWatch watch;
  ASSERT_TRUE(watch.watch(dir.text()));
  settle(watch);
  struct Step {
    const char* name;
    void (*change)(const fs::path&);
  };
  const Step steps[] = {
      {"write", [](const fs::path& d) { std::ofstream(d / "PlayerModel.dat", std::ios::app) << "b"; }},
      {"create", [](const fs::path& d) { std::ofstream(d / "PlayerHeroesModel.dat") << "h"; }},
      {"set time", [](const fs::path& d) {
         fs::last_write_time(d / "PlayerHeroesModel.dat", fs::file_time_type::clock::now() - std::chrono::hours(1));
       }},
      {"rename", [](const fs::path& d) { fs::rename(d / "PlayerHeroesModel.dat", d / "PlayerAnimasModel.dat"); }},
      {"remove", [](const fs::path& d) { fs::remove(d / "PlayerAnimasModel.dat"); }},
  };
  for (const Step& step : steps) {
    step.change(dir.path());
    EXPECT_TRUE(waitFor(watch, FolderWatch::Outcome::Changed)) << step.name;
    EXPECT_TRUE(watch.watching()) << step.name;
    settle(watch);
  }
}

TEST(FolderWatch, WakeEndsAWaitFromAnotherThread) {
  testing::TempDir dir;
  for (const bool watched : {false, true}) {
    FolderWatch watch;
    if (watched) {
      ASSERT_TRUE(watch.watch(dir.text()));
    }
    std::thread waker([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      watch.wake();
    });
    EXPECT_EQ(watch.wait(std::chrono::duration_cast<std::chrono::milliseconds>(kBound)), FolderWatch::Outcome::Woken)
        << "watched " << watched;
    waker.join();
    // A wake is taken once.
    EXPECT_EQ(watch.wait(std::chrono::milliseconds(10)), FolderWatch::Outcome::TimedOut) << "watched " << watched;
  }
}

TEST(FolderWatch, WhatCannotBeWatchedIsNotWatched) {
  testing::TempDir dir;
  std::ofstream(dir.path() / "file") << "x";
  FolderWatch watch;
  for (const fs::path& p : {dir.path() / "missing", dir.path() / "file"}) {
    const std::u8string u8 = p.u8string();
    EXPECT_FALSE(watch.watch(std::string(u8.begin(), u8.end()))) << p;
    EXPECT_FALSE(watch.watching()) << p;
  }
  EXPECT_FALSE(watch.watch(""));
  EXPECT_EQ(watch.wait(std::chrono::milliseconds(10)), FolderWatch::Outcome::TimedOut);
}

TEST(FolderWatch, RemovingTheFolderEndsItsWatch) {
  testing::TempDir parent;
  const fs::path folder = parent.path() / "aggregate_snapshots";
  fs::create_directory(folder);
  const std::u8string u8 = folder.u8string();
  FolderWatch watch;
  ASSERT_TRUE(watch.watch(std::string(u8.begin(), u8.end())));
  fs::remove(folder);
#ifdef _WIN32
  // Windows (and Wine) may keep reporting nothing for a folder removed under its handle; the
  // feed looks at the folder itself for that case.
  (void)watch.wait(std::chrono::milliseconds(500));
  watch.unwatch();  // a folder removed while a handle holds it is gone only once that closes
#else
  const auto until = std::chrono::steady_clock::now() + kBound;
  while (watch.watching() && std::chrono::steady_clock::now() < until) (void)watch.wait(std::chrono::seconds(1));
  EXPECT_FALSE(watch.watching());
#endif
  // And a folder made again in its place is watched anew.
  fs::create_directory(folder);
  ASSERT_TRUE(watch.watch(std::string(u8.begin(), u8.end())));
  std::ofstream(folder / "PlayerModel.dat") << "a";
  EXPECT_TRUE(waitFor(watch, FolderWatch::Outcome::Changed));
}

}  // namespace
}  // namespace mirel
