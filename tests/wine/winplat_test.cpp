// The Win32 operations against the system's own registry, error texts and files.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tests/wine/registry_sandbox.h"
#include "winplat/filetime.h"
#include "winplat/platform.h"
#include "winplat/win32.h"

namespace mirel {
namespace {

using testing::RegistrySandbox;
using testing::regSz;
using testing::wideOf;

const std::wstring kKey = L"Software\\Mirel";

// openKey does not create anything, as the test for absent keys shows, so kKey has to exist before
// a test body runs.
class Registry : public RegistrySandbox {
 protected:
  void SetUp() override {
    RegistrySandbox::SetUp();
    makeKey(kKey);
  }
  // Opens kKey through the code under test. ASSERT_TRUE cannot be used in a function that returns
  // a value, so a failure is recorded with EXPECT_TRUE and an empty RegKey goes back to the
  // caller.
  static RegKey open(KeyAccess access) {
    Result<RegKey> key = openKey(Hive::CurrentUser, "Software\\Mirel", access);
    EXPECT_TRUE(key) << key.error().text;
    return key ? std::move(*key) : RegKey();
  }
};

// All values are written before the first one is read through readText, so a name that landed on
// another case's value would show up in the second loop.
TEST_F(Registry, WrittenTextReadsBackAndIsStoredAsRegSzWithItsNul) {
  const struct {
    const char* what;
    std::string name, text;
  } cases[] = {
      {"plain", "Plain", "value"},
      {"empty text", "Empty", ""},
      {"default value", "", "URL:Mirel Helper"},
      {"non-ASCII", "Zo\u00EB", "\"C:\\Users\\Zo\u00EB \u00D6degaard\\Mirel Helper.exe\""},
      {"beyond the BMP", "Astral", "\xF0\x9F\x98\x80"},
      {"10,000 characters", "Long", std::string(10'000, 'L')},
  };
  const RegKey key = open(KeyAccess::SetValue);
  for (const auto& c : cases) {
    ASSERT_TRUE(writeText(key, c.name, c.text)) << c.what;
    // Looks at the stored type and bytes without readText; a mistake made alike in writing and
    // reading could otherwise cancel itself out.
    const auto raw = getRaw(kKey, wideOf(c.name));
    ASSERT_TRUE(raw) << c.what;
    EXPECT_EQ(raw->type, static_cast<DWORD>(REG_SZ)) << c.what;
    EXPECT_EQ(raw->data, regSz(c.text)) << c.what;
  }
  const RegKey reader = open(KeyAccess::Query);
  for (const auto& c : cases) {
    const Result<std::string> got = readText(reader, c.name);
    ASSERT_TRUE(got) << c.what << ": " << got.error().text;
    EXPECT_EQ(*got, c.text) << c.what;
  }
}

TEST_F(Registry, ReadTextTakesStringDataUpToItsFirstNulAndRefusesOtherTypes) {
  // Gives the units of `w` as bytes and adds no NUL, so L"abc" becomes the six bytes a 0 b 0 c 0.
  // The view with an explicit length of 6 below keeps the NULs inside the text, where a plain
  // literal would end at the first.
  const auto bytes = [](std::wstring_view w) {
    const auto* p = reinterpret_cast<const BYTE*>(w.data());
    return std::vector<BYTE>(p, p + w.size() * sizeof(wchar_t));
  };
  // Stored data need not be well formed, so the cases cover what another program may have left.
  // Five bytes hold two whole UTF-16 units and half of a third, which is dropped: "ab". The 31 and
  // 32 character texts take 32 and 33 units with their NUL, one on each side of a buffer limit.
  const struct {
    const char* what;
    DWORD type;
    std::vector<BYTE> data;
    std::optional<std::string> want;  // nullopt: "unexpected key value type"
  } cases[] = {
      {"REG_EXPAND_SZ is not expanded", REG_EXPAND_SZ, regSz("%USERPROFILE%\\x"), "%USERPROFILE%\\x"},
      {"no closing NUL", REG_SZ, bytes(L"abc"), "abc"},
      {"odd byte count", REG_SZ, {'a', 0, 'b', 0, 'c'}, "ab"},
      {"data after a NUL", REG_SZ, bytes(std::wstring_view(L"ab\0cd\0", 6)), "ab"},
      {"no data at all", REG_SZ, {}, ""},
      {"one NUL", REG_SZ, {0, 0}, ""},
      {"fills the first buffer exactly", REG_SZ, regSz(std::string(31, 'e')), std::string(31, 'e')},
      {"one unit beyond the first buffer", REG_SZ, regSz(std::string(32, 'f')), std::string(32, 'f')},
      {"10,000 characters", REG_EXPAND_SZ, regSz(std::string(10'000, 'g')), std::string(10'000, 'g')},
      {"REG_DWORD", REG_DWORD, {1, 0, 0, 0}, std::nullopt},
      {"REG_BINARY", REG_BINARY, {'a', 0, 0, 0}, std::nullopt},
      {"REG_MULTI_SZ", REG_MULTI_SZ, regSz("a"), std::nullopt},
      {"REG_NONE", REG_NONE, {}, std::nullopt},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    // The index makes the value names, v0, v1 and so on, so each case has its own value and the
    // second loop finds it again.
    setRaw(kKey, L"v" + std::to_wstring(i), cases[i].type, cases[i].data);
  }
  const RegKey key = open(KeyAccess::Query);
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    const Result<std::string> got = readText(key, "v" + std::to_string(i));
    // The type decides, not the length: REG_SZ without data reads as empty text, while REG_NONE
    // without data is an error.
    if (c.want) {
      ASSERT_TRUE(got) << c.what << ": " << got.error().text;
      EXPECT_EQ(*got, *c.want) << c.what;
    } else {
      ASSERT_FALSE(got) << c.what;
      EXPECT_EQ(got.error().code, kErrorInvalidData) << c.what;
      EXPECT_EQ(got.error().text, "unexpected key value type") << c.what;
    }
  }
}

TEST_F(Registry, MissingValuesAndKeysFailWithFileNotFound) {
  setRaw(kKey, L"Doomed", REG_SZ, regSz("x"));
  const RegKey key = open(KeyAccess::SetValue);
  ASSERT_TRUE(deleteValue(key, "Doomed"));
  EXPECT_FALSE(getRaw(kKey, L"Doomed"));

  // Deleting a value that is already gone is reported as an error, not taken as success, so
  // callers that don't mind have to check for this code.
  const Status again = deleteValue(key, "Doomed");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code, windowsCode(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(again.error().text, errorText(ERROR_FILE_NOT_FOUND));

  const Result<std::string> read = readText(open(KeyAccess::Query), "Doomed");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().code, windowsCode(ERROR_FILE_NOT_FOUND));

  const Result<RegKey> absent = openKey(Hive::CurrentUser, "Software\\Mirel\\Absent", KeyAccess::Query);
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().code, windowsCode(ERROR_FILE_NOT_FOUND));
}

TEST_F(Registry, KeysAreOpenedWithTheAccessAskedFor) {
  const RegKey queryOnly = open(KeyAccess::Query);
  // The refusal comes from the handle's access rights; the user may write to this key, as the
  // other tests do.
  const Status st = writeText(queryOnly, "x", "y");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().code, windowsCode(ERROR_ACCESS_DENIED));

  // Ordinary users may read this key but not change it, so the open succeeds only if Query asks
  // for no write access.
  EXPECT_TRUE(openKey(Hive::LocalMachine, "Software", KeyAccess::Query));
}

TEST_F(Registry, CreateKeyMakesTheKeysOnTheWayAndOpensExistingOnes) {
  // The first round has to make a, b and c; the second finds them all there and must open them
  // just the same. Reading "round 1" afterwards shows that both rounds reached the same key and
  // that the later text replaced the earlier.
  for (int round = 0; round < 2; ++round) {
    Result<RegKey> key = createKey("Software\\Mirel\\a\\b\\c");
    ASSERT_TRUE(key) << key.error().text;
    ASSERT_TRUE(writeText(*key, "", "round " + std::to_string(round)));
  }
  const auto raw = getRaw(L"Software\\Mirel\\a\\b\\c", L"");
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->data, regSz("round 1"));
}

TEST(ErrorText, GivesTheSystemTextWithoutLineEndsOrTheCodeWhenThereIsNone) {
  // Windows and Wine word their messages differently.
  const std::string notFound = errorText(ERROR_FILE_NOT_FOUND);
  EXPECT_TRUE(notFound == "The system cannot find the file specified." || notFound == "File not found.")
      << notFound;
  const std::string denied = errorText(ERROR_ACCESS_DENIED);
  EXPECT_TRUE(denied == "Access is denied." || denied == "Access denied.") << denied;
  // The fallback gives the code in decimal: 0x20001234 is 536875572.
  EXPECT_EQ(errorText(0x20001234), "winapi error #536875572");  // customer code: no system text

  const Error e = systemError(ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(e.code, windowsCode(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(e.text, notFound);
}

// ---- Files ---------------------------------------------------------------------------------------
class WinFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test runs going on at the same time out of each other's folder. Ids are
    // reused, so whatever an earlier run left under this name is removed first.
    dir_ = std::filesystem::temp_directory_path() / ("mirel-win-" + std::to_string(GetCurrentProcessId()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_ / "folder");
    // The temporary stream closes the file at the end of this statement, so no open handle gets in
    // the way of the tests.
    std::ofstream(dir_ / "file.dat") << "x";
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code overload does not throw, so a failed clean-up does not fail the test.
    std::filesystem::remove_all(dir_, ec);
  }
  // The functions under test take UTF-8, whereas path::string() would convert to the system's code
  // page on Windows.
  std::string utf8(const std::filesystem::path& p) const {
    const std::u8string u = p.u8string();
    return std::string(u.begin(), u.end());
  }
  std::filesystem::path dir_;
};

TEST_F(WinFiles, FileModifiedGivesTheLastWriteTimeAtFullPrecisionForFilesAndFolders) {
  // Ticks are 100 ns long. In the first case 17,040,672,001,234,567 of them are 1,704,067,200 s
  // and 1,234,567 ticks, or 123,456,700 ns. In the second, -15,000,000 ticks are -1.5 s, which is
  // floored to -2 s plus 500,000,000 ns, so the nanoseconds stay positive.
  const struct {
    const char* what;
    uint64_t ticks;
    FileTime want;
  } times[] = {
      {"2024 with 100-ns digits", kWindowsTicksTo1970 + 17'040'672'001'234'567, {1'704'067'200, 123'456'700}},
      {"just before 1970", kWindowsTicksTo1970 - 15'000'000, {-2, 500'000'000}},
  };
  for (const char* name : {"file.dat", "folder"}) {
    const std::filesystem::path p = dir_ / name;
    for (const auto& t : times) {
      {
        // FILE_FLAG_BACKUP_SEMANTICS is what lets CreateFileW open a folder, and
        // FILE_WRITE_ATTRIBUTES is the right SetFileTime needs. The inner block closes the handle
        // before the time is read back.
        const win::UniqueHandle h(CreateFileW(p.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
        ASSERT_TRUE(h) << name;
        const FILETIME ft{static_cast<DWORD>(t.ticks), static_cast<DWORD>(t.ticks >> 32)};
        // The two null pointers leave the creation and access times alone; only the last write
        // time is set.
        ASSERT_TRUE(SetFileTime(h.get(), nullptr, nullptr, &ft)) << name << " " << t.what;
      }
      const Result<FileTime> got = fileModified(utf8(p));
      ASSERT_TRUE(got) << name << " " << t.what << ": " << got.error().text;
      EXPECT_EQ(*got, t.want) << name << " " << t.what;
    }
  }
}

// Windows checks sharing both ways: the reader must also share whatever access the writer already
// holds. The first writer therefore needs a reader that shares writing, the second one that shares
// deleting too.
TEST_F(WinFiles, ReadingDoesNotCollideWithAWriterHoldingTheFile) {
  const struct {
    const char* what;
    DWORD access, share;
  } writers[] = {
      {"writing, sharing read", GENERIC_WRITE, FILE_SHARE_READ},
      {"writing and deleting, sharing read and delete", GENERIC_WRITE | DELETE, FILE_SHARE_READ | FILE_SHARE_DELETE},
  };
  const std::filesystem::path p = dir_ / "held.dat";
  for (const auto& w : writers) {
    // Stays open until the end of the round, so every read below happens beside a live writer. It
    // has to be closed before the next round, whose CREATE_ALWAYS asks for write access that this
    // handle does not share.
    const win::UniqueHandle writer(
        CreateFileW(p.c_str(), w.access, w.share, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(writer) << w.what;
    const char data[] = "snapshot bytes";
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(writer.get(), data, sizeof data - 1, &written, nullptr));

    const Result<OpenFile> file = openRegularFile(utf8(p));
    ASSERT_TRUE(file) << w.what << ": " << file.error().text;
    char out[32];
    // The buffer is larger than the 14 bytes written, so reaching the end of the file early counts
    // as success and the result tells how many bytes are valid.
    const Result<size_t> got = readAt(*file, 0, out, sizeof out);
    ASSERT_TRUE(got) << w.what << ": " << got.error().text;
    EXPECT_EQ(std::string_view(out, *got), "snapshot bytes") << w.what;
    EXPECT_TRUE(fileModified(utf8(p))) << w.what;
  }
}

}  // namespace
}  // namespace mirel
