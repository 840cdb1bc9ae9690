// The two reads of the one-version check, split into pieces read at once on helper threads:
// files that change between the reads of one piece, grow, shrink or fail, and the order of the
// two reads across pieces.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/file_read.h"
#include "tests/unit/test_env.h"

namespace mirel {
namespace {

using namespace std::chrono_literals;

constexpr size_t kPiece = 16;
constexpr size_t kSize = 100;  // 7 pieces, the last one short

// A file whose bytes the test gives for each read: `byte(offset, pass)`, where `pass` counts the
// reads that began at that offset before this one (0: the first read). `size(pass)`: how long
// the file is for that read. `fail`: the offset and pass at which a read fails.
struct PassFile {
  std::function<char(uint64_t offset, int pass)> byte = [](uint64_t offset, int) { return char('a' + offset % 26); };
  std::function<uint64_t(int pass)> size = [](int) { return kSize; };
  std::optional<std::pair<uint64_t, int>> fail;

  std::mutex mutex;
  std::map<uint64_t, int> passes;  // guarded by mutex

  FileReads access(const std::string& realFile) {
    FileReads r = systemFileReads();
    r.open = [realFile](std::string_view) { return openRegularFile(realFile); };
    r.read = [this](const OpenFile&, uint64_t offset, char* p, size_t n) -> Result<size_t> {
      int pass;
      {
        const std::lock_guard lock(mutex);
        pass = passes[offset]++;
      }
      if (fail && fail->first == offset && fail->second == pass) return std::unexpected(Error{});
      const uint64_t end = size(pass);
      const size_t k = offset >= end ? 0 : static_cast<size_t>(std::min<uint64_t>(n, end - offset));
      for (size_t i = 0; i < k; ++i) p[i] = byte(offset + i, pass);
      return k;
    };
    return r;
  }
};

class FileReadTest : public ::testing::Test {
 protected:
  FileReadTest() { std::ofstream(path()) << "opened, never read"; }
  std::string path() const { return (dir_.path() / "f.dat").string(); }
  Result<bool> readTwice(ReadSlicer& slicer, PassFile& f, std::string& buffer) {
    buffer.assign(kSize + 1, '\0');
    const FileReads reads = f.access(path());
    const Result<OpenFile> file = reads.open(path());
    EXPECT_TRUE(file);
    return slicer.readTwice(reads, *file, buffer.data(), kSize);
  }
  testing::TempDir dir_;
};

// With helpers and without, the file read twice agrees only when no byte, and not the size,
// changed between the first and the second read of any piece.
TEST_F(FileReadTest, ASliceThatChangedBetweenItsReadsIsCaught) {
  struct Case {
    const char* name;
    std::function<void(PassFile&)> make;
    bool same;
  };
  const Case cases[] = {
      {"unchanged", [](PassFile&) {}, true},
      {"one byte of the middle piece, in its second read",
       [](PassFile& f) { f.byte = [](uint64_t o, int pass) { return o == 40 && pass == 1 ? 'X' : char('a' + o % 26); }; },
       false},
      {"the last byte, in its second read",
       [](PassFile& f) {
         f.byte = [](uint64_t o, int pass) { return o == kSize - 1 && pass == 1 ? 'X' : char('a' + o % 26); };
       },
       false},
      {"grew by a byte before the second read", [](PassFile& f) { f.size = [](int pass) { return kSize + pass; }; },
       false},
      {"grew by a byte before the first read", [](PassFile& f) { f.size = [](int) { return kSize + 1; }; }, false},
      {"shrank before the second read", [](PassFile& f) { f.size = [](int pass) { return kSize - 10 * pass; }; },
       false},
  };
  for (const size_t helpers : {size_t{0}, size_t{3}}) {
    ReadSlicer slicer(helpers, kPiece);
    for (const Case& c : cases) {
      PassFile f;
      c.make(f);
      std::string buffer;
      const Result<bool> same = readTwice(slicer, f, buffer);
      ASSERT_TRUE(same) << c.name << ", helpers " << helpers;
      EXPECT_EQ(*same, c.same) << c.name << ", helpers " << helpers;
      if (c.same) {
        for (size_t i = 0; i < kSize; ++i) ASSERT_EQ(buffer[i], char('a' + i % 26)) << c.name << " at " << i;
      }
    }
  }
}

// No piece is read the second time before every piece has been read the first time, even when
// the helpers' first reads are slow: a write that ends during the first read of a late piece,
// after an early piece was read, would otherwise agree in both reads of each piece.
TEST_F(FileReadTest, NoSecondReadBeginsBeforeTheFirstHasEnded) {
  ReadSlicer slicer(3, kPiece);
  ASSERT_GT(slicer.piecesFor(kSize), 2u);
  PassFile f;
  std::atomic<int> firstEnded{0};
  std::atomic<int> early{0};
  const size_t pieces = slicer.piecesFor(kSize);
  const FileReads inner = f.access(path());
  FileReads reads = inner;
  reads.read = [&](const OpenFile& file, uint64_t offset, char* p, size_t n) -> Result<size_t> {
    int pass;
    {
      const std::lock_guard lock(f.mutex);
      pass = f.passes.count(offset) ? f.passes[offset] : 0;
    }
    if (pass == 0) {
      // Each piece's first read slower than the one before: the caller, done with its own
      // pieces, must wait for the helpers' last.
      std::this_thread::sleep_for(std::chrono::milliseconds(5 * (1 + offset / kPiece)));
      const Result<size_t> got = inner.read(file, offset, p, n);
      ++firstEnded;
      return got;
    }
    if (firstEnded.load() != static_cast<int>(pieces)) ++early;
    return inner.read(file, offset, p, n);
  };
  for (int round = 0; round < 3; ++round) {
    f.passes.clear();
    firstEnded = 0;
    std::string buffer(kSize + 1, '\0');
    const Result<OpenFile> file = reads.open(path());
    ASSERT_TRUE(file);
    const Result<bool> same = slicer.readTwice(reads, *file, buffer.data(), kSize);
    ASSERT_TRUE(same);
    EXPECT_TRUE(*same);
  }
  EXPECT_EQ(early.load(), 0);
}

// A read that fails in any piece, in either read, fails the whole.
TEST_F(FileReadTest, AFailedReadOfAnyPieceFails) {
  ReadSlicer slicer(3, kPiece);
  for (const auto& [offset, pass] : {std::pair<uint64_t, int>{0, 0}, {48, 0}, {96, 1}, {32, 1}}) {
    PassFile f;
    f.fail = {{offset, pass}};
    std::string buffer;
    EXPECT_FALSE(readTwice(slicer, f, buffer)) << offset << " in read " << pass;
  }
}

// Replies that read at once share the helpers or read alone; each gets its own file whole, and
// a change in one is caught in that one only.
TEST_F(FileReadTest, RepliesAtOnceEachGetTheirOwnVerdict) {
  ReadSlicer slicer(3, kPiece);
  std::vector<std::thread> replies;
  std::atomic<int> wrong{0};
  for (int r = 0; r < 8; ++r) {
    replies.emplace_back([&, r] {
      for (int i = 0; i < 50; ++i) {
        PassFile f;
        const bool changes = (r + i) % 3 == 0;
        const char mark = static_cast<char>('A' + r);
        f.byte = [changes, mark](uint64_t o, int pass) { return changes && pass == 1 && o == 70 ? '!' : mark; };
        std::string buffer(kSize + 1, '\0');
        const FileReads reads = f.access(path());
        const Result<OpenFile> file = reads.open(path());
        const Result<bool> same = file ? slicer.readTwice(reads, *file, buffer.data(), kSize) : Result<bool>(false);
        if (!same || *same == changes || (*same && buffer.substr(0, kSize) != std::string(kSize, mark))) ++wrong;
      }
    });
  }
  for (std::thread& t : replies) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace mirel
