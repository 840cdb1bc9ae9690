#include "api/request_log.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "api/gate.h"
#include "api/json.h"
#include "tests/unit/api/capture.h"

namespace mirel {
namespace {

TEST(RequestLogTest, WritesOneSafeLine) {
  struct Case {
    const char* name;
    RequestLogEntry entry;
    std::string want;
  };
  const FileTime t{1'704'067'200, 123'456'789};  // 2024-01-01T00:00:00.123Z
  const Case cases[] = {
      {"allowed", {t, "GET", "/v1/status", "http://localhost:4173", "127.0.0.1:47313", 200, "", 412},
       "2024-01-01T00:00:00.123Z GET /v1/status origin=http://localhost:4173 host=127.0.0.1:47313 -> 200 in 0.4 ms\n"},
      {"refused, no origin", {t, "GET", "/v1/file/PlayerModel.dat", "", "127.0.0.1:47313", 403,
                              "open Vantoria to use Mirel Helper", 51},
       "2024-01-01T00:00:00.123Z GET /v1/file/PlayerModel.dat origin=- host=127.0.0.1:47313 -> 403 "
       "(open Vantoria to use Mirel Helper) in 0.1 ms\n"},
      {"no host", {{0, 0}, "GET", "/", "", "", 403, "wrong host", 2'500'000},
       "1970-01-01T00:00:00.000Z GET / origin=- host=- -> 403 (wrong host) in 2500.0 ms\n"},
      // A decoded path may hold anything: a forged line, a terminal escape, quotes, UTF-8.
      {"hostile texts", {t, "GET", "/a\nb\x1b[2J \"q\" \\ \xc3\xab", "null", "evil\x7f", 404, "not found", 0},
       "2024-01-01T00:00:00.123Z GET \"/a\\x0ab\\x1b[2J \\\"q\\\" \\\\ \\xc3\\xab\" origin=null "
       "host=\"evil\\x7f\" -> 404 (not found) in 0.0 ms\n"},
      {"before 1970", {{-1, 999'000'000}, "GET", "/", "", "h", 200, "", 0},
       "1969-12-31T23:59:59.999Z GET / origin=- host=h -> 200 in 0.0 ms\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(requestLogLine(c.entry), c.want) << c.name;
}

// The gate's own refusals reach the log with their reasons; the reply itself is unchanged.
TEST(RequestLogTest, LogsWhatTheGateDecided) {
  struct Case {
    const char* name;
    Request request;
    std::string wantInLine;
  };
  const Case cases[] = {
      {"allowed preflight",
       testing::makeRequest("OPTIONS", "/v1/status", "127.0.0.1:47313", {{"Origin", "http://localhost:4173"}}),
       " OPTIONS /v1/status origin=http://localhost:4173 host=127.0.0.1:47313 -> 204 in "},
      {"refused origin",
       testing::makeRequest("GET", "/v1/status", "localhost:47313", {{"Origin", "http://localhost:4174"}}),
       " GET /v1/status origin=http://localhost:4174 host=localhost:47313 -> 403 (this site may not use Mirel "
       "Helper) in "},
      {"wrong host", testing::makeRequest("GET", "/v1/status", "evil.example:47313", {}),
       " GET /v1/status origin=- host=evil.example:47313 -> 403 (wrong host) in "},
      {"unknown file",
       testing::makeRequest("GET", "/v1/file/x", "127.0.0.1:47313", {{"Origin", "http://localhost:4173"}}),
       " -> 404 (unknown file) in "},
  };
  for (const Case& c : cases) {
    std::vector<std::string> lines;
    testing::Response plain, sent;
    {
      RequestLog log([&](std::string_view line) { lines.emplace_back(line); });
      plain = testing::send(route, c.request);
      sent = testing::send(loggingHandler(route, log), c.request);
    }  // the log's lines are all written once it is gone
    EXPECT_EQ(sent.status, plain.status) << c.name;
    EXPECT_EQ(sent.body, plain.body) << c.name;
    ASSERT_EQ(lines.size(), 1u) << c.name;
    EXPECT_NE(lines[0].find(c.wantInLine), std::string::npos) << c.name << ": " << lines[0];
    EXPECT_TRUE(lines[0].ends_with(" ms\n")) << c.name << ": " << lines[0];
  }
}

TEST(RequestLogTest, LogsAHandlerThatThrowsAsTheServerAnswersIt) {
  std::vector<std::string> lines;
  {
    RequestLog log([&](std::string_view line) { lines.emplace_back(line); });
    const Handler logged = loggingHandler([](Reply&, const Request&) { throw std::runtime_error("x"); }, log);
    testing::StringSink sink;
    Reply reply(sink, false);
    EXPECT_THROW(logged(reply, testing::makeRequest("GET", "/v1/status")), std::runtime_error);
  }
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(" -> 500 (internal error) in "), std::string::npos) << lines[0];
}

// A request that started first but ended last is written last, with the later time: lines are
// stamped as they are queued, so their times never go backwards.
// A reply that parks (waits without a thread) is logged once it is answered, after its waits,
// with what it was answered; not when its handler first returns.
TEST(RequestLogTest, LogsAParkedReplyWhenItIsAnswered) {
  struct ParkingSink : testing::StringSink {
    bool canPark() override { return true; }
  };
  std::vector<std::string> lines;
  {
    RequestLog log([&](std::string_view line) { lines.emplace_back(line); });
    const Handler logged = loggingHandler(
        [](Reply& reply, const Request&) {
          // Parks twice, then answers.
          reply.park({[](Reply& again) {
            again.park({[](Reply& last) { writeJSONError(last, 503, "busy"); }});
          }});
        },
        log);
    ParkingSink sink;
    std::unique_ptr<ParkedReply> parked;
    {
      Reply reply(sink, false);
      logged(reply, testing::makeRequest("GET", "/v1/file/PlayerModel.dat"));
      parked = reply.takeParked();
    }
    for (int waits = 0; parked; ++waits) {
      ASSERT_LT(waits, 2);
      Resumption how = std::move(parked->resumption);
      Reply reply(sink, std::move(*parked));
      how.resume(reply);
      parked = reply.takeParked();
    }
    EXPECT_EQ(testing::parseResponse(sink.out).status, 503);
  }
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(" GET /v1/file/PlayerModel.dat origin=- host=127.0.0.1:47313 -> 503 (busy) in "),
            std::string::npos)
      << lines[0];
}

TEST(RequestLogTest, LinesLeaveInTheOrderOfTheirTimes) {
  std::vector<std::string> lines;
  int64_t tick = 1'704'067'200;
  {
    RequestLog log([&](std::string_view line) { lines.emplace_back(line); }, RequestLog::kDefaultMaxBytes,
                   [&tick] { return FileTime{tick++, 0}; });
    const Handler inner = [&](Reply& reply, const Request& request) {
      if (request.path == "/slow") {  // the quick request is served while this one is under way
        testing::StringSink sink;
        Reply quick(sink, false);
        loggingHandler(route, log)(quick, testing::makeRequest("GET", "/quick"));
      }
      reply.writeStatus(200);
    };
    testing::send(loggingHandler(inner, log), testing::makeRequest("GET", "/slow"));
  }
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].starts_with("2024-01-01T00:00:00.000Z GET /quick ")) << lines[0];
  EXPECT_TRUE(lines[1].starts_with("2024-01-01T00:00:01.000Z GET /slow ")) << lines[1];
}

// A log whose output is stuck (a stderr that nobody reads) holds no request: past its queue the
// lines are dropped and counted, and once the output moves again one line says how many.
TEST(RequestLogTest, AStuckOutputDropsLinesInsteadOfHoldingRequests) {
  std::mutex mutex;
  std::condition_variable changed;
  bool writing = false, released = false;
  std::vector<std::string> lines;
  constexpr int kRequests = 200;
  uint64_t dropped = 0;
  {
    RequestLog log(
        [&](std::string_view line) {
          std::unique_lock lock(mutex);
          writing = true;
          changed.notify_all();
          changed.wait(lock, [&] { return released; });
          lines.emplace_back(line);
        },
        /*maxBytes=*/2000);
    const Handler logged = loggingHandler(route, log);
    const Request request = testing::makeRequest("GET", "/v1/status", "evil.example:47313", {});
    testing::send(logged, request);
    {
      std::unique_lock lock(mutex);
      ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(60), [&] { return writing; }));
    }
    // The output is stuck now; every further request is still answered at once.
    for (int i = 1; i < kRequests; ++i) EXPECT_EQ(testing::send(logged, request).status, 403);
    dropped = log.dropped();
    {
      std::lock_guard lock(mutex);
      released = true;
    }
    changed.notify_all();
  }
  ASSERT_GT(dropped, 0u);
  ASSERT_GE(lines.size(), 2u);
  const std::string& note = lines.back();
  EXPECT_NE(note.find(" " + std::to_string(dropped) + " request log lines dropped: "), std::string::npos) << note;
  EXPECT_EQ(lines.size() - 1 + dropped, static_cast<size_t>(kRequests));
  for (size_t i = 0; i + 1 < lines.size(); ++i) {
    EXPECT_NE(lines[i].find(" -> 403 (wrong host) in "), std::string::npos) << lines[i];
  }
}

}  // namespace
}  // namespace mirel
