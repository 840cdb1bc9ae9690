// The file endpoint's one-version rule and its budget, with file reads that tests control: files
// that change while they are read, keep growing, were written a moment ago or are too large.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/file_budget.h"
#include "api/file_copy.h"
#include "api/file_reply.h"
#include "tests/unit/api/capture.h"
#include "tests/unit/test_env.h"
#include "winplat/filetime.h"

#ifndef _WIN32
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>
#endif

namespace mirel {
namespace {

using namespace std::chrono_literals;

constexpr FileTime kOld{1'704'067'200, 0};  // 2024-01-01T00:00:00Z
constexpr const char* kName = "PlayerModel.dat";

// A file whose size, time and bytes are what the test says at each call. `reads` counts the
// calls of `read`; `version` and `bytes` see that count, so a file can change between reads.
struct FakeFile {
  std::function<FileVersion(int reads)> version;
  std::function<char(int reads, uint64_t offset)> byte;
  std::function<FileTime()> clock = [] { return now(); };
  std::atomic<int> reads{0};
  std::atomic<int> versions{0};

  FileReads access(const std::string& realFile) {
    return {
        [realFile](std::string_view) { return openRegularFile(realFile); },
        [this](const OpenFile&) -> Result<FileVersion> {
          ++versions;
          return version(reads.load());
        },
        [this](const OpenFile&, uint64_t offset, char* p, size_t n) -> Result<size_t> {
          const int call = ++reads;
          const uint64_t size = version(call).size;
          const size_t k = offset >= size ? 0 : static_cast<size_t>(std::min<uint64_t>(n, size - offset));
          for (size_t i = 0; i < k; ++i) p[i] = byte(call, offset + i);
          return k;
        },
        [this] { return clock(); },
    };
  }
};

class FileReplyTest : public ::testing::Test {
 protected:
  FileReplyTest() { std::ofstream(dir_.path() / kName) << "opened, never read"; }
  testing::Response fetch(FakeFile& file, FileBudget& budget, FileCopies* copies = nullptr) {
    const FileReads reads = file.access((dir_.path() / kName).string());
    return testing::send(
        [&](Reply& r, const Request&) { serveSnapshotFile(r, kName, budget, reads, limits_, copies); },
        testing::makeRequest("GET", std::string("/v1/file/") + kName));
  }

  testing::TempDir dir_;
  testing::ScopedEnv env_{"MIREL_SNAPSHOTS", dir_.text()};
  testing::TempDir cache_;
  const std::string copyFolder_ = (cache_.path() / "mirel-helper").string();  // where copies are kept
  ServeLimits limits_ = [] {
    ServeLimits l;
    l.fileRoomWait = 2s;
    l.fileQuietTime = 20ms;
    return l;
  }();
  FileBudget budget_{1 << 20, 2, 1s};
};

struct ChangeCase {
  const char* name;
  std::function<FileVersion(int)> version;
  std::function<char(int, uint64_t)> byte;
};

// Files that never hold still while they are read: every attempt sees a change, so no version
// can be vouched for, and the reply says the file is being written.
TEST_F(FileReplyTest, AFileThatChangesDuringEveryReadIsBeingWritten) {
  const ChangeCase cases[] = {
      // Natively a write under way already shows its time before the read; on NTFS the time may
      // follow only later. Either way size and time stay put while the bytes change.
      {"bytes change, size and time do not", [](int) { return FileVersion{1000, kOld}; },
       [](int call, uint64_t) { return static_cast<char>('a' + call % 26); }},
      {"keeps growing", [](int call) { return FileVersion{1000 + 100 * static_cast<uint64_t>(call), kOld}; },
       [](int, uint64_t) { return 'g'; }},
      {"time changes on every look", [](int call) { return FileVersion{1000, {kOld.sec + call, 0}}; },
       [](int, uint64_t) { return 't'; }},
  };
  for (const ChangeCase& c : cases) {
    FakeFile file{c.version, c.byte};
    const testing::Response sent = fetch(file, budget_);
    EXPECT_EQ(sent.status, 503) << c.name;
    EXPECT_EQ(sent.body, R"({"error":"PlayerModel.dat is being written; try again shortly"})") << c.name;
    EXPECT_EQ(sent.header("Retry-After"), "1") << c.name;
    EXPECT_EQ(sent.header("X-File-Modified"), std::nullopt) << c.name;
  }
}

// A file that changed once during a read is read again, and the reply holds the version that
// held still, with that version's time.
TEST_F(FileReplyTest, AFileThatSettlesIsServedWhole) {
  FakeFile file{[](int call) { return call <= 1 ? FileVersion{4, kOld} : FileVersion{6, {kOld.sec + 5, 0}}; },
                [](int call, uint64_t) { return call <= 1 ? 'o' : 'n'; }};
  const testing::Response sent = fetch(file, budget_);
  EXPECT_EQ(sent.status, 200);
  EXPECT_EQ(sent.body, "nnnnnn");
  EXPECT_EQ(sent.header("X-File-Modified"), "1704067205000");
}

// A file written a moment ago is read only once that write is `quietTime` old: natively a write
// under way has already set a time that recent. A time ahead of the clock (the clock was set
// back) tells no age: the file is read once it stood unchanged over a whole quiet time.
TEST_F(FileReplyTest, ReadsOnlyAQuietFile) {
  const FileTime written = now();
  FileTime firstRead{};
  FakeFile file{[&](int) { return FileVersion{3, written}; }, [&](int call, uint64_t) {
                  if (call == 1 && firstRead == FileTime{}) firstRead = now();
                  return 'q';
                }};
  testing::Response sent = fetch(file, budget_);
  EXPECT_EQ(sent.status, 200);
  EXPECT_EQ(sent.body, "qqq");
  const auto nanos = [](FileTime t) { return std::chrono::seconds(t.sec) + std::chrono::nanoseconds(t.nsec); };
  EXPECT_GE(nanos(firstRead) - nanos(written), limits_.fileQuietTime);

  FakeFile ahead{[](int) { return FileVersion{2, {kOld.sec + 3600, 0}}; }, [](int, uint64_t) { return 'f'; }};
  ahead.clock = [] { return kOld; };
  sent = fetch(ahead, budget_);
  EXPECT_EQ(sent.status, 200);
  EXPECT_EQ(sent.body, "ff");
}

// A version verified twice is kept, and its copy sent without a read for as long as the open
// file shows exactly that version; any change of it (even one that keeps the size, and the time
// as well) is read anew, and kept in its place once it has been verified twice. Empty files are
// never kept.
TEST_F(FileReplyTest, AKeptCopyIsSentOnlyWhileItsVersionHolds) {
  if (!FileCopies::supported()) GTEST_SKIP() << "no copies are kept here";
  constexpr FileVersion kFirst{4, kOld, 7, 100, kOld};
  struct Case {
    const char* what;
    FileVersion next;
    bool otherFolder = false;
  } cases[] = {
      {"written again, same size", {4, {kOld.sec + 1, 0}, 7, 100, {kOld.sec + 1, 0}}},
      {"same size and time, times set back", {4, kOld, 7, 100, {kOld.sec, 1}}},
      {"another file renamed over it", {4, kOld, 7, 101, kOld}},
      {"on another device", {4, kOld, 8, 100, kOld}},
      {"the folder in use changed", kFirst, true},
  };
  for (const Case& c : cases) {
    FileCopies copies(copyFolder_);
    std::atomic<bool> changed{false};
    FakeFile file{[&](int) { return changed ? c.next : kFirst; }, [&](int, uint64_t) { return changed ? 'b' : 'a'; }};
    // Read, twice: what is read only once is not kept.
    const auto fetchRead = [&](const char* body) {
      const int readsBefore = file.reads.load();
      EXPECT_EQ(fetch(file, budget_, &copies).body, body) << c.what;
      EXPECT_GT(file.reads.load(), readsBefore) << c.what << ": sent from a copy";
    };
    fetchRead("aaaa");
    EXPECT_EQ(copies.heldBytes(), 0u) << c.what;
    fetchRead("aaaa");
    const int readsFirst = file.reads.load();
    testing::Response sent = fetch(file, budget_, &copies);
    EXPECT_EQ(sent.status, 200) << c.what;
    EXPECT_EQ(sent.body, "aaaa") << c.what;
    EXPECT_EQ(sent.header("X-File-Modified"), "1704067200000") << c.what;
    EXPECT_EQ(file.reads.load(), readsFirst) << c.what << ": the copy was not used";
    EXPECT_EQ(copies.heldBytes(), 4u) << c.what;

    changed = true;
    const testing::TempDir otherDir;
    std::optional<testing::ScopedEnv> otherEnv;
    if (c.otherFolder) {
      std::ofstream(otherDir.path() / kName) << "opened, never read";
      otherEnv.emplace("MIREL_SNAPSHOTS", otherDir.text());
    }
    fetchRead("bbbb");
    fetchRead("bbbb");
    const int readsChanged = file.reads.load();
    sent = fetch(file, budget_, &copies);
    EXPECT_EQ(sent.body, "bbbb") << c.what;
    EXPECT_EQ(file.reads.load(), readsChanged) << c.what << ": the new version's copy was not used";
    EXPECT_EQ(copies.heldBytes(), 4u) << c.what;
  }

  FileCopies copies(copyFolder_);
  FakeFile empty{[](int) { return FileVersion{0, kOld}; }, [](int, uint64_t) { return 'x'; }};
  for (int i = 0; i < 3; ++i) EXPECT_EQ(fetch(empty, budget_, &copies).status, 200);
  EXPECT_EQ(copies.heldBytes(), 0u);
}

// A copy is sent by one reply at a time: while one holds it, the next finds none (and reads its
// file), and once it is let go the copy is found again.
TEST_F(FileReplyTest, AKeptCopyIsSentByOneReplyAtATime) {
  if (!FileCopies::supported()) GTEST_SKIP() << "no copies are kept here";
  FileCopies copies(copyFolder_);
  const std::string path = (dir_.path() / kName).string();
  constexpr FileVersion kVersion{4, kOld, 7, 100, kOld};
  copies.noteVerified(kName, path, kVersion, "abcd");
  EXPECT_FALSE(copies.find(kName, path, kVersion)) << "kept after one verification";
  copies.noteVerified(kName, path, kVersion, "abcd");
  std::shared_ptr<const KeptCopy> sending = copies.find(kName, path, kVersion);
  ASSERT_TRUE(sending);
  EXPECT_FALSE(copies.find(kName, path, kVersion));
  sending.reset();
  EXPECT_TRUE(copies.find(kName, path, kVersion));
}

#ifndef _WIN32
// A sealed memory copy can no longer change: writes, growth and shrinking are refused, through
// its descriptor and through a shared writable mapping alike, and the seals cannot be taken off.
TEST(KeptCopy, ASealedCopyCannotChange) {
  if (!FileCopies::supported()) GTEST_SKIP() << "no copies are kept here";
  const std::shared_ptr<const KeptCopy> copy = KeptCopy::make("sealed bytes");
  ASSERT_TRUE(copy);
  ASSERT_TRUE(copy->sealed());
  const int fd = copy->fd();
  EXPECT_EQ(::fcntl(fd, F_GET_SEALS), F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL);
  EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_EQ(::pwrite(fd, "X", 1, 0), -1);
  EXPECT_EQ(::pwrite(fd, "X", 1, 12), -1);
  EXPECT_EQ(::ftruncate(fd, 4), -1);
  EXPECT_EQ(::ftruncate(fd, 4096), -1);
  EXPECT_EQ(::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0), MAP_FAILED);
  EXPECT_EQ(::fcntl(fd, F_ADD_SEALS, F_SEAL_FUTURE_WRITE), -1);
  // A descriptor opened anew through /proc is another open of the same memory: sealed as well.
  const int again = ::open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_RDWR | O_CLOEXEC);
  if (again >= 0) {
    EXPECT_EQ(::pwrite(again, "X", 1, 0), -1);
    ::close(again);
  }
  std::string back(copy->size(), '\0');
  EXPECT_EQ(::pread(fd, back.data(), back.size(), 0), static_cast<ssize_t>(back.size()));
  EXPECT_EQ(back, "sealed bytes");
}

// With a cache folder on a disk filesystem, a copy is an unnamed file there (the folder made for
// this user alone when missing): it leaves no name in the folder, and what is kept of it is a
// read-only descriptor. Where the folder cannot serve (a file in its place, a folder others may
// write, a link, a memory filesystem), the copy is a sealed memory file instead.
TEST(KeptCopy, AnUnnamedCopyIsKeptInTheCacheFolder) {
  if (!FileCopies::supported()) GTEST_SKIP() << "no copies are kept here";
  const testing::TempDir cache;
  const std::string folder = (cache.path() / "made" / "mirel-helper").string();
  struct statfs fs {};
  ASSERT_EQ(::statfs(cache.text().c_str(), &fs), 0);
  if (fs.f_type == TMPFS_MAGIC) GTEST_SKIP() << "the temporary folder is on a memory filesystem";
  {
    const std::shared_ptr<const KeptCopy> copy = KeptCopy::make("unnamed bytes", folder);
    ASSERT_TRUE(copy);
    EXPECT_FALSE(copy->sealed());
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_TRUE(std::filesystem::is_empty(folder));
    const int fd = copy->fd();
    EXPECT_EQ(::fcntl(fd, F_GETFL) & O_ACCMODE, O_RDONLY);
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_EQ(::pwrite(fd, "X", 1, 0), -1);
    std::string back(copy->size(), '\0');
    EXPECT_EQ(::pread(fd, back.data(), back.size(), 0), static_cast<ssize_t>(back.size()));
    EXPECT_EQ(back, "unnamed bytes");
  }

  const std::string blocked = (cache.path() / "a file").string();
  std::ofstream(blocked) << "in the folder's place";
  const std::string shared = (cache.path() / "shared").string();
  std::filesystem::create_directory(shared);
  ::chmod(shared.c_str(), 0777);
  const std::string linked = (cache.path() / "linked").string();
  std::filesystem::create_directory_symlink(folder, linked);
  std::vector<std::string> fallbacks = {blocked, shared, linked, ""};
  if (::statfs("/dev/shm", &fs) == 0 && fs.f_type == TMPFS_MAGIC && ::access("/dev/shm", W_OK) == 0) {
    fallbacks.push_back("/dev/shm");
  }
  for (const std::string& place : fallbacks) {
    const std::shared_ptr<const KeptCopy> copy = KeptCopy::make("sealed bytes", place);
    ASSERT_TRUE(copy) << place;
    EXPECT_TRUE(copy->sealed()) << place;
  }
}

// Copies are kept only of files on filesystems that give every write a fine time.
TEST(KeptCopy, OnlyFilesystemsWithFineTimesKeepCopies) {
  const struct {
    long magic;
    bool kept;
  } cases[] = {
      {0xEF53, true},       {0x9123683E, true},   {0x58465342, true},  {0x01021994, true},
      {0x4d44, false},      {0x2011BAB0, false},  {0x6969, false},     {0xFE534D42, false},
      {0x65735546, false},  {0x01021997, false},
  };
  for (const auto& c : cases) EXPECT_EQ(stampsFineTimes(c.magic), c.kept) << std::hex << c.magic;
}
#endif

// A file larger than the budget is refused before a byte of it is read.
TEST_F(FileReplyTest, AFileLargerThanTheBudgetIsRefusedUnread) {
  for (const uint64_t size : {uint64_t{1} << 20, uint64_t{3} << 30}) {
    FakeFile file{[size](int) { return FileVersion{size, kOld}; }, [](int, uint64_t) { return 'x'; }};
    const testing::Response sent = fetch(file, budget_);
    EXPECT_EQ(sent.status, 503) << size;
    EXPECT_EQ(sent.header("Retry-After"), "1") << size;
    EXPECT_EQ(file.reads.load(), 0) << size;
    EXPECT_EQ(budget_.bytes(), 0u) << size;
  }
}

// Requests get room in the order they asked: one that needs the whole budget is not overtaken by
// smaller ones that came after it and would fit at once.
TEST(FileBudget, GivesRoomInTheOrderAsked) {
  FileBudget budget(100, 0, 10s);
  const auto deadline = FileBudget::Clock::now() + 30s;
  auto first = budget.acquire(60, deadline);
  ASSERT_TRUE(first);
  std::mutex mutex;
  std::vector<int> order;
  std::thread large([&] {
    auto lease = budget.acquire(100, deadline);
    const std::lock_guard lock(mutex);
    order.push_back(lease ? 100 : -100);
  });
  // The small request comes once the large one waits in line.
  while (budget.waiting() < 1) std::this_thread::yield();
  std::thread small([&] {
    auto lease = budget.acquire(10, deadline);
    const std::lock_guard lock(mutex);
    order.push_back(lease ? 10 : -10);
  });
  while (budget.waiting() < 2) std::this_thread::yield();
  {
    const std::lock_guard lock(mutex);
    EXPECT_TRUE(order.empty());  // the small one waits behind the large one, though it would fit
  }
  first = FileBudget::Lease();
  large.join();
  small.join();
  EXPECT_EQ(order, (std::vector<int>{100, 10}));
  EXPECT_EQ(budget.bytes(), 0u);

  // Past its deadline a request leaves the line, and the one behind it moves up.
  auto held = budget.acquire(100, deadline);
  EXPECT_FALSE(budget.acquire(1, FileBudget::Clock::now() + 20ms));
  held = FileBudget::Lease();
  EXPECT_TRUE(budget.acquire(100, FileBudget::Clock::now() + 1s));
}

// A reply that has held its room past the budget's patience while another waits in line is
// asked to give it up (its client is not reading); once it does, the one in line gets room.
// A line that is full refuses at once.
TEST(FileBudget, RefusesAtOnceWhenTheLineIsFull) {
  FileBudget budget(100, 0, 10s, 1);
  const auto deadline = FileBudget::Clock::now() + 30s;
  FileBudget::Lease held = budget.acquire(100, deadline);
  ASSERT_TRUE(held);
  std::atomic<bool> waiterGotRoom{false};
  std::thread waiter([&] { waiterGotRoom = static_cast<bool>(budget.acquire(50, deadline)); });
  while (budget.waiting() == 0) std::this_thread::yield();
  const auto asked = FileBudget::Clock::now();
  EXPECT_FALSE(budget.acquire(10, deadline));
  EXPECT_LT(FileBudget::Clock::now() - asked, 10s);  // refused, not timed out
  held = FileBudget::Lease();
  waiter.join();
  EXPECT_TRUE(waiterGotRoom.load());
  EXPECT_TRUE(budget.acquire(10, deadline));  // with the line empty again
}

TEST(FileBudget, AsksALongHolderToGiveUpWhenAnotherWaits) {
  FileBudget budget(100, 0, 50ms);
  const auto deadline = FileBudget::Clock::now() + 30s;
  auto held = budget.acquire(100, deadline);
  ASSERT_TRUE(held);
  std::atomic<bool> asked{false};
  held.onWanted([](void* flag) { static_cast<std::atomic<bool>*>(flag)->store(true); }, &asked);
  bool got = false;
  std::thread waiter([&] { got = static_cast<bool>(budget.acquire(10, deadline)); });
  while (!asked.load()) std::this_thread::yield();
  held = FileBudget::Lease();
  waiter.join();
  EXPECT_TRUE(got);
}

// A ticket waits in line with no thread: it is granted, in line order, when room comes back
// (given back by a holder, or by a granted ticket cancelled untaken), each grant tells the one
// keeping the tickets, and the patience rule runs from tick() with no waiter calling it.
TEST(FileBudget, TicketsWaitWithoutAThread) {
  FileBudget budget(100, 0, 50ms);
  std::atomic<int> changes{0};
  budget.setOnChange([&] { ++changes; });
  FileBudget::Lease held = budget.tryAcquire(100);
  ASSERT_TRUE(held);
  std::atomic<bool> asked{false};
  held.onWanted([](void* flag) { static_cast<std::atomic<bool>*>(flag)->store(true); }, &asked);

  FileBudget::Ticket first = budget.join(60);
  FileBudget::Ticket second = budget.join(30);
  FileBudget::Ticket third = budget.join(20);
  ASSERT_TRUE(first && second && third);
  EXPECT_FALSE(first.granted() || second.granted() || third.granted());
  EXPECT_EQ(budget.waiting(), 3u);
  EXPECT_FALSE(budget.tryAcquire(1)) << "a request in line is never overtaken";

  // Before the head has waited its patience nobody is asked; tick says when to look again.
  const auto joined = FileBudget::Clock::now();
  const auto next = budget.tick(joined);
  EXPECT_GT(next, joined);
  EXPECT_LE(next, joined + 50ms);
  EXPECT_FALSE(asked.load());
  EXPECT_EQ(budget.tick(joined + 60ms), FileBudget::Clock::time_point::max());
  EXPECT_TRUE(asked.load()) << "the long holder is asked to give up";

  const int before = changes.load();
  held = FileBudget::Lease();
  EXPECT_TRUE(first.granted());
  EXPECT_TRUE(second.granted());
  EXPECT_FALSE(third.granted()) << "60 + 30 + 20 is past the limit";
  EXPECT_GT(changes.load(), before);

  first = FileBudget::Ticket();  // cancelled untaken: its room goes to the one behind
  EXPECT_TRUE(third.granted());
  FileBudget::Lease lease = second.take();
  ASSERT_TRUE(lease);
  EXPECT_GE(lease.capacity(), 30u);
  EXPECT_FALSE(second);
  EXPECT_EQ(budget.bytes(), 50u);
  third.cancel();
  lease = FileBudget::Lease();
  EXPECT_EQ(budget.bytes(), 0u);
  EXPECT_EQ(budget.waiting(), 0u);

  // A line that is full refuses a ticket; a request larger than the limit gets none.
  FileBudget narrow(100, 0, 10s, 1);
  held = narrow.tryAcquire(100);
  FileBudget::Ticket waits = narrow.join(10);
  EXPECT_TRUE(waits);
  EXPECT_FALSE(narrow.join(10));
  EXPECT_FALSE(narrow.join(101));
  waits.cancel();
  held = FileBudget::Lease();
}

// A reply that holds its room while its file is still being written is not given up for a reply
// waiting in line: it has sent nothing yet, and its client would be left with no answer. Only
// once it writes is it asked, like any reply whose client stops reading.
TEST_F(FileReplyTest, AReplyWaitingForItsFileKeepsItsRoomAndIsAnswered) {
  struct GivingUpSink : ReplySink {
    bool send(std::string_view bytes) override {
      if (givenUp.load()) return false;
      out += bytes;
      return true;
    }
    std::function<void()> giveUpHandle() override {
      return [this] { givenUp = true; };
    }
    std::string out;
    std::atomic<bool> givenUp{false};
  };
  // Read once while old, then written again and again for 300 ms from that read on.
  constexpr int64_t kGiga = 1'000'000'000;
  const auto nowNanos = [] { const FileTime t = now(); return t.sec * kGiga + t.nsec; };
  const auto start = std::make_shared<std::atomic<int64_t>>(0);
  FakeFile file;
  file.version = [start, nowNanos](int reads) {
    if (reads == 0) return FileVersion{100, kOld};
    const int64_t v = std::min(nowNanos(), start->load() + 300'000'000);
    return FileVersion{100, FileTime{v / kGiga, static_cast<uint32_t>(v % kGiga)}};
  };
  file.byte = [start, nowNanos](int call, uint64_t) {
    if (call == 1) start->store(nowNanos());
    return 'x';
  };
  FileBudget budget(150, 0, 50ms);  // room for one reply; patience far below the file's 300 ms
  const FileReads reads = file.access((dir_.path() / kName).string());
  GivingUpSink sink;
  std::atomic<bool> waiterGotRoom{false};
  std::thread waiter;
  {
    Reply reply(sink, false);
    std::thread replier([&] { serveSnapshotFile(reply, kName, budget, reads, limits_); });
    while (file.reads.load() == 0) std::this_thread::yield();  // the first reply holds the room
    waiter = std::thread([&] { waiterGotRoom = static_cast<bool>(budget.acquire(101, FileBudget::Clock::now() + 5s)); });
    replier.join();
  }
  waiter.join();
  EXPECT_FALSE(sink.givenUp.load());
  const testing::Response r = testing::parseResponse(sink.out);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, std::string(100, 'x'));
  EXPECT_TRUE(waiterGotRoom.load());
}

#ifdef __linux__
// How many of the process's descriptors are open on `path`.
int descriptorsOn(const std::filesystem::path& path) {
  int n = 0;
  std::error_code ec;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    std::error_code linkError;
    if (std::filesystem::read_symlink(fd.path(), linkError) == path) ++n;
  }
  return n;
}

// A reply that waits, for room or for its file to be quiet, holds no descriptor on its file
// meanwhile (a flood of such requests would otherwise hold one each); once room is free the
// waiters get their replies, in the order they asked.
TEST_F(FileReplyTest, AWaitingReplyHoldsItsFileClosed) {
  constexpr int kWaiters = 8;
  const std::filesystem::path path = std::filesystem::canonical(dir_.path() / kName);
  std::atomic<bool> written{false};  // the file was written a moment ago
  std::mutex mutex;
  std::vector<int> order;   // the waiters in the order they read their file (with room held)
  std::vector<int> served;  // those answered 200 with the file's bytes
  static thread_local int waiter = -1;
  FakeFile file{[&](int) { return FileVersion{10, written.load() ? now() : kOld}; }, [&](int, uint64_t offset) {
                  const std::lock_guard lock(mutex);
                  if (offset == 0 && std::find(order.begin(), order.end(), waiter) == order.end()) order.push_back(waiter);
                  return 'w';
                }};
  const FileReads reads = file.access(path.string());
  const auto start = [&](std::vector<std::thread>& waiters, FileBudget& budget, int i) {
    waiters.emplace_back([&, i] {
      waiter = i;
      const testing::Response sent =
          testing::send([&](Reply& r, const Request&) { serveSnapshotFile(r, kName, budget, reads, limits_); },
                        testing::makeRequest("GET", std::string("/v1/file/") + kName));
      const std::lock_guard lock(mutex);
      if (sent.status == 200 && sent.body == std::string(10, 'w')) served.push_back(i);
    });
  };

  // For room: one holder keeps the whole budget, room for one reply, while the others wait in line.
  FileBudget budget(11, 0, 10s);
  FileBudget::Lease held = budget.acquire(11, FileBudget::Clock::now() + 30s);
  ASSERT_TRUE(held);
  std::vector<std::thread> waiters;
  for (int i = 0; i < kWaiters; ++i) {
    start(waiters, budget, i);
    while (budget.waiting() < static_cast<size_t>(i + 1)) std::this_thread::yield();  // in this order
  }
  EXPECT_EQ(descriptorsOn(path), 0) << "of " << kWaiters << " replies waiting for room";
  held = FileBudget::Lease();
  for (auto& t : waiters) t.join();
  std::vector<int> inOrder(kWaiters);
  for (int i = 0; i < kWaiters; ++i) inOrder[i] = i;
  EXPECT_EQ(order, inOrder);
  EXPECT_EQ(served.size(), static_cast<size_t>(kWaiters));

  // For quiet: the file was written a moment ago, and the quiet time is long.
  limits_.fileQuietTime = 3s;
  limits_.fileRoomWait = 10s;
  written = true;
  served.clear();
  waiters.clear();
  const int looked = file.versions.load();
  for (int i = 0; i < kWaiters; ++i) start(waiters, budget_, i);
  while (file.versions.load() < looked + kWaiters) std::this_thread::yield();
  // Each closes its file just after it looked at its version.
  const auto bound = std::chrono::steady_clock::now() + 2s;
  int open = descriptorsOn(path);
  while (open > 0 && std::chrono::steady_clock::now() < bound) {
    std::this_thread::sleep_for(5ms);
    open = descriptorsOn(path);
  }
  EXPECT_EQ(open, 0) << "of " << kWaiters << " replies waiting for their file to be quiet";
  written = false;
  for (auto& t : waiters) t.join();
  EXPECT_EQ(served.size(), static_cast<size_t>(kWaiters));
}
#endif

#ifndef _WIN32
// A game that rewrites the file in place, one pwrite of a single repeated byte each time, at
// random moments: every 200 holds one of the versions whole, never a mix of two. Every other
// request may be sent a kept copy, which must never outlive its version: once the game stops,
// the last version is the one sent.
TEST_F(FileReplyTest, AnInPlaceRewriteIsNeverServedMixed) {
  constexpr size_t kBytes = 4 << 20;
  const std::string path = (dir_.path() / kName).string();
  {
    const std::string first(kBytes, 'a');
    std::ofstream(path, std::ios::binary | std::ios::trunc) << first;
  }
  std::atomic<bool> stop{false};
  std::atomic<char> last{'a'};
  std::thread writer([&] {
    const int fd = ::open(path.c_str(), O_WRONLY);
    std::string bytes(kBytes, 'a');
    unsigned seed = 1;
    for (char v = 'b'; !stop.load(); v = v == 'z' ? 'a' : static_cast<char>(v + 1)) {
      std::fill(bytes.begin(), bytes.end(), v);
      if (::pwrite(fd, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) break;
      last = v;
      seed = seed * 1103515245 + 12345;
      std::this_thread::sleep_for(std::chrono::milliseconds((seed >> 16) % 150));
    }
    ::close(fd);
  });
  FileBudget budget(16 << 20, 2, 1s);
  const FileReads reads = systemFileReads();
  // The helper's own quiet time: a 4 MiB write on a busy machine can take tens of milliseconds.
  limits_.fileQuietTime = ServeLimits{}.fileQuietTime;
  FileCopies copies(copyFolder_);
  const auto fetchReal = [&](bool mayUseCopy) {
    return testing::send(
        [&](Reply& r, const Request&) {
          serveSnapshotFile(r, kName, budget, reads, limits_, mayUseCopy ? &copies : nullptr);
        },
        testing::makeRequest("GET", std::string("/v1/file/") + kName));
  };
  int served = 0, busy = 0;
  std::string fault;
  for (int i = 0; i < 20 && fault.empty(); ++i) {
    const testing::Response sent = fetchReal(i % 2 == 1);
    if (sent.status == 503) {
      ++busy;
    } else if (sent.status != 200 || sent.body.size() != kBytes) {
      fault = "request " + std::to_string(i) + ": status " + std::to_string(sent.status) + ", " +
              std::to_string(sent.body.size()) + " bytes";
    } else if (const size_t mixed = sent.body.find_first_not_of(sent.body[0]); mixed != std::string::npos) {
      fault = "request " + std::to_string(i) + ": mixed, '" + sent.body[0] + "' then '" + sent.body[mixed] +
              "' from byte " + std::to_string(mixed);
    } else {
      ++served;
    }
  }
  stop = true;
  writer.join();
  EXPECT_EQ(fault, "");
  EXPECT_GT(served, 0) << busy << " answered 503";
  const testing::Response final = fetchReal(true);
  EXPECT_EQ(final.status, 200);
  EXPECT_EQ(final.body, std::string(kBytes, last.load())) << "an earlier version's copy was sent";
}
#endif
#ifndef _WIN32

// A game that truncates the file and writes it again at once, each version one repeated byte,
// with pauses longer than the quiet time between saves (so the previous version's time looks
// quiet). On ext4 a stat during the truncate can give the new size, 0, with the old time, and
// an empty file reads the same twice: every 200 must still hold one whole version. Half the
// readers may be sent kept copies, which never outlive their version.
TEST_F(FileReplyTest, ATruncateAndRewriteIsNeverServedEmptyOrShort) {
  constexpr size_t kBytes = 512 << 10;
  const std::string path = (dir_.path() / kName).string();
  std::ofstream(path, std::ios::binary | std::ios::trunc) << std::string(kBytes, 'a');
  std::atomic<bool> stop{false};
  std::atomic<char> last{'a'};
  std::atomic<int> saves{0};
  std::atomic<bool> stoodEmpty{false};
  std::thread writer([&] {
    std::string bytes(kBytes, 'a');
    for (char v = 'b'; !stop.load(); v = v == 'z' ? 'a' : static_cast<char>(v + 1)) {
      std::this_thread::sleep_for(limits_.fileQuietTime + 5ms);
      std::fill(bytes.begin(), bytes.end(), v);
      const auto truncated = std::chrono::steady_clock::now();
      const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC);
      if (fd < 0) break;
      const bool whole = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
      ::close(fd);
      if (!whole) break;
      // A writer held up between its truncate and its write (a loaded machine) leaves an empty
      // file that really stood still over the quiet time: that one may be served.
      if (std::chrono::steady_clock::now() - truncated >= limits_.fileQuietTime) stoodEmpty = true;
      last = v;
      ++saves;
    }
  });
  constexpr int kReaders = 4;
  const FileReads reads = systemFileReads();
  FileCopies copies(copyFolder_);
  std::atomic<int> served{0};
  std::mutex faultMutex;
  std::string fault;
  std::vector<std::string> emptyReplies;  // the times of 200 replies with no bytes
  std::vector<std::thread> readers;
  const auto until = std::chrono::steady_clock::now() + 4s;
  for (int t = 0; t < kReaders; ++t) {
    readers.emplace_back([&, kept = t % 2 == 1 ? &copies : nullptr] {
      FileBudget budget(2 << 20, 1, 1s);
      while (std::chrono::steady_clock::now() < until) {
        const testing::Response sent = testing::send(
            [&](Reply& r, const Request&) { serveSnapshotFile(r, kName, budget, reads, limits_, kept); },
            testing::makeRequest("GET", std::string("/v1/file/") + kName));
        if (sent.status == 503) continue;
        if (sent.status == 200 && sent.body.size() == kBytes && sent.body.find_first_not_of(sent.body[0]) == std::string::npos) {
          ++served;
          continue;
        }
        const std::lock_guard lock(faultMutex);
        if (sent.status == 200 && sent.body.empty()) {
          emptyReplies.push_back(sent.header("X-File-Modified").value_or("(no time)"));
        } else if (fault.empty()) {
          fault = "status " + std::to_string(sent.status) + ", " + std::to_string(sent.body.size()) + " bytes";
        }
      }
    });
  }
  for (auto& t : readers) t.join();
  stop = true;
  writer.join();
  EXPECT_EQ(fault, "") << "after " << served.load() << " whole replies and " << saves.load() << " saves";
  if (!stoodEmpty) {
    EXPECT_TRUE(emptyReplies.empty()) << emptyReplies.size() << " empty replies, the first dated "
                                      << emptyReplies.front() << ", though no empty version stood still";
  }
  EXPECT_GT(served.load(), 0);
  FileBudget budget(2 << 20, 1, 1s);
  const testing::Response final = testing::send(
      [&](Reply& r, const Request&) { serveSnapshotFile(r, kName, budget, reads, limits_, &copies); },
      testing::makeRequest("GET", std::string("/v1/file/") + kName));
  EXPECT_EQ(final.status, 200);
  EXPECT_EQ(final.body, std::string(kBytes, last.load())) << "an earlier version's copy was sent";
}
#endif

}  // namespace
}  // namespace mirel
