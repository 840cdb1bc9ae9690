// The event task: which picks reach it, how ticks pile up, and what each pick does.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "build_config.h"
#include "fake_tray.h"
#include "fake_world.h"
#include "tray/events.h"
#include "tray/menu.h"

namespace mirel::tray {
namespace {

#ifdef _WIN32
constexpr const char* kHint = "You can also turn it on in Settings → Apps → Startup.";
#else
constexpr const char* kHint = "You can also run: systemctl --user enable mirel-helper.service";
#endif

using namespace std::chrono_literals;
using testing::FakeTray;
using testing::FakeWorld;

// Offers the pick until the event task takes it, that is once it waits again. The deadline
// only keeps a broken loop from hanging the test.
void pickWhenWaiting(EventHub& hub, ItemId item) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!hub.offerPick(item)) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the event task never waited";
    std::this_thread::sleep_for(1ms);
  }
}

// The menu built on a fake facility, with the event loop running on a thread of its own.
struct RunningTray {
  FakeWorld world;
  FakeTray tray;
  EventHub hub;
  TrayDeps deps = world.deps();
  MenuItems items = buildMenu(tray, deps);
  std::thread loop{[this] { handleEvents(tray, hub, items, deps); }};

  // Quits through the menu and waits for the loop to end.
  void quit() {
    pickWhenWaiting(hub, items.id("quit"));
    loop.join();
  }
  ~RunningTray() {
    if (loop.joinable()) quit();
  }
};

TEST(EventHub, HandsOverOnlyToAWaitingTaskAndOnlyWhatItWaitsFor) {
  EventHub hub;
  EXPECT_FALSE(hub.offerPick(1)) << "nobody waits: the pick is dropped, not queued";
  const ItemId wanted[] = {1, 2};
  std::optional<Event> got;
  std::thread task([&] { got = hub.wait(wanted); });
  // Items the task does not wait for never get through, while it waits or not.
  EXPECT_FALSE(hub.offerPick(3));
  pickWhenWaiting(hub, 2);
  task.join();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->kind, Event::Kind::Pick);
  EXPECT_EQ(got->item, 2u);
  EXPECT_FALSE(hub.offerPick(2)) << "the earlier pick did not leave the task waiting";
}

TEST(EventHub, CoalescesTicks) {
  EventHub hub;
  hub.tick();
  hub.tick();
  hub.tick();
  const ItemId wanted[] = {1};
  EXPECT_EQ(hub.wait(wanted).kind, Event::Kind::Tick);
  // Only one tick was pending: the next wait blocks until something else comes.
  std::optional<Event> got;
  std::thread task([&] { got = hub.wait(wanted); });
  pickWhenWaiting(hub, 1);
  task.join();
  EXPECT_EQ(got->kind, Event::Kind::Pick);
}

TEST(EventHub, TickerTicks) {
  EventHub hub;
  Ticker ticker(hub, 5ms);
  const ItemId wanted[] = {1};
  for (int i = 0; i < 3; ++i) EXPECT_EQ(hub.wait(wanted).kind, Event::Kind::Tick);
}

// While a refresh runs, picks are dropped and ticks pile up into one: the long refresh is
// followed by exactly one more, and the dropped picks never act later.
TEST(EventLoop, DropsPicksWhileBusyAndRefreshesOnceAfterALongAction) {
  RunningTray t;
  EXPECT_EQ(t.world.with([](FakeWorld& w) { return w.refreshes; }), 1);  // the first refresh
  t.world.with([](FakeWorld& w) { w.holdRefresh = true; return 0; });
  t.hub.tick();
  t.world.waitInRefresh();
  EXPECT_FALSE(t.hub.offerPick(t.items.id("site")));
  EXPECT_FALSE(t.hub.offerPick(t.items.id("login")));
  EXPECT_FALSE(t.hub.offerPick(t.items.id("quit")));
  for (int i = 0; i < 5; ++i) t.hub.tick();
  t.world.releaseRefresh();

  // The site pick is taken only once the loop waits again, after the one pending tick.
  pickWhenWaiting(t.hub, t.items.id("site"));
  t.quit();
  t.world.with([&](FakeWorld& w) {
    EXPECT_EQ(w.refreshes, 3);  // first, the held one, one for the five ticks
    EXPECT_EQ(w.opened, std::vector<std::string>{rosterPageURL()});
    EXPECT_TRUE(w.signInRequests.empty());
    EXPECT_EQ(w.exits, 1);
    return 0;
  });
}

TEST(EventLoop, EachPickDoesItsAction) {
  const std::string gameSite = build::kGameSiteURL;
  struct Case {
    const char* name;
    bool launcher;
    bool pickLaunch;  // otherwise the site item
    std::vector<std::string> wantOpened;
    int wantLaunches, wantExtraRefreshes;
  } cases[] = {
      {"launch with the launcher", true, true, {}, 1, 1},
      {"launch without the launcher opens the game's site", false, true, {gameSite}, 1, 1},
      {"site opens the roster page, no refresh", true, false, {rosterPageURL()}, 0, 0},
  };
  for (const Case& c : cases) {
    RunningTray t;
    t.world.with([&](FakeWorld& w) { w.launcherForLaunch = c.launcher; return 0; });
    pickWhenWaiting(t.hub, c.pickLaunch ? t.items.id("launch") : t.items.id("site"));
    t.quit();
    EXPECT_EQ(t.world.opened, c.wantOpened) << c.name;
    EXPECT_EQ(t.world.launches, c.wantLaunches) << c.name;
    EXPECT_EQ(t.world.refreshes, 1 + c.wantExtraRefreshes) << c.name;
    EXPECT_EQ(t.tray.quits(), 1) << c.name;
    EXPECT_EQ(t.world.exits, 1) << c.name;
  }
}

struct SignInCase {
  const char* name;
  bool menuChecked;      // the check mark before the pick
  bool entryBefore;      // what the system has before the pick
  bool failWrite;        // setStartAtLogin fails
  bool wantRequest;      // what setStartAtLogin is asked for
  bool wantBox;
  bool wantChecked;      // the check mark after the pick
};

void checkSignIn(const SignInCase& c) {
  SCOPED_TRACE(c.name);
  FakeWorld world;
  world.signInEntry = c.menuChecked;
  FakeTray tray;
  const TrayDeps deps = world.deps();
  const MenuItems items = buildMenu(tray, deps);
  world.signInEntry = c.entryBefore;  // changed outside the program after the menu was built
  if (c.failWrite) world.signInFailure = Error{windowsCode(5), "Access is denied."};

  switchStartAtLogin(tray, items, deps.actions);

  EXPECT_EQ(world.signInRequests, std::vector<bool>{c.wantRequest});
  EXPECT_EQ(tray.checked(items.id("login")), c.wantChecked);
  if (c.wantBox) {
    ASSERT_EQ(world.boxes.size(), 1u);
    EXPECT_EQ(world.boxes[0].caption, "Couldn't change Start at sign-in");
    EXPECT_EQ(world.boxes[0].text,
              std::string("Access is denied.\n\n") + kHint);
    EXPECT_EQ(world.boxes[0].flags, 0x30u);
  } else {
    EXPECT_TRUE(world.boxes.empty());
  }
}

TEST(SignIn, SwitchesAndShowsWhatTheSystemHas) {
  const SignInCase cases[] = {
      {"turn on", false, false, false, true, false, true},
      {"turn off", true, true, false, false, false, false},
      {"on while written outside", false, true, false, true, false, true},
      {"off while deleted outside", true, false, false, false, false, false},
      {"on refused", false, false, true, true, true, false},
      {"off refused", true, true, true, false, true, true},
      // The mark was stale (entry deleted outside) and turning it off is refused: the mark
      // shows the system's state, not the menu's.
      {"off refused, entry gone", true, false, true, false, true, false},
  };
  for (const SignInCase& c : cases) checkSignIn(c);
}

TEST(EventLoop, SignInPickGoesThroughTheLoop) {
  RunningTray t;
  pickWhenWaiting(t.hub, t.items.id("login"));
  t.quit();
  EXPECT_EQ(t.world.signInRequests, std::vector<bool>{true});
  EXPECT_TRUE(t.tray.checked(t.items.id("login")));
}

}  // namespace
}  // namespace mirel::tray
