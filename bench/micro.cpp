// Microbenchmarks of what a status request costs: the process walk, the stats of the roster
// files, all the status record's parts together, and beside them the end-to-end status request
// over loopback against a running helper (skipped when none answers on 127.0.0.1:47313).
// MIREL_SNAPSHOTS should name the same folder as the helper's.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <string>
#include <string_view>

#include "api/file_budget.h"
#include "api/file_reply.h"
#include "api/http.h"
#include "api/limits.h"
#include "api/peer_owner.h"
#include "game/game.h"
#include "snapshots/snapshots.h"
#include "winplat/platform.h"

namespace {

void ProcessWalk_gameRunning(benchmark::State& st) {
  for (auto _ : st) benchmark::DoNotOptimize(mirel::gameRunning());
}
BENCHMARK(ProcessWalk_gameRunning)->Unit(benchmark::kMicrosecond);

void ProcessWalk_anyProcess_visitAll(benchmark::State& st) {
  size_t names = 0;
  for (auto _ : st) {
    mirel::anyProcess([&](std::string_view name, uint32_t) {
      names += name.size();
      return false;
    });
  }
  benchmark::DoNotOptimize(names);
}
BENCHMARK(ProcessWalk_anyProcess_visitAll)->Unit(benchmark::kMicrosecond);

// The stats of the two roster files, as lastSaved() makes them (syncState() makes them again).
void FileModified_rosterFiles(benchmark::State& st) {
  const std::string a = mirel::snapshotPath(mirel::rosterFiles[0]);
  const std::string b = mirel::snapshotPath(mirel::rosterFiles[1]);
  for (auto _ : st) {
    benchmark::DoNotOptimize(mirel::fileModified(a));
    benchmark::DoNotOptimize(mirel::fileModified(b));
  }
}
BENCHMARK(FileModified_rosterFiles)->Unit(benchmark::kMicrosecond);

void LauncherInstalled(benchmark::State& st) {
  for (auto _ : st) benchmark::DoNotOptimize(mirel::launcherInstalled());
}
BENCHMARK(LauncherInstalled)->Unit(benchmark::kMicrosecond);

// Everything the status endpoint asks, in its order, without HTTP: the sum of its parts.
void statusParts() {
  benchmark::DoNotOptimize(mirel::lastSaved());
  benchmark::DoNotOptimize(mirel::gameRunning());
  benchmark::DoNotOptimize(mirel::displayDir());
  benchmark::DoNotOptimize(mirel::syncState());
  benchmark::DoNotOptimize(mirel::launcherInstalled());
}

void StatusParts(benchmark::State& st) {
  for (auto _ : st) statusParts();
}
BENCHMARK(StatusParts)->Unit(benchmark::kMicrosecond);

// One GET over a fresh loopback connection, read until the helper closes it; true when the
// reply has the expected status line.
bool roundTrip(std::string_view request, std::string_view statusLine, std::string& reply) {
  const int s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(mirel::kPort);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
            send(s, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
  reply.clear();
  char buf[4096];
  while (ok) {
    const ssize_t n = recv(s, buf, sizeof buf, 0);
    if (n <= 0) break;
    reply.append(buf, static_cast<size_t>(n));
  }
  close(s);
  return ok && reply.starts_with(statusLine);
}

void requestLoop(benchmark::State& st, std::string_view path, std::string_view statusLine) {
  const std::string request = "GET " + std::string(path) +
                              " HTTP/1.1\r\nHost: 127.0.0.1:47313\r\nOrigin: http://localhost:4173\r\n"
                              "Connection: close\r\n\r\n";
  std::string reply;
  if (!roundTrip(request, statusLine, reply)) {
    st.SkipWithError("no helper answers on 127.0.0.1:47313 as expected");
    return;
  }
  for (auto _ : st) {
    if (!roundTrip(request, statusLine, reply)) {
      st.SkipWithError("a request failed");
      return;
    }
  }
}

void StatusEndToEnd(benchmark::State& st) { requestLoop(st, "/v1/status", "HTTP/1.1 200 "); }
BENCHMARK(StatusEndToEnd)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The parts and the end-to-end request taken in turns, one of each per iteration, so that both
// see the same state of the machine (the cost of a walk over /proc drifts by a fifth and more
// from one second to the next). Counters: the mean of each in microseconds, and their ratio.
void StatusPartsThenEndToEnd(benchmark::State& st) {
  const std::string request = "GET /v1/status HTTP/1.1\r\nHost: 127.0.0.1:47313\r\n"
                              "Origin: http://localhost:4173\r\nConnection: close\r\n\r\n";
  std::string reply;
  if (!roundTrip(request, "HTTP/1.1 200 ", reply)) {
    st.SkipWithError("no helper answers on 127.0.0.1:47313 as expected");
    return;
  }
  using Clock = std::chrono::steady_clock;
  Clock::duration parts{}, endToEnd{};
  for (auto _ : st) {
    const auto t0 = Clock::now();
    statusParts();
    const auto t1 = Clock::now();
    if (!roundTrip(request, "HTTP/1.1 200 ", reply)) {
      st.SkipWithError("a request failed");
      return;
    }
    parts += t1 - t0;
    endToEnd += Clock::now() - t1;
  }
  const double n = static_cast<double>(st.iterations());
  const double partsUs = std::chrono::duration<double, std::micro>(parts).count() / n;
  const double endToEndUs = std::chrono::duration<double, std::micro>(endToEnd).count() / n;
  st.counters["parts_us"] = partsUs;
  st.counters["end_to_end_us"] = endToEndUs;
  st.counters["ratio"] = endToEndUs / partsUs;
}
BENCHMARK(StatusPartsThenEndToEnd)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The HTTP layer alone: the same connection, request and gate, but no probe behind it.
void NotFoundEndToEnd(benchmark::State& st) { requestLoop(st, "/v1/nothing", "HTTP/1.1 404 "); }
BENCHMARK(NotFoundEndToEnd)->Unit(benchmark::kMicrosecond)->UseRealTime();

// A 4 MiB file reply as the endpoint makes it (the one-version check included), into a sink that
// drops the bytes; and the check's own share of it, the second read compared with the first.
// The folder's PlayerHeroesModel.dat is the 4 MiB file.
class DropSink final : public mirel::ReplySink {
 public:
  bool send(std::string_view) override { return true; }
};

void FileReply4MiB(benchmark::State& st) {
  mirel::FileBudget budget(48 << 20, 8, std::chrono::seconds(1));
  const mirel::FileReads reads = mirel::systemFileReads();
  const mirel::ServeLimits limits;
  for (auto _ : st) {
    DropSink sink;
    mirel::Reply reply(sink, false);
    mirel::serveSnapshotFile(reply, "PlayerHeroesModel.dat", budget, reads, limits);
    if (reply.status() != 200) st.SkipWithError("the 4 MiB file was not served");
  }
}
BENCHMARK(FileReply4MiB)->Unit(benchmark::kMicrosecond);

void FileReply4MiB_checkShare(benchmark::State& st) {
  const auto file = mirel::openRegularFile(mirel::snapshotPath("PlayerHeroesModel.dat"));
  if (!file) {
    st.SkipWithError("no 4 MiB file");
    return;
  }
  const size_t size = 4 << 20;
  std::string first(size, '\0');
  if (!mirel::readAt(*file, 0, first.data(), size)) st.SkipWithError("read failed");
  char chunk[64 * 1024 + 1];
  for (auto _ : st) {
    for (size_t at = 0; at < size; at += 64 * 1024) {
      const auto n = mirel::readAt(*file, at, chunk, 64 * 1024 + (at + 64 * 1024 == size ? 1 : 0));
      if (!n || std::memcmp(chunk, first.data() + at, 64 * 1024) != 0) st.SkipWithError("the file changed");
    }
  }
}
BENCHMARK(FileReply4MiB_checkShare)->Unit(benchmark::kMicrosecond);

// Which user owns the client's end of a connection, as the gate asks it for every request: over
// a loopback connection of the benchmark's own (a listener on an ephemeral port). The netlink
// lookup of the one socket, and the /proc/net/tcp fallback beside it.
struct OwnConnection {
  int listener = -1, client = -1, server = -1;
  mirel::ConnectionEnds ends;
  OwnConnection() {
    listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof a;
    if (bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener, 1) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&a), &size) != 0) {
      return;
    }
    client = socket(AF_INET, SOCK_STREAM, 0);
    if (connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    server = accept(listener, nullptr, nullptr);
    ends = mirel::connectionEnds(server);
  }
  ~OwnConnection() {
    for (int fd : {listener, client, server}) if (fd >= 0) close(fd);
  }
};

void PeerOwner_netlink(benchmark::State& st) {
  const OwnConnection c;
  for (auto _ : st) {
    if (mirel::peerOwner(c.ends).owner != mirel::PeerOwner::ThisUser) st.SkipWithError("not the own user");
  }
}
BENCHMARK(PeerOwner_netlink)->Unit(benchmark::kMicrosecond);

void PeerOwner_procNetTcp(benchmark::State& st) {
  const OwnConnection c;
  std::string table;
  for (auto _ : st) {
    if (!mirel::readWholeFile("/proc/net/tcp", table) || !mirel::socketFromProcNetTcp(table, c.ends)) {
      st.SkipWithError("no row");
    }
  }
}
BENCHMARK(PeerOwner_procNetTcp)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
