// The event stream over real loopback sockets, with the real gate and a feed the test controls:
// what a stream sends and when, who may open one, and how many may be open.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/gate.h"
#include "api/server.h"
#include "api/status_feed.h"
#include "tests/unit/api/loopback_client.h"
#include "tests/unit/api/response.h"

namespace mirel {
namespace {

using namespace std::chrono_literals;
using test_support::LoopbackClient;

class FakeFeed final : public StatusFeed {
 public:
  Snapshot current() override {
    const std::lock_guard lock(mutex_);
    ++asked_;
    return snapshot_;
  }
  void setWatched(bool watched) override { watched_ = watched; }

  void set(uint64_t serial, std::string json) {
    const std::lock_guard lock(mutex_);
    snapshot_ = {serial, std::move(json)};
  }
  bool watched() const { return watched_.load(); }

 private:
  std::mutex mutex_;
  Snapshot snapshot_{1, R"({"n":1})"};
  int asked_ = 0;
  std::atomic<bool> watched_{false};
};

std::string eventsRequest(std::string_view origin = "http://localhost:4173") {
  std::string r = "GET /v1/events HTTP/1.1\r\nHost: 127.0.0.1:47313\r\n";
  if (!origin.empty()) r += "Origin: " + std::string(origin) + "\r\n";
  return r + "\r\n";
}

// Reads until `text` has arrived (or the connection ends, or 20 s pass); gives all read so far.
std::string readUntil(LoopbackClient& c, std::string got, std::string_view text) {
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (got.find(text) == std::string::npos && std::chrono::steady_clock::now() < until) {
    const test_support::Read r = c.readOnce();
    if (r.kind != test_support::Read::Data) break;
    got += r.bytes;
  }
  return got;
}

template <class Pred>
bool waitFor(Pred pred) {
  for (int i = 0; i < 200 && !pred(); ++i) std::this_thread::sleep_for(50ms);
  return pred();
}

class EventsTest : public ::testing::Test {
 protected:
  FakeFeed feed_;
  test_support::BackgroundServer server_{route, test_support::testLimits(), {}, &feed_};
};

// The head at once with the record and the retry advice; then one event for each change of the
// record; the feed is watched only while a stream is open.
TEST_F(EventsTest, SendsTheRecordAtOnceThenEachChange) {
  ASSERT_NE(server_.port(), 0);
  EXPECT_FALSE(feed_.watched());
  LoopbackClient c(server_.port(), {.timeoutSeconds = 20});
  ASSERT_TRUE(c.send(eventsRequest()));
  std::string got = readUntil(c, "", "data: {\"n\":1}\n\n");
  const testing::Response head = testing::parseResponse(got);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("Content-Type"), "text/event-stream");
  EXPECT_EQ(head.header("Cache-Control"), "no-store");
  EXPECT_EQ(head.header("Access-Control-Allow-Origin"), "http://localhost:4173");
  EXPECT_FALSE(head.header("Content-Length"));
  EXPECT_NE(got.find("\r\n\r\nretry: 2000\n\nevent: status\ndata: {\"n\":1}\n\n"), std::string::npos) << got;
  EXPECT_TRUE(waitFor([&] { return feed_.watched(); }));

  feed_.set(2, R"({"n":2})");
  got = readUntil(c, got, "data: {\"n\":2}\n\n");
  EXPECT_NE(got.find("event: status\ndata: {\"n\":2}\n\n"), std::string::npos) << got;
  // The same record again is no change: nothing more comes with it.
  feed_.set(2, R"({"n":2})");
  std::this_thread::sleep_for(600ms);
  EXPECT_TRUE(c.silentAndOpen());

  c.close();
  EXPECT_TRUE(waitFor([&] { return !feed_.watched(); })) << "the feed stayed watched after the stream closed";
}

// A stream is for the page's origins only, and needs an Origin.
TEST_F(EventsTest, OnlyForThePagesOrigins) {
  for (const char* origin : {"", "https://evil.example"}) {
    LoopbackClient c(server_.port());
    ASSERT_TRUE(c.send(eventsRequest(origin)));
    EXPECT_EQ(testing::parseResponse(c.readAll()).status, 403) << origin;
  }
  EXPECT_FALSE(feed_.watched());
}

// Without a feed there is no stream: 503, and the connection closes as for any other reply.
TEST(Events, WithoutAFeedIsUnavailable) {
  test_support::BackgroundServer server(route);
  LoopbackClient c(server.port());
  ASSERT_TRUE(c.send(eventsRequest()));
  bool ended = false;
  const testing::Response r = testing::parseResponse(c.readAll(&ended));
  EXPECT_TRUE(ended);
  EXPECT_EQ(r.status, 503);
}

// At most eight streams: the ninth closes the oldest, and the others stay.
TEST_F(EventsTest, ANinthStreamClosesTheOldest) {
  std::vector<std::unique_ptr<LoopbackClient>> streams;
  for (int i = 0; i < 9; ++i) {
    streams.push_back(std::make_unique<LoopbackClient>(server_.port(), test_support::ClientOptions{.timeoutSeconds = 20}));
    ASSERT_TRUE(streams.back()->send(eventsRequest()));
    // Each has its first event before the next opens, so that "oldest" is well defined.
    const std::string got = readUntil(*streams.back(), "", "data: {\"n\":1}\n\n");
    ASSERT_NE(got.find("data: {\"n\":1}"), std::string::npos) << i;
  }
  bool ended = false;
  streams[0]->readAll(&ended);
  EXPECT_TRUE(ended) << "the oldest stream stayed open";
  for (int i = 1; i < 9; ++i) EXPECT_TRUE(streams[i]->silentAndOpen()) << i;
}

// A stream whose client takes nothing while events pile up is closed (after the stall time, or
// once it is far behind), and the feed is no longer watched.
TEST(Events, AnUnreadStreamIsClosed) {
  FakeFeed feed;
  test_support::BackgroundServer server(route, test_support::testLimits(), {}, &feed);
  LoopbackClient c(server.port(), {.receiveBuffer = 4096, .timeoutSeconds = 30});
  ASSERT_TRUE(c.send(eventsRequest()));
  ASSERT_NE(readUntil(c, "", "data: {\"n\":1}\n\n").find("data: {\"n\":1}"), std::string::npos);
  ASSERT_TRUE(waitFor([&] { return feed.watched(); }));
  // Large records, changed faster than the feed is asked, fill the connection.
  std::atomic<bool> stop{false};
  std::thread changer([&] {
    for (uint64_t n = 2; !stop.load(); ++n) {
      feed.set(n, "{\"pad\":\"" + std::string(500000, 'p') + std::to_string(n) + "\"}");
      std::this_thread::sleep_for(100ms);
    }
  });
  EXPECT_TRUE(waitFor([&] { return !feed.watched(); })) << "the unread stream stayed open";
  stop = true;
  changer.join();
}

}  // namespace
}  // namespace mirel
