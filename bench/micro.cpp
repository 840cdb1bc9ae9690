// Microbenchmarks of what a status request costs: the process walk, the stats of the roster
// files, all the status record's parts together, and beside them the end-to-end status request
// over loopback against a running helper (skipped when none answers on 127.0.0.1:47313).
// MIREL_SNAPSHOTS should name the same folder as the helper's.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>
#include <cstring>
#include <string>
#include <string_view>

#include "api/file_budget.h"
#include "api/file_copy.h"
#include "api/file_read.h"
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
// drops the bytes. The folder's PlayerHeroesModel.dat is the 4 MiB file.
class DropSink final : public mirel::ReplySink {
 public:
  bool send(std::string_view) override { return true; }
  bool sendFileRange(mirel::FileRange, mirel::BodyOwner) override { return true; }
};

// Arg 1: with kept copies, after a first reply that kept one (the reply is then the open, the
// fstat and the lookup; the bytes would go from the copy with sendfile).
void FileReply4MiB(benchmark::State& st) {
  mirel::FileBudget budget(48 << 20, 8, std::chrono::seconds(1));
  const mirel::FileReads reads = mirel::systemFileReads();
  const mirel::ServeLimits limits;
  mirel::FileCopies copies;
  mirel::FileCopies* const kept = st.range(0) != 0 ? &copies : nullptr;
  for (auto _ : st) {
    DropSink sink;
    mirel::Reply reply(sink, false);
    mirel::serveSnapshotFile(reply, "PlayerHeroesModel.dat", budget, reads, limits, kept);
    if (reply.status() != 200) st.SkipWithError("the 4 MiB file was not served");
  }
}
BENCHMARK(FileReply4MiB)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// What keeping a copy costs the reply that makes it: 4 MiB written into a new copy and (at the end
// of the iteration) closed. Arg: 0 a sealed memory file, 1 an unnamed file in the cache folder.
void FileCopy_keep4MiB(benchmark::State& st) {
  const std::string bytes(4 << 20, 'k');
  const std::string folder = st.range(0) == 1 ? mirel::FileCopies::defaultFolder() : std::string();
  for (auto _ : st) {
    const auto copy = mirel::KeptCopy::make(bytes, folder);
    if (!copy || copy->sealed() != folder.empty()) st.SkipWithError("no copy of that kind");
  }
}
BENCHMARK(FileCopy_keep4MiB)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// The parts of a 4 MiB file reply, each alone, on the folder's 4 MiB file (PlayerHeroesModel.dat).
constexpr size_t k4MiB = 4 << 20;

std::string fourMiBPath() { return mirel::snapshotPath("PlayerHeroesModel.dat"); }

// A reply buffer as FileBudget keeps one (its pages touched once, then reused): from new[], or
// aligned to 2 MiB and given to transparent huge pages (`huge`).
struct ReplyBuffer {
  char* p = nullptr;
  bool huge = false;
  explicit ReplyBuffer(bool hugePages) : huge(hugePages) {
    if (huge) {
      void* q = nullptr;
      if (posix_memalign(&q, 2 << 20, k4MiB + (2 << 20)) == 0) p = static_cast<char*>(q);
      if (p != nullptr) madvise(p, k4MiB + (2 << 20), MADV_HUGEPAGE);
    } else {
      p = new char[k4MiB + 1];
    }
    std::memset(p, 1, k4MiB + 1);
  }
  ~ReplyBuffer() {
    if (huge) {
      free(p);
    } else {
      delete[] p;
    }
  }
};

void FilePart_open(benchmark::State& st) {
  const std::string path = fourMiBPath();
  for (auto _ : st) {
    if (!mirel::openRegularFile(path)) st.SkipWithError("no 4 MiB file");
  }
}
BENCHMARK(FilePart_open)->Unit(benchmark::kMicrosecond);

void FilePart_fstat(benchmark::State& st) {
  const auto file = mirel::openRegularFile(fourMiBPath());
  if (!file) return st.SkipWithError("no 4 MiB file");
  for (auto _ : st) benchmark::DoNotOptimize(mirel::fileVersion(*file));
}
BENCHMARK(FilePart_fstat)->Unit(benchmark::kMicrosecond);

// The first read: the whole file and one byte more, into a kept buffer. Arg 1: on huge pages.
void FilePart_firstRead(benchmark::State& st) {
  const auto file = mirel::openRegularFile(fourMiBPath());
  if (!file) return st.SkipWithError("no 4 MiB file");
  const ReplyBuffer buffer(st.range(0) != 0);
  for (auto _ : st) {
    if (mirel::readAt(*file, 0, buffer.p, k4MiB + 1).value_or(0) != k4MiB) st.SkipWithError("not 4 MiB");
  }
}
BENCHMARK(FilePart_firstRead)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// The second read alone (no compare), a chunk of Arg bytes at a time into one reused chunk.
void FilePart_secondRead(benchmark::State& st) {
  const auto file = mirel::openRegularFile(fourMiBPath());
  if (!file) return st.SkipWithError("no 4 MiB file");
  const size_t chunk = static_cast<size_t>(st.range(0));
  std::vector<char> bytes(chunk + 1);
  for (auto _ : st) {
    for (size_t at = 0; at < k4MiB; at += chunk) benchmark::DoNotOptimize(mirel::readAt(*file, at, bytes.data(), chunk));
  }
}
BENCHMARK(FilePart_secondRead)->Arg(64 << 10)->Arg(256 << 10)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);

// The compare alone: a chunk of Arg bytes (hot in the cache, as after its read) against the
// buffer, over 4 MiB.
void FilePart_compare(benchmark::State& st) {
  const size_t chunk = static_cast<size_t>(st.range(0));
  const ReplyBuffer buffer(false);
  std::vector<char> bytes(buffer.p, buffer.p + chunk);
  for (auto _ : st) {
    for (size_t at = 0; at < k4MiB; at += chunk) {
      benchmark::DoNotOptimize(std::memcmp(bytes.data(), buffer.p + at, chunk));
    }
  }
}
BENCHMARK(FilePart_compare)->Arg(64 << 10)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);

// The second read taken from a mapping of the file instead of pread, compared with the buffer:
// no copy, but a page fault for every 16 pages and an unmap per reply.
void FilePart_secondReadMapped(benchmark::State& st) {
  const auto file = mirel::openRegularFile(fourMiBPath());
  if (!file) return st.SkipWithError("no 4 MiB file");
  const ReplyBuffer buffer(false);
  if (mirel::readAt(*file, 0, buffer.p, k4MiB + 1).value_or(0) != k4MiB) return st.SkipWithError("not 4 MiB");
  for (auto _ : st) {
    void* m = mmap(nullptr, k4MiB, PROT_READ, MAP_SHARED | (st.range(0) != 0 ? MAP_POPULATE : 0),
                   static_cast<int>(file->get()), 0);
    if (m == MAP_FAILED) return st.SkipWithError("mmap failed");
    if (std::memcmp(m, buffer.p, k4MiB) != 0) st.SkipWithError("the file changed");
    munmap(m, k4MiB);
  }
}
BENCHMARK(FilePart_secondReadMapped)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// Both reads and the compare as a reply makes them, with Arg helper threads (0: all on the
// caller's thread, as before the reads were sliced). Arg2 1: the buffer on huge pages.
void FilePart_readTwice(benchmark::State& st) {
  const auto file = mirel::openRegularFile(fourMiBPath());
  if (!file) return st.SkipWithError("no 4 MiB file");
  const mirel::FileReads reads = mirel::systemFileReads();
  mirel::ReadSlicer slicer(static_cast<size_t>(st.range(0)), 256 << 10);
  const ReplyBuffer buffer(st.range(1) != 0);
  for (auto _ : st) {
    const auto same = slicer.readTwice(reads, *file, buffer.p, k4MiB);
    if (!same || !*same) st.SkipWithError("the file changed");
  }
}
BENCHMARK(FilePart_readTwice)
    ->ArgsProduct({{0, 1, 2, 3, 5, 7}, {0}})
    ->Args({3, 1})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

// A serving thread's hand-off: the loop wakes a thread waiting on a condition variable, which
// answers at once; the time of one round trip (two hand-offs).
void FilePart_threadHandOffRoundTrip(benchmark::State& st) {
  std::mutex mutex;
  std::condition_variable cv;
  uint64_t sent = 0, answered = 0;
  bool stop = false;
  std::thread worker([&] {
    std::unique_lock lock(mutex);
    for (;;) {
      cv.wait(lock, [&] { return stop || sent != answered; });
      if (stop) return;
      answered = sent;
      cv.notify_all();
    }
  });
  for (auto _ : st) {
    std::unique_lock lock(mutex);
    ++sent;
    cv.notify_all();
    cv.wait(lock, [&] { return answered == sent; });
  }
  {
    const std::lock_guard lock(mutex);
    stop = true;
  }
  cv.notify_all();
  worker.join();
}
BENCHMARK(FilePart_threadHandOffRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

// A TCP listener on an ephemeral loopback port, its address put in `a`; -1 when none could be
// made.
int loopbackListener(sockaddr_in& a) {
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  a = sockaddr_in{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener, 1) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    if (listener >= 0) close(listener);
    return -1;
  }
  return listener;
}

// 4 MiB from a buffer over one loopback TCP connection to a client thread that reads it all (in
// 1 MiB reads, as wrk does), until the client has it. Args: the sender's SO_SNDBUF in KiB (0: the
// kernel's own, which grows as the connection goes); how it is sent: 0 from a buffer, 1 from a
// buffer on huge pages, 2 sendfile from the file itself (nginx's way, which no one-version reply
// can take: the bytes leave the file when the socket takes them), 3 sendfile from a sealed memory
// copy, 4 sendfile from an unnamed copy in the cache folder (a kept copy's way).
void FilePart_sendLoopback(benchmark::State& st) {
  sockaddr_in a{};
  const int listener = loopbackListener(a);
  if (listener < 0) return st.SkipWithError("no listener");
  const ReplyBuffer buffer(st.range(1) == 1);
  const auto file = mirel::openRegularFile(fourMiBPath());
  if (st.range(1) == 2 && !file) return st.SkipWithError("no 4 MiB file");
  const std::string folder = st.range(1) == 4 ? mirel::FileCopies::defaultFolder() : std::string();
  const auto kept = st.range(1) >= 3 ? mirel::KeptCopy::make(std::string_view(buffer.p, k4MiB), folder) : nullptr;
  if (st.range(1) >= 3 && (!kept || kept->sealed() != folder.empty())) return st.SkipWithError("no copy of that kind");
  const int sendFrom = kept ? kept->fd() : file ? static_cast<int>(file->get()) : -1;
  std::vector<char> in(1 << 20);
  for (auto _ : st) {
    // A connection per reply, as the page's requests come; its setup is not timed.
    st.PauseTiming();
    const int client = socket(AF_INET, SOCK_STREAM, 0);
    connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a);
    const int server = accept(listener, nullptr, nullptr);
    if (st.range(0) != 0) {
      const int bytes = static_cast<int>(st.range(0)) * 1024;
      setsockopt(server, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
    }
    std::thread reader([&] {
      size_t got = 0;
      while (got < k4MiB) {
        const ssize_t n = recv(client, in.data(), in.size(), 0);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
      }
    });
    st.ResumeTiming();
    for (size_t at = 0; at < k4MiB;) {
      off_t from = static_cast<off_t>(at);
      const ssize_t n = st.range(1) >= 2 ? sendfile(server, sendFrom, &from, k4MiB - at)
                                         : send(server, buffer.p + at, k4MiB - at, MSG_NOSIGNAL);
      if (n <= 0) break;
      at += static_cast<size_t>(n);
    }
    reader.join();
    st.PauseTiming();
    close(server);
    close(client);
    st.ResumeTiming();
  }
  close(listener);
}
BENCHMARK(FilePart_sendLoopback)->ArgsProduct({{0, 4096}, {0, 1, 2, 3, 4}})->Unit(benchmark::kMicrosecond)->UseRealTime();

// Which user owns the client's end of a connection, as the gate asks it for every request: over
// a loopback connection of the benchmark's own (a listener on an ephemeral port). The netlink
// lookup of the one socket, and the /proc/net/tcp fallback beside it.
struct OwnConnection {
  int listener = -1, client = -1, server = -1;
  mirel::ConnectionEnds ends;
  OwnConnection() {
    sockaddr_in a{};
    listener = loopbackListener(a);
    if (listener < 0) return;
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
