// File times and whole-file reads: the pure conversions and the read loop, then the real calls
// on a temporary folder (natively, and on Windows under Wine).
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "winplat/filetime.h"
#include "winplat/platform.h"
#include "winplat/read_all.h"
#include "winplat/reparse.h"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace mirel {
namespace {

namespace fs = std::filesystem;

// ---- FILETIME conversion ------------------------------------------------------------------------
TEST(FileTimeFromWindows, RoundsSecondsTowardsTheEarlierTime) {
  constexpr uint64_t kEpoch = kWindowsTicksTo1970;
  const struct {
    const char* name;
    uint64_t ticks;
    FileTime want;
  } cases[] = {
      {"1970 exactly", kEpoch, {0, 0}},
      {"one tick after 1970", kEpoch + 1, {0, 100}},
      {"one tick before 1970", kEpoch - 1, {-1, 999'999'900}},
      {"one second before 1970", kEpoch - 10'000'000, {-1, 0}},
      {"1.5 s before 1970", kEpoch - 15'000'000, {-2, 500'000'000}},
      {"the Windows epoch, 1601", 0, {-11'644'473'600, 0}},
      {"2024-01-01T00:00:00.1234567Z", kEpoch + 17'040'672'001'234'567, {1'704'067'200, 123'456'700}},
      {"largest FILETIME", UINT64_MAX, {1'833'029'933'770, 955'161'500}},
  };
  for (const auto& c : cases) EXPECT_EQ(fileTimeFromWindows(c.ticks), c.want) << c.name;
}

// ---- The read loop --------------------------------------------------------------------------------
// A reader over `data` that hands out at most `chunk` bytes a call and can fail at an offset.
struct FakeReader {
  std::string data;
  size_t chunk = 7;
  size_t failAt = SIZE_MAX;
  size_t pos = 0;
  Result<size_t> operator()(char* p, size_t n) {
    if (pos >= failAt) return fail(systemCode(5), "read failed");
    const size_t k = std::min({n, chunk, data.size() - pos, failAt - pos});
    std::copy_n(data.data() + pos, k, p);
    pos += k;
    return k;
  }
};

// What the Windows open of a snapshot file does with each kind of entry, from its attributes
// and reparse tag (the values of winnt.h): a link of any kind in the file's place is refused;
// a reparse point that is no link is read. Neither a test machine nor Wine can make most of
// these entries, so the decision is tested here on its own, in both builds.
TEST(ReparseAction, RefusesEveryLinkAndReadsEverythingElse) {
  const struct {
    const char* name;
    uint32_t attributes, tag;
    ReparseAction want;
  } cases[] = {
      {"plain file", 0x20, 0, ReparseAction::Read},
      {"folder", 0x10, 0, ReparseAction::Read},
      {"symbolic link to a file", 0x420, 0xA000000C, ReparseAction::Refuse},
      {"symbolic link to a folder", 0x410, 0xA000000C, ReparseAction::Refuse},
      {"junction", 0x410, 0xA0000003, ReparseAction::Refuse},
      {"WSL symbolic link", 0x420, 0xA000001D, ReparseAction::Refuse},
      {"OneDrive placeholder", 0x420, 0x9000601A, ReparseAction::Reopen},
      {"deduplicated file", 0x420, 0x80000013, ReparseAction::Reopen},
      {"app execution alias", 0x420, 0x8000001B, ReparseAction::Reopen},
      {"link tag without the attribute", 0x20, 0xA000000C, ReparseAction::Read},
  };
  for (const auto& c : cases)
    EXPECT_EQ(static_cast<int>(reparseAction(c.attributes, c.tag)), static_cast<int>(c.want)) << c.name;
}

TEST(ReadAll, ReadsToTheEndWhateverTheSizeHintSaid) {
  const std::string big(200'000, 'x');
  const struct {
    const char* name;
    std::string data;
    uint64_t hint;
  } cases[] = {
      {"exact hint", "hello, world", 12},
      {"empty", "", 0},
      {"grew after the size was taken", "hello, world", 5},
      {"grew from nothing", "abc", 0},
      {"grew well past the first buffer", big, 10},
      {"shrank after the size was taken", "hello", 100},
  };
  for (const auto& c : cases) {
    std::string out = "stale";
    FakeReader reader{c.data};
    ASSERT_TRUE(readAll(out, c.hint, 8, reader)) << c.name;
    EXPECT_EQ(out, c.data) << c.name;
  }
}

TEST(ReadAll, FailureLeavesNothingBehind) {
  for (size_t failAt : {size_t{0}, size_t{3}, size_t{12}, size_t{70'000}}) {
    std::string out = "stale";
    FakeReader reader{std::string(100'000, 'y'), 4096, failAt};
    const Status st = readAll(out, 12, 8, reader);
    ASSERT_FALSE(st) << failAt;
    EXPECT_EQ(st.error().code, systemCode(5));
    EXPECT_TRUE(out.empty()) << failAt;
  }
}

// ---- Real files ---------------------------------------------------------------------------------
class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = fs::temp_directory_path() / (std::string("mirel-files-") + info->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // The UTF-8 path of `name` inside the test folder.
  std::string path(const std::string& name) const {
    const std::u8string u = (dir_ / fs::path(std::u8string(name.begin(), name.end()))).u8string();
    return std::string(u.begin(), u.end());
  }
  void write(const std::string& name, const std::string& bytes) const {
    const std::string p = path(name);
    std::ofstream f(fs::path(std::u8string(p.begin(), p.end())), std::ios::binary);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  fs::path dir_;
};

#ifndef _WIN32
TEST_F(FilesTest, ReadWholeFileReturnsEveryByte) {
  std::string binary;
  for (int i = 0; i < 256; ++i) binary.push_back(static_cast<char>(i));
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"empty.dat", ""},
      {"one.dat", "x"},
      {"binary.dat", binary + std::string("\0\r\n\x1A", 4)},
      {"large.dat", std::string(3 * 65536 + 7, 'q')},
      {"Zo\u00EB \u00D6degaard.dat", "non-ASCII name"},
  };
  for (const auto& c : cases) {
    write(c.name, c.bytes);
    std::string out = "stale";
    ASSERT_TRUE(readWholeFile(path(c.name), out)) << c.name;
    EXPECT_EQ(out, c.bytes) << c.name;
  }
}

TEST_F(FilesTest, ReadWholeFileFailsOnMissingFilesAndFolders) {
  fs::create_directory(dir_ / "folder");
  for (const auto& [name, want] : {std::pair{"absent.dat", ENOENT}, std::pair{"folder", EISDIR}}) {
    std::string out = "stale";
    const Status st = readWholeFile(path(name), out);
    ASSERT_FALSE(st) << name;
    EXPECT_EQ(st.error().code, posixCode(want)) << name;
    EXPECT_EQ(st.error().text, errorText(static_cast<uint32_t>(want))) << name;
    EXPECT_TRUE(out.empty()) << name;
  }
  // A NUL would cut the path short at the system call and open another file.
  write("real.dat", "data");
  std::string out;
  EXPECT_FALSE(readWholeFile(path("real.dat") + std::string("\0.txt", 5), out));
  EXPECT_FALSE(fileModified(path("real.dat") + std::string("\0.txt", 5)));
}
#endif

// Only regular files open, and a FIFO (which would hold a plain open until a writer came) is
// refused at once. Each refusal carries the code of its own domain: a missing file is errno
// ENOENT natively and ERROR_FILE_NOT_FOUND on Windows, both 2 and not the same code. The size
// and time come from the open file itself: once another file has been renamed over the path,
// the handle still tells the version it reads.
TEST_F(FilesTest, OpenRegularFileReadsOneVersion) {
  write("old.dat", "old bytes");
  fs::create_directory(dir_ / "folder");
  const struct {
    const char* name;
    ErrorCode want;
  } refused[] = {
#ifndef _WIN32
      {"absent.dat", posixCode(ENOENT)},
      {"folder", kErrorInvalidData},
      {"fifo", kErrorInvalidData},
#else
      {"absent.dat", windowsCode(2)},  // ERROR_FILE_NOT_FOUND
      {"folder", windowsCode(5)},      // ERROR_ACCESS_DENIED: a folder opens only with backup semantics
#endif
  };
#ifndef _WIN32
  ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
  std::string out;
  EXPECT_FALSE(readWholeFile(path("fifo"), out));
#endif
  for (const auto& c : refused) {
    const Result<OpenFile> file = openRegularFile(path(c.name));
    ASSERT_FALSE(file) << c.name;
    EXPECT_EQ(file.error().code, c.want) << c.name << ": " << file.error().text;
  }

  const Result<OpenFile> file = openRegularFile(path("old.dat"));
  ASSERT_TRUE(file) << file.error().text;
  const Result<FileVersion> before = fileVersion(*file);
  ASSERT_TRUE(before);
  EXPECT_EQ(before->size, 9u);
  write("new.dat", "newer, longer bytes");
  fs::last_write_time(dir_ / "new.dat", fs::last_write_time(dir_ / "old.dat") + std::chrono::hours(1));
  std::error_code renamed;
  fs::rename(dir_ / "new.dat", dir_ / "old.dat", renamed);  // Wine may refuse while the file is open
  const Result<FileVersion> after = fileVersion(*file);
  ASSERT_TRUE(after);
  EXPECT_EQ(*after, *before);
  char buf[32];
  const Result<size_t> got = readAt(*file, 4, buf, sizeof buf);
  ASSERT_TRUE(got);
  EXPECT_EQ(std::string(buf, *got), "bytes");
}

// Another user who may write to the folder can give one of this user's private files a second
// name there (a hard link, which needs no right to read it): a file with more than one name is
// refused, under either name, and opens again once it has one.
TEST_F(FilesTest, OpenRegularFileRefusesAFileWithTwoNames) {
  write("private.dat", "secret");
  fs::create_hard_link(dir_ / "private.dat", dir_ / "PlayerModel.dat");
  for (const char* name : {"PlayerModel.dat", "private.dat"}) {
    const Result<OpenFile> file = openRegularFile(path(name));
    ASSERT_FALSE(file) << name;
    EXPECT_EQ(file.error().code, kErrorInvalidData) << name << ": " << file.error().text;
  }
  fs::remove(dir_ / "private.dat");
  EXPECT_TRUE(openRegularFile(path("PlayerModel.dat")));
}

#ifndef _WIN32
// Another user who can write to the folder may put a link there in a file's place (to one of
// this user's private files), or a file of their own: neither is opened.
TEST_F(FilesTest, OpenRegularFileTakesNoLinkAndNoOtherUsersFile) {
  write("own.dat", "mine");
  ASSERT_EQ(symlink(path("own.dat").c_str(), path("link.dat").c_str()), 0);
  const Result<OpenFile> link = openRegularFile(path("link.dat"));
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().code, posixCode(ELOOP));
  EXPECT_TRUE(openRegularFile(path("own.dat")));
  if (geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
  write("theirs.dat", "planted");
  ASSERT_EQ(chown(path("theirs.dat").c_str(), 65534, 65534), 0);
  const Result<OpenFile> theirs = openRegularFile(path("theirs.dat"));
  ASSERT_FALSE(theirs);
  // EACCES is 13, the number Windows gives "invalid data"; this file is refused for its owner,
  // and it is still a regular file.
  EXPECT_EQ(theirs.error().code, posixCode(EACCES));
  EXPECT_NE(theirs.error().code, kErrorInvalidData);
}
#endif

TEST_F(FilesTest, FileModifiedSeesFilesAndFoldersAndNotMissingOnes) {
  const FileTime before = now();
  write("file.dat", "x");
  fs::create_directory(dir_ / "PlayerHeroesModel.dat");
  for (const char* name : {"file.dat", "PlayerHeroesModel.dat"}) {
    const Result<FileTime> t = fileModified(path(name));
    ASSERT_TRUE(t) << name << ": " << t.error().text;
    EXPECT_LT(t->nsec, 1'000'000'000u) << name;
    // File systems may keep coarser times than the clock: allow for two seconds.
    EXPECT_GE(t->sec, before.sec - 2) << name;
    EXPECT_LE(t->sec, now().sec + 2) << name;
  }
  EXPECT_FALSE(fileModified(path("absent.dat")));
}

#ifndef _WIN32
TEST_F(FilesTest, FileModifiedKeepsNanosecondsAndFollowsLinks) {
  write("target.dat", "x");
  ASSERT_EQ(symlink(path("target.dat").c_str(), path("link.dat").c_str()), 0);
  ASSERT_EQ(symlink(path("absent.dat").c_str(), path("dangling.dat").c_str()), 0);
  // The link itself gets another time, so reading the link's own time would show.
  const timespec linkTimes[2] = {{1'000'000'000, 0}, {1'000'000'000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path("link.dat").c_str(), linkTimes, AT_SYMLINK_NOFOLLOW), 0);
  const struct {
    const char* name;
    timespec set;
    FileTime want;
  } cases[] = {
      {"nanoseconds kept", {1'704'067'200, 123'456'789}, {1'704'067'200, 123'456'789}},
      {"before 1970", {-2, 500'000'000}, {-2, 500'000'000}},
  };
  for (const auto& c : cases) {
    const timespec times[2] = {c.set, c.set};
    ASSERT_EQ(utimensat(AT_FDCWD, path("target.dat").c_str(), times, 0), 0) << c.name;
    for (const char* name : {"target.dat", "link.dat"}) {
      const Result<FileTime> t = fileModified(path(name));
      ASSERT_TRUE(t) << c.name << " " << name;
      EXPECT_EQ(*t, c.want) << c.name << " " << name;
    }
  }
  EXPECT_FALSE(fileModified(path("dangling.dat")));
}
#endif

}  // namespace
}  // namespace mirel
