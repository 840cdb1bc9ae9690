// Status sources and actions for the tray logic, answered from plain fields and recorded, so a
// test sets the state of the game, the roster and the sign-in entry and reads back what the
// tray did. Fields are read and written under one lock: the event task uses them while the test
// thread changes them.
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tray/menu.h"

namespace mirel::tray::testing {

struct MessageBox {
  std::string caption, text;
  unsigned flags = 0;
};

class FakeWorld {
 public:
  // The state the sources report.
  bool gameRunning = false;
  bool launcherInstalled = true;
  SyncState sync = SyncState::Missing;
  std::optional<FileTime> saved;
  bool signInEntry = false;                  // what startsAtLogin reports
  std::optional<Error> signInFailure;        // set: setStartAtLogin fails with it
  bool launcherForLaunch = true;             // what launchGame answers

  // What the tray did.
  int refreshes = 0;                         // calls of gameRunning: one per refresh
  int launcherAsked = 0;
  int launches = 0;
  std::vector<std::string> opened;
  std::vector<bool> signInRequests;
  std::vector<MessageBox> boxes;
  int exits = 0;

  // Lets a test hold the event task inside a refresh: while `holdRefresh` is set, gameRunning
  // signals `inRefresh` and waits until the test clears it.
  bool holdRefresh = false;
  bool inRefresh = false;

  std::mutex mu;
  std::condition_variable cv;

  template <class F>
  auto with(F f) {
    std::lock_guard lock(mu);
    return f(*this);
  }

  void waitInRefresh() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return inRefresh; });
  }
  void releaseRefresh() {
    {
      std::lock_guard lock(mu);
      holdRefresh = false;
    }
    cv.notify_all();
  }

  TrayDeps deps(std::span<const unsigned char> icon = {}) {
    TrayDeps d;
    d.icon.ico = icon;
    d.status.gameRunning = [this] {
      std::unique_lock lock(mu);
      ++refreshes;
      if (holdRefresh) {
        inRefresh = true;
        cv.notify_all();
        cv.wait(lock, [&] { return !holdRefresh; });
        inRefresh = false;
      }
      return gameRunning;
    };
    d.status.launcherInstalled = [this] { return with([](FakeWorld& w) { ++w.launcherAsked; return w.launcherInstalled; }); };
    d.status.roster = [this] { return with([](FakeWorld& w) { return Roster{w.saved, w.sync}; }); };
    d.status.localTime = civilUtc;
    d.actions.launchGame = [this] { return with([](FakeWorld& w) { ++w.launches; return w.launcherForLaunch; }); };
    d.actions.openURL = [this](std::string_view url) { with([&](FakeWorld& w) { w.opened.emplace_back(url); }); };
    d.actions.startsAtLogin = [this] { return with([](FakeWorld& w) { return w.signInEntry; }); };
    d.actions.setStartAtLogin = [this](bool on) -> Status {
      return with([&](FakeWorld& w) -> Status {
        w.signInRequests.push_back(on);
        if (w.signInFailure) return std::unexpected(*w.signInFailure);
        w.signInEntry = on;
        return ok();
      });
    };
    d.actions.message = [this](std::string_view caption, std::string_view text, unsigned flags) {
      with([&](FakeWorld& w) { w.boxes.push_back({std::string(caption), std::string(text), flags}); });
    };
    d.actions.exitProcess = [this] { with([](FakeWorld& w) { ++w.exits; }); };
    return d;
  }
};

}  // namespace mirel::tray::testing
