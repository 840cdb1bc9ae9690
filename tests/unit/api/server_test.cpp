// The listener and the server over real loopback sockets, each test on a server of its own on
// an ephemeral port.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "api/http.h"
#include "api/json.h"
#include "api/server.h"
#include "tests/unit/api/loopback_client.h"
#include "tests/unit/api/response.h"

namespace mirel {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

using Client = test_support::LoopbackClient;

#ifdef _WIN32
using RawSocket = SOCKET;
constexpr RawSocket kNone = INVALID_SOCKET;
void closeRaw(RawSocket s) { closesocket(s); }
#else
using RawSocket = int;
constexpr RawSocket kNone = -1;
void closeRaw(RawSocket s) { close(s); }
#endif

using testing::parseResponse;
using testing::Response;

// Larger than what loopback's socket buffers on both sides can hold, so a client that does not
// read stalls the server's writes. Sent as a raw body made once, so that building the reply
// costs next to nothing in any build.
constexpr size_t kHugeReplyBytes = 64 << 20;

const std::string& hugeBody() {
  static const std::string body(kHugeReplyBytes, 'h');
  return body;
}

// What the handler saw, for the tests to check.
struct Seen {
  std::mutex mutex;
  std::condition_variable changed;
  std::atomic<int> calls{0};
  Request last;
  bool hugeWritten = false;  // the /huge handler's writeBody has returned (sent, or given up)
};

// A server on an ephemeral port with a handler that records what it saw.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override { start(test_support::testLimits()); }

  // (Re)starts the server under `limits`.
  void start(const ServeLimits& limits) {
    server_.reset();
    server_ = std::make_unique<test_support::BackgroundServer>([seen = seen_](Reply& reply, const Request& request) {
      {
        std::lock_guard lock(seen->mutex);
        seen->last = request;
      }
      ++seen->calls;
      if (request.path == "/huge") {
        reply.setHeader("Content-Length", std::to_string(hugeBody().size()));
        // A static string: an owner that owns nothing, so the bytes are not copied.
        reply.writeBody(hugeBody(), BodyOwner(BodyOwner(), hugeBody().data()));
        std::lock_guard lock(seen->mutex);
        seen->hugeWritten = true;
        seen->changed.notify_all();
        return;
      }
      reply.setHeader("Connection", "close");
      writeJSON(reply, 200,
                {{"method", request.method}, {"path", request.path}, {"host", request.host},
                 {"origin", std::string(request.header("origin"))},
                 {"pad", request.path == "/upload" ? std::string(200000, 'r') : std::string()}});
    },
                                                                limits);
    port_ = server_->port();
    ASSERT_NE(port_, 0);
  }

  const ServeLimits& limits() const { return server_->limits(); }

  std::string roundTrip(std::string_view request, bool* ended = nullptr) {
    Client c(port_);
    EXPECT_TRUE(c.connected());
    EXPECT_TRUE(c.send(request));
    return c.readAll(ended);
  }

  std::shared_ptr<Seen> seen_ = std::make_shared<Seen>();
  std::unique_ptr<test_support::BackgroundServer> server_;
  unsigned short port_ = 0;
};

TEST_F(ServerTest, HandlerSeesTheRequestAndTheConnectionCloses) {
  bool ended = false;
  const Response r = parseResponse(roundTrip(
      "GET /v1/file/Player%20Model.dat?x=1 HTTP/1.1\r\nHost: 127.0.0.1:47313\r\norigin: http://localhost:4173\r\n\r\n",
      &ended));
  EXPECT_TRUE(ended);
  EXPECT_EQ(r.statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(r.header("Connection"), "close");
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));
  EXPECT_EQ(r.body,
            R"({"host":"127.0.0.1:47313","method":"GET","origin":"http://localhost:4173","pad":"",)"
            R"("path":"/v1/file/Player Model.dat"})");
}

TEST_F(ServerTest, HeadGetsHeadersButNoBody) {
  const Response r = parseResponse(roundTrip("HEAD /v1/status HTTP/1.1\r\nHost: localhost:47313\r\n\r\n"));
  EXPECT_EQ(r.statusLine, "HTTP/1.1 200 OK");
  EXPECT_NE(r.header("Content-Length"), std::nullopt);
  EXPECT_NE(r.header("Content-Length"), "0");
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(seen_->calls, 1);
}

struct RawCase {
  const char* name;
  std::string request;
  std::string statusLine;
  bool reachesHandler;
};

TEST_F(ServerTest, AnswersOfItsOwn) {
  const RawCase cases[] = {
      {"OPTIONS *", "OPTIONS * HTTP/1.1\r\nHost: anything\r\n\r\n", "HTTP/1.1 200 OK", false},
      {"HTTP/1.0", "GET /v1/status HTTP/1.0\r\n\r\n", "HTTP/1.1 200 OK", true},
      {"malformed request line", "GET /v1/status\r\n\r\n", "HTTP/1.1 400 Bad Request", false},
      {"binary garbage", "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\n"s, "HTTP/1.1 400 Bad Request", false},
      {"bad escape", "GET /%zz HTTP/1.1\r\nHost: h\r\n\r\n", "HTTP/1.1 400 Bad Request", false},
      {"HTTP/1.1 without Host", "GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request", false},
      {"GET *", "GET * HTTP/1.1\r\nHost: h\r\n\r\n", "HTTP/1.1 400 Bad Request", false},
      {"header block too large", "GET / HTTP/1.1\r\nHost: h\r\nCookie: " + std::string(100000, 'c') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large", false},
  };
  int calls = 0;
  for (const RawCase& c : cases) {
    bool ended = false;
    const Response r = parseResponse(roundTrip(c.request, &ended));
    EXPECT_TRUE(ended) << c.name;
    EXPECT_EQ(r.statusLine, c.statusLine) << c.name;
    EXPECT_EQ(r.header("Connection"), "close") << c.name;
    EXPECT_EQ(r.header("Cache-Control"), "no-store") << c.name;
    EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size())) << c.name;
    if (c.reachesHandler) ++calls;
    EXPECT_EQ(seen_->calls, calls) << c.name;
  }
}

TEST_F(ServerTest, OnlyTheFirstOfTwoRequestsOnOneConnectionIsAnswered) {
  bool ended = false;
  const std::string raw =
      roundTrip("GET /first HTTP/1.1\r\nHost: h\r\n\r\nGET /second HTTP/1.1\r\nHost: h\r\n\r\n", &ended);
  const Response r = parseResponse(raw);
  EXPECT_TRUE(ended);
  // A second reply would show as a second "HTTP/1." in the bytes.
  int replies = 0;
  for (size_t at = raw.find("HTTP/1."); at != std::string::npos; at = raw.find("HTTP/1.", at + 1)) ++replies;
  EXPECT_EQ(replies, 1);
  EXPECT_NE(r.body.find("/first"), std::string::npos);
  EXPECT_EQ(seen_->calls, 1);
}

// The client sends a 1 MiB body that the server never reads while it reads a 200 KB reply.
// Closing with unread bytes would reset the connection, which can destroy the reply in the
// client's buffers and fails the client's sending; the server must let the client have both.
TEST_F(ServerTest, ClientStillSendingABodyGetsTheWholeReply) {
  Client c(port_);
  ASSERT_TRUE(c.connected());
  const std::string body(1 << 20, 'b');
  const std::string head = "POST /upload HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  std::atomic<bool> sent{false};
  std::thread sender([&] { sent = c.send(head) && c.send(body); });
  bool ended = false;
  const Response r = parseResponse(c.readAll(&ended));
  sender.join();
  EXPECT_TRUE(sent);
  EXPECT_TRUE(ended);
  EXPECT_EQ(r.statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));
  EXPECT_GT(r.body.size(), 200000u);
}

// One deadline for the whole head, from the start of reading: a client that stops part way and
// one that sends a byte every 300 ms are both dropped at the head deadline, without a reply.
TEST_F(ServerTest, SlowHeadIsDroppedAtTheHeadDeadlineWithoutReply) {
  const auto start = std::chrono::steady_clock::now();
  std::string stoppedReply, tricklerReply;
  bool stoppedEnded = false, tricklerEnded = false;
  std::chrono::steady_clock::duration stoppedAfter{}, tricklerAfter{};
  std::thread stopped([&] {
    Client c(port_);
    c.send("GET /v1/status HTTP/1.1\r\nHost: 127.0.0.1:47");
    stoppedReply = c.readAll(&stoppedEnded);
    stoppedAfter = std::chrono::steady_clock::now() - start;
  });
  std::thread trickler([&] {
    Client c(port_);
    const std::string head = "GET /v1/status HTTP/1.1\r\nHost: 127.0.0.1:47313\r\nX-Slow: " + std::string(100, 's');
    for (size_t i = 0; i < head.size() && std::chrono::steady_clock::now() - start < 30s; ++i) {
      if (!c.send(head.substr(i, 1))) break;
      std::this_thread::sleep_for(300ms);
    }
    tricklerReply = c.readAll(&tricklerEnded);
    tricklerAfter = std::chrono::steady_clock::now() - start;
  });
  stopped.join();
  trickler.join();
  EXPECT_TRUE(stoppedEnded);
  EXPECT_TRUE(tricklerEnded);
  EXPECT_EQ(stoppedReply, "");
  EXPECT_EQ(tricklerReply, "");
  // (The deadline runs from the accept, a moment after the client's own start.)
  EXPECT_GE(stoppedAfter, limits().readHeaderTimeout);
  EXPECT_LT(stoppedAfter, 30s);  // the deadline dropped it, not the client giving up
  EXPECT_GE(tricklerAfter, limits().readHeaderTimeout);
  EXPECT_LT(tricklerAfter, 30s);
  EXPECT_EQ(seen_->calls, 0);
}

// A client that asks for a large reply and then stops reading holds no thread (the handler's
// write returns at once, and the serving loop writes the rest as the client takes it), and holds
// its connection only until the writes have made no progress for the stall time: a client that
// pauses for less than that gets the whole reply, one that pauses well past it finds part of the
// reply and then the end of the connection. The whole-reply limit is far longer here, so only the
// stall limit can cut the second one off.
TEST_F(ServerTest, ClientThatStopsReadingIsDroppedAfterTheSendStallTime) {
  ServeLimits stallOnly = test_support::testLimits();
  stallOnly.replyTimeout = 120s;
  start(stallOnly);
  const auto stall = limits().sendStallTimeout;
  struct Case {
    std::chrono::milliseconds pause;
    bool whole;
  };
  for (const Case& c : {Case{stall / 3, true}, Case{stall + 3s, false}}) {
    {
      std::lock_guard lock(seen_->mutex);
      seen_->hugeWritten = false;
    }
    Client client(port_, {.timeoutSeconds = 120});
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.send("GET /huge HTTP/1.1\r\nHost: h\r\n\r\n"));
    std::string got = client.readSome();
    ASSERT_FALSE(got.empty());
    {
      std::unique_lock lock(seen_->mutex);
      EXPECT_TRUE(seen_->changed.wait_for(lock, 20s, [&] { return seen_->hugeWritten; }))
          << "the handler's thread waited on a client that reads nothing";
    }
    std::this_thread::sleep_for(c.pause);
    bool ended = false;
    got += client.readAll(&ended);
    EXPECT_TRUE(ended);
    EXPECT_EQ(got.size() > kHugeReplyBytes, c.whole) << "paused " << c.pause.count() << " ms, got " << got.size();
  }
}

// A client that said it would send a body and then sends nothing, nor closes, after its reply:
// the server drains such a connection for at most the drain time, then closes it. Closed, its
// socket answers the client's next byte with a reset, which fails the client's send after it;
// before the deadline a byte is only read and dropped.
TEST_F(ServerTest, SilentLingeringClientIsClosedAtTheDrainDeadline) {
  ServeLimits limits = test_support::testLimits();
  limits.drainTimeout = 2s;
  start(limits);
  Client c(port_, {.timeoutSeconds = 20});
  ASSERT_TRUE(c.connected());
  ASSERT_TRUE(c.send("POST /x HTTP/1.1\r\nHost: h\r\nContent-Length: 100\r\n\r\n"));
  bool ended = false;
  const Response r = parseResponse(c.readAll(&ended));  // the reply, then the server's FIN
  const auto replied = std::chrono::steady_clock::now();
  ASSERT_TRUE(ended);
  EXPECT_EQ(r.statusLine, "HTTP/1.1 200 OK");
  // Bytes a quarter into the drain time are drained: no reset.
  std::this_thread::sleep_until(replied + limits.drainTimeout / 4);
  ASSERT_TRUE(c.send("b"));
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(c.send("b")) << "closed before the drain deadline";
  // Past the deadline the server has closed: a byte meets a reset, and a send after it fails.
  std::this_thread::sleep_until(replied + limits.drainTimeout + 1s);
  bool refused = false;
  for (int i = 0; i < 50 && !refused; ++i) {
    refused = !c.send("b");
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(refused) << "the server still held the connection past the drain time";
}

// A client that keeps reading, but only a trickle, must not hold the server's thread for ever
// either: its writes always make progress, so only the whole-reply limit ends the reply. At this
// pace the 64 MiB would take about a minute.
TEST_F(ServerTest, ClientThatReadsATrickleIsCutOffAtTheWholeReplyLimit) {
  Client c(port_);
  ASSERT_TRUE(c.connected());
  ASSERT_TRUE(c.send("GET /huge HTTP/1.1\r\nHost: h\r\n\r\n"));
  size_t got = 0;
  bool ended = false;
  const auto bound = std::chrono::steady_clock::now() + 150s;
  while (!ended && std::chrono::steady_clock::now() < bound) {
    const std::string part = c.readSome(64 * 1024);
    ended = part.empty();
    got += part.size();
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(ended);
  EXPECT_LT(got, kHugeReplyBytes);
}

TEST_F(ServerTest, NothingListensOnIPv6Loopback) {
  Client v6(port_, {.ipv6 = true});
  EXPECT_FALSE(v6.connected());
}

// A client that keeps sending (a body the server never reads) until it has read the whole reply
// and the server's close: the close must be a FIN after the reply, never a reset, however long
// the client goes on sending. Closing with bytes unread would reset the connection, which fails
// the client's sends and can destroy the reply in its buffers.
TEST_F(ServerTest, ClientSendingUntilItSeesTheCloseGetsAFinNotAReset) {
  // Drain limits far beyond what the client sends before it sees the close (a client thread may
  // be slow to read it): only a close that does not wait for the client can reset it here.
  ServeLimits patient = test_support::testLimits();
  patient.drainTimeout = 60s;
  patient.maxDrainBytes = SIZE_MAX;
  test_support::BackgroundServer server(
      [](Reply& reply, const Request&) { writeJSON(reply, 200, {{"pad", std::string(200000, 'r')}}); }, patient);
  ASSERT_NE(server.port(), 0);
  Client c(server.port());
  ASSERT_TRUE(c.connected());
  ASSERT_TRUE(c.send("POST /upload HTTP/1.1\r\nHost: h\r\nContent-Length: 100000000\r\n\r\n"));
  std::atomic<bool> closed{false};
  std::atomic<bool> sendFailed{false};
  std::thread sender([&] {
    const std::string chunk(16 * 1024, 'b');
    while (!closed.load()) {
      if (!c.send(chunk)) {
        sendFailed = true;
        return;
      }
    }
  });
  std::string got;
  bool reset = false;
  for (;;) {
    const test_support::Read r = c.readOnce();
    if (r.kind == test_support::Read::Data) {
      got += r.bytes;
      continue;
    }
    reset = r.kind == test_support::Read::Reset;
    break;
  }
  closed = true;
  sender.join();
  EXPECT_FALSE(reset) << "the server reset the connection";
  EXPECT_FALSE(sendFailed) << "the client's sending failed before it saw the close";
  const Response r = parseResponse(got);
  EXPECT_EQ(r.statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));
}

// Serving threads: a request that finds every thread busy gets a thread of its own at once
// (it does not wait behind the busy ones), and one that finds a thread idle is served by it (no
// new thread while one waits for work).
TEST(ServingThreads, BusyThreadsGetCompanyIdleThreadsGetWork) {
  std::mutex mutex;
  std::condition_variable changed;
  int inside = 0, released = 0, round = 0;
  std::set<std::thread::id> threads;
  ServeLimits limits = test_support::testLimits();
  limits.idleTimeout = 60s;  // no thread leaves during the test
  test_support::BackgroundServer server(
      [&](Reply& reply, const Request&) {
        std::unique_lock lock(mutex);
        threads.insert(std::this_thread::get_id());
        ++inside;
        changed.notify_all();
        const int mine = round;
        changed.wait(lock, [&] { return released > mine; });
        --inside;
        changed.notify_all();
        reply.setHeader("Content-Length", "0");
        reply.writeStatus(204);
      },
      limits);
  ASSERT_NE(server.port(), 0);
  auto request = [&] {
    Client c(server.port());
    return c.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n") ? c.readAll() : std::string();
  };
  for (int r = 0; r < 2; ++r) {
    // Two requests, the second sent while the first holds its thread.
    std::thread first(request);
    {
      std::unique_lock lock(mutex);
      ASSERT_TRUE(changed.wait_for(lock, 20s, [&] { return inside == 1; })) << "round " << r;
    }
    std::thread second(request);
    {
      std::unique_lock lock(mutex);
      EXPECT_TRUE(changed.wait_for(lock, 20s, [&] { return inside == 2; }))
          << "round " << r << ": the second request waited behind the busy thread";
      released = ++round;
      changed.notify_all();
      changed.wait_for(lock, 20s, [&] { return inside == 0; });
    }
    first.join();
    second.join();
  }
  // The second round found the first round's two threads idle and used them.
  std::lock_guard lock(mutex);
  EXPECT_EQ(threads.size(), 2u) << "a thread was started while others waited for work";
}

// A local program holds many more connections than the server may hold, each costing as much as
// it can: a request with a body it never sends, or a malformed head, the socket kept open after
// the reply, then again. A page's requests are still each answered, whole, while it runs.
struct Attack {
  const char* name;
  std::string head;
};

class AttackTest : public ::testing::TestWithParam<Attack> {};

TEST_P(AttackTest, PageIsAnsweredWhileTheAttackRuns) {
  ServeLimits limits = test_support::testLimits();
  limits.maxConnections = 32;
  limits.maxServing = 8;
  limits.maxServingSuspect = 2;
  limits.drainTimeout = 5s;  // the attackers' lingering sockets would be held long
  test_support::BackgroundServer server(
      [](Reply& reply, const Request&) {
        std::this_thread::sleep_for(5ms);  // a handler that takes a moment, as a status probe does
        writeJSON(reply, 200, {{"pad", std::string(1000, 'p')}});
      },
      limits);
  ASSERT_NE(server.port(), 0);
  std::atomic<bool> stop{false};
  std::atomic<int> attacks{0};
  std::vector<std::thread> attackers;
  for (int i = 0; i < 96; ++i) {
    attackers.emplace_back([&] {
      while (!stop.load()) {
        Client c(server.port(), {.timeoutSeconds = 2});
        if (!c.connected() || !c.send(GetParam().head)) continue;
        c.readAll();  // the reply (or the close of an evicted connection)
        ++attacks;
        for (int k = 0; k < 20 && !stop.load(); ++k) std::this_thread::sleep_for(50ms);  // kept open
      }
    });
  }
  while (attacks.load() < 96) std::this_thread::sleep_for(10ms);
  for (int i = 0; i < 20; ++i) {
    Client page(server.port());
    ASSERT_TRUE(page.send("GET /v1/status HTTP/1.1\r\nHost: h\r\n\r\n")) << i;
    const Response r = parseResponse(page.readAll());
    EXPECT_EQ(r.statusLine, "HTTP/1.1 200 OK") << i;
    EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size())) << i;
  }
  stop = true;
  for (auto& t : attackers) t.join();
}

INSTANTIATE_TEST_SUITE_P(
    Attacks, AttackTest,
    ::testing::Values(Attack{"body", "GET /v1/status HTTP/1.1\r\nHost: h\r\nContent-Length: 100\r\n\r\n"},
                      Attack{"malformed", "GET /v1/status\r\nHost: h\r\n\r\n"},
                      Attack{"unfinished", "GET /v1/status HTTP/1.1\r\nHost: h\r\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// A stop request ends the server at once, however long its limits: it closes the connections still
// reading their heads and the listener, lets the reply under way finish, and serve() succeeds.
TEST(ServeStop, EndsTheServerAfterTheReplyUnderWay) {
  std::mutex mutex;
  std::condition_variable changed;
  bool inHandler = false, release = false;
  ServeLimits patient;  // the helper's own limits, long beside the waits here
  test_support::BackgroundServer server(
      [&](Reply& reply, const Request&) {
        std::unique_lock lock(mutex);
        inHandler = true;
        changed.notify_all();
        changed.wait(lock, [&] { return release; });
        writeJSON(reply, 200, {{"ok", true}});
      },
      patient);
  ASSERT_NE(server.port(), 0);
  Client served(server.port());
  ASSERT_TRUE(served.send("GET /slow HTTP/1.1\r\nHost: h\r\n\r\n"));
  Client reading(server.port());
  ASSERT_TRUE(reading.send("GET /never HTTP/1.1\r\nHo"));
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 20s, [&] { return inHandler; }));
  }

  std::thread stopper([&] { EXPECT_TRUE(server.stop().has_value()); });
  bool ended = false;
  EXPECT_EQ(reading.readAll(&ended), "");
  EXPECT_TRUE(ended) << "a connection still reading its head is closed";
  {
    std::lock_guard lock(mutex);
    release = true;
    changed.notify_all();
  }
  stopper.join();  // returns only once the handler's reply is out
  const Response r = parseResponse(served.readAll(&ended));
  EXPECT_TRUE(ended);
  EXPECT_EQ(r.statusLine, "HTTP/1.1 200 OK");
  EXPECT_FALSE(Client(server.port()).connected()) << "the listener is closed";
}

TEST(ListenTest, HeldPortFailsWithTheFixedText) {
  auto first = listen(kPort);
  if (!first) GTEST_SKIP() << "port " << kPort << " is in use here: run the tests in their own network namespace";
  auto second = listen(kPort);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().text, "couldn't start on port 47313 (is Mirel Helper already running?)");
  first = Listener();  // released: the port can be claimed again
  EXPECT_TRUE(listen(kPort).has_value());
}

// A connection that the server side closed first stays in TIME_WAIT on the listening port; a
// new listener must still claim it, as a helper restarted right after it stopped must.
TEST(ListenTest, PortLeftInTimeWaitCanBeClaimedAgain) {
  auto listener = listen(0);
  ASSERT_TRUE(listener.has_value());
  const unsigned short port = boundPort(*listener);
  {
    Client c(port);
    ASSERT_TRUE(c.connected());
    const RawSocket accepted = accept(static_cast<RawSocket>(listener->get()), nullptr, nullptr);
    ASSERT_NE(accepted, kNone);
    closeRaw(accepted);  // the server side closes first: its end goes to TIME_WAIT
    bool ended = false;
    c.readAll(&ended);
    EXPECT_TRUE(ended);
  }
  *listener = Listener();
  auto again = listen(port);
  EXPECT_TRUE(again.has_value()) << (again ? "" : again.error().text + " (code " + std::to_string(again.error().code.value) + ")");
}

}  // namespace
}  // namespace mirel
