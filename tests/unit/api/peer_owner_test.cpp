#include "api/peer_owner.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <future>
#include <thread>
#include <string>
#include <vector>

#include "api/gate.h"
#include "api/json.h"
#include "tests/unit/api/capture.h"
#include "tests/unit/api/loopback_client.h"

namespace mirel {
namespace {

constexpr uint32_t kLoopback = 0x7f000001;
const Endpoint kServer{kLoopback, 47313};
const Endpoint kClient{kLoopback, 51000};
const ConnectionEnds kEnds{kClient, kServer};

// ---- The Windows decision, on an injected table ---------------------------------------------

struct TableCase {
  const char* name;
  std::vector<TcpRow> rows;
  PeerOwner want;
  std::string wantDetail;
};

void PrintTo(const TableCase& c, std::ostream* os) { *os << c.name; }

class TcpTableTest : public ::testing::TestWithParam<TableCase> {};

// Pid 10 is the player's, 20 another user's, 30 closed to the helper; any other pid is a fault.
ProcessUser fakeUserOf(uint32_t pid) {
  switch (pid) {
    case 10:
      return ProcessUser::ThisUser;
    case 20:
      return ProcessUser::OtherUser;
    case 30:
      return ProcessUser::Denied;
  }
  ADD_FAILURE() << "asked about pid " << pid;
  return ProcessUser::ThisUser;
}

TEST_P(TcpTableTest, Judges) {
  const TableCase& c = GetParam();
  const PeerVerdict v = judgeTcpTable(c.rows, kEnds, fakeUserOf);
  EXPECT_EQ(v.owner, c.want);
  EXPECT_EQ(v.detail, c.wantDetail);
}

// The server's accepted socket is the mirror row (local: the server's end), held by the helper.
const TcpRow kServerRow{kServer, kClient, 10};

INSTANTIATE_TEST_SUITE_P(
    Table, TcpTableTest,
    ::testing::Values(
        TableCase{"own process", {kServerRow, {kClient, kServer, 10}}, PeerOwner::ThisUser, "process 10"},
        TableCase{"another user's process", {{kClient, kServer, 20}, kServerRow}, PeerOwner::OtherUser,
                  "process 20 of another user"},
        TableCase{"a process the helper may not open", {kServerRow, {kClient, kServer, 30}}, PeerOwner::OtherUser,
                  "process 30, which the helper may not look at"},
        // Only the mirror row, the helper's own: that is not the client's socket.
        TableCase{"no row for the client's socket", {kServerRow}, PeerOwner::Unknown,
                  "the TCP table has no row for the connection"},
        TableCase{"Wine: pid 0 on an established connection", {kServerRow, {kClient, kServer, 0}},
                  PeerOwner::Unknown, "the TCP table gives the connection no owner process"},
        TableCase{"pid 0 once the client has closed its socket",
                  {kServerRow, {kClient, kServer, 0, /*established=*/false}}, PeerOwner::OtherUser,
                  "the client has closed its socket"},
        // The same client port towards another server, and another client port towards ours.
        TableCase{"rows of other connections only",
                  {{kClient, {kLoopback, 8080}, 10}, {{kLoopback, 51001}, kServer, 10}, {{0x7f000002, 51000}, kServer, 10}},
                  PeerOwner::Unknown, "the TCP table has no row for the connection"},
        TableCase{"the first matching row decides", {{kClient, kServer, 20}, {kClient, kServer, 10}},
                  PeerOwner::OtherUser, "process 20 of another user"}));

// ---- The native decisions ------------------------------------------------------------------

TEST(JudgeUid, OwnOtherClosedAndMissing) {
  EXPECT_EQ(judgeUid(KernelSocket{1000, true}, 1000).owner, PeerOwner::ThisUser);
  const PeerVerdict other = judgeUid(KernelSocket{65534, true}, 1000);
  EXPECT_EQ(other.owner, PeerOwner::OtherUser);
  EXPECT_EQ(other.detail, "uid 65534");
  // A closed socket is listed with uid 0: never the helper's user, even when that is root.
  EXPECT_EQ(judgeUid(KernelSocket{0, false}, 0).owner, PeerOwner::OtherUser);
  EXPECT_EQ(judgeUid(std::nullopt, 1000).owner, PeerOwner::Unknown);
}

TEST(ProcNetTcp, FindsTheClientsRowByItsExactEnds) {
  // 127.0.0.1:51000 (C738) -> 127.0.0.1:47313 (B8D1), as a little-endian kernel prints them.
  const std::string_view header =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
  const std::string listener =
      "   0: 0100007F:B8D1 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 11 1 0 100 0 0 10 0\n";
  const std::string mirror =
      "   1: 0100007F:B8D1 0100007F:C738 01 00000000:00000000 00:00000000 00000000     0        0 12 1 0 20 4 30 10 -1\n";
  const std::string client =
      "   2: 0100007F:C738 0100007F:B8D1 01 00000000:00000000 00:00000000 00000000 65534        0 13 1 0 20 4 30 10 -1\n";
  const std::string closed =
      "   3: 0100007F:C738 0100007F:B8D1 05 00000000:00000000 00:00000000 00000000     0        0 0 3 0 20 4 30 10 -1\n";
  const std::string table = std::string(header) + listener + mirror + client;

  if constexpr (std::endian::native == std::endian::little) {
    const auto found = socketFromProcNetTcp(table, kEnds);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->uid, 65534u);
    EXPECT_TRUE(found->held);
    const auto gone = socketFromProcNetTcp(std::string(header) + mirror + closed, kEnds);
    ASSERT_TRUE(gone);
    EXPECT_FALSE(gone->held);
  }
  EXPECT_FALSE(socketFromProcNetTcp(std::string(header) + listener + mirror, kEnds));
  EXPECT_FALSE(socketFromProcNetTcp("", kEnds));
  EXPECT_FALSE(socketFromProcNetTcp("garbage\n1: zz:zz\n", kEnds));
}

// ---- The system's lookup, over real loopback connections -------------------------------------

// Zero ends (the client had gone before they could be read) are nobody's to serve.
TEST(PeerOwner, UnreadableEndsAreRefused) {
  EXPECT_EQ(judgePeer(ConnectionEnds{}).owner, PeerOwner::OtherUser);
}

TEST(PeerOwner, OwnConnectionIsThisUsers) {
  testing::StringSink unused;
  test_support::BackgroundServer server([](Reply& reply, const Request& request) {
    ASSERT_TRUE(request.connection);
#ifdef _WIN32
    // The table itself: peerOwner does not read it under Wine, where these tests run.
    const PeerVerdict v = peerOwnerFromTable(*request.connection);
#else
    const PeerVerdict v = peerOwner(*request.connection);
#endif
    const bool fine = v.owner == PeerOwner::ThisUser;
    reply.setHeader("Content-Length", "0");
    reply.writeStatus(fine ? 200 : 500);
    EXPECT_TRUE(fine) << v.detail;
    EXPECT_EQ(request.connection->client.address, kLoopback);
    EXPECT_EQ(request.connection->server.address, kLoopback);
  });
  ASSERT_NE(server.port(), 0);
  test_support::LoopbackClient client(server.port());
  ASSERT_TRUE(client.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_TRUE(client.readAll().starts_with("HTTP/1.1 200 "));
}

#ifndef _WIN32

// A child process that becomes uid 65534 and sends each of `requests` over a connection of its
// own to 127.0.0.1:<port>, writing each whole reply to a pipe, one after another, each ending in
// a NUL. Only system calls run in the child: the parent has threads.
class OtherUserClient {
 public:
  OtherUserClient(unsigned short port, std::vector<std::string> requests) {
    int fds[2];
    if (pipe(fds) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      ::close(fds[0]);
      if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
      for (const std::string& request : requests) {
        const int s = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (s < 0 || connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) _exit(3);
        if (write(s, request.data(), request.size()) != static_cast<ssize_t>(request.size())) _exit(4);
        char buf[4096];
        ssize_t n;
        while ((n = read(s, buf, sizeof buf)) > 0) {
          if (write(fds[1], buf, static_cast<size_t>(n)) != n) _exit(5);
        }
        if (write(fds[1], "", 1) != 1) _exit(5);
        ::close(s);
      }
      _exit(0);
    }
    ::close(fds[1]);
    out_ = fds[0];
  }
  ~OtherUserClient() {
    if (out_ >= 0) ::close(out_);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }

  // The replies, in order; stops at 30 s without a byte.
  std::vector<std::string> replies() {
    std::vector<std::string> all(1);
    char buf[4096];
    for (;;) {
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, 30000) <= 0) break;
      const ssize_t n = read(out_, buf, sizeof buf);
      if (n <= 0) break;
      for (ssize_t i = 0; i < n; ++i) {
        if (buf[i] == '\0') {
          all.emplace_back();
        } else {
          all.back() += buf[i];
        }
      }
    }
    all.pop_back();
    return all;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
};

bool runsAsRoot() { return geteuid() == 0; }

TEST(PeerOwner, ConnectionOfAnotherUidIsAnothers) {
  if (!runsAsRoot()) GTEST_SKIP() << "needs root, to start a client as uid 65534";
  test_support::BackgroundServer server([](Reply& reply, const Request& request) {
    const PeerVerdict v = peerOwner(*request.connection);
    writeJSONError(reply, 200, v.detail);
    EXPECT_EQ(v.owner, PeerOwner::OtherUser);
  });
  ASSERT_NE(server.port(), 0);
  OtherUserClient other(server.port(), {"GET / HTTP/1.1\r\nHost: x\r\n\r\n"});
  const std::vector<std::string> replies = other.replies();
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_TRUE(replies[0].ends_with(R"({"error":"uid 65534"})")) << replies[0];
}

// A client that sends its request and closes (listed with uid 0 once closed, which must not pass
// for a helper that runs as root), or resets the connection (no longer listed at all), is
// nobody's: no reply can reach it, and a launch must not start for it.
TEST(PeerOwner, ClientThatClosedOrResetItsSocketIsNobodys) {
  for (const bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "reset" : "closed");
    std::promise<PeerVerdict> seen;
    test_support::BackgroundServer server([&](Reply& reply, const Request& request) {
      // Until the client has gone: its close or reset comes right after the request.
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      seen.set_value(judgePeer(*request.connection));
      reply.writeStatus(204);
    });
    ASSERT_NE(server.port(), 0);
    {
      const int s = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(server.port());
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ASSERT_EQ(connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
      const std::string_view request = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
      ASSERT_EQ(write(s, request.data(), request.size()), static_cast<ssize_t>(request.size()));
      if (reset) {
        const linger now{1, 0};
        setsockopt(s, SOL_SOCKET, SO_LINGER, &now, sizeof now);
      }
      ::close(s);
    }
    auto verdict = seen.get_future();
    ASSERT_EQ(verdict.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(verdict.get().owner, PeerOwner::OtherUser);
  }
}

// The gate refuses another user's requests first of all, every method and path, wrong hosts too.
TEST(PeerGate, AnotherUsersRequestsGet403) {
  if (!runsAsRoot()) GTEST_SKIP() << "needs root, to start a client as uid 65534";
  test_support::BackgroundServer server(route);
  ASSERT_NE(server.port(), 0);
  const std::string head = " HTTP/1.1\r\nHost: 127.0.0.1:47313\r\nOrigin: http://localhost:4173\r\n\r\n";
  const std::vector<std::string> requests = {
      "GET /v1/status" + head, "GET /v1/file/PlayerModel.dat" + head, "POST /v1/launch-game" + head,
      "OPTIONS /v1/status" + head, "HEAD /v1/status" + head, "GET /nothing-here" + head,
      "GET /v1/status HTTP/1.1\r\nHost: wrong\r\n\r\n"};
  OtherUserClient other(server.port(), requests);
  const std::vector<std::string> replies = other.replies();
  ASSERT_EQ(replies.size(), requests.size());
  for (size_t i = 0; i < requests.size(); ++i) {
    EXPECT_TRUE(replies[i].starts_with("HTTP/1.1 403 ")) << requests[i] << replies[i];
    EXPECT_EQ(replies[i].find("Access-Control-Allow-Origin"), std::string::npos) << requests[i];
    if (!requests[i].starts_with("HEAD")) {
      EXPECT_TRUE(replies[i].ends_with(R"({"error":"request from another user of this computer"})")) << replies[i];
    }
  }
  // The player's own request, beside it, is served.
  test_support::LoopbackClient own(server.port());
  ASSERT_TRUE(own.send("OPTIONS /v1/status" + head));
  EXPECT_TRUE(own.readAll().starts_with("HTTP/1.1 204 "));
}

#endif

}  // namespace
}  // namespace mirel
