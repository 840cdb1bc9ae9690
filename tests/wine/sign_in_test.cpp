// The sign-in entry and the link registration, against the system's registry (in a sandbox key
// that this process sees as HKEY_CURRENT_USER).
#include <windows.h>

#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "tests/wine/registry_sandbox.h"
#include "winplat/link_registration.h"
#include "winplat/platform.h"
#include "winplat/sign_in.h"

namespace mirel {
namespace {

using testing::RawValue;
using testing::RegistrySandbox;
using testing::regSz;
using testing::thisExecutable;

const std::wstring kRun = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
const std::wstring kEntry = L"Mirel Helper";

std::string quotedPath(const std::string& s) { return "\"" + s + "\""; }

// Gives each test a Run key that already holds a foreign entry, so that a test can tell whether
// the code touches only its own value. The base SetUp must come first: it redirects
// HKEY_CURRENT_USER, and before that these helpers would write to the user's real Run key.
class SignIn : public RegistrySandbox {
 protected:
  void SetUp() override {
    RegistrySandbox::SetUp();
    makeKey(kRun);
    setRaw(kRun, L"Other Program", REG_SZ, regSz("\"C:\\Other\\other.exe\""));
  }
};

TEST_F(SignIn, SwitchingOnWritesTheQuotedPathAndOffRemovesIt) {
  EXPECT_FALSE(startsAtLogin());
  ASSERT_TRUE(setStartAtLogin(true));
  const auto raw = getRaw(kRun, kEntry);
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->type, static_cast<DWORD>(REG_SZ));
  // regSz includes the closing NUL, so this also checks that the terminator was stored with the
  // text.
  EXPECT_EQ(raw->data, regSz(quotedPath(thisExecutable())));
  EXPECT_TRUE(startsAtLogin());

  ASSERT_TRUE(setStartAtLogin(false));
  EXPECT_FALSE(getRaw(kRun, kEntry));
  EXPECT_FALSE(startsAtLogin());
  // Off again, with nothing to remove, is no failure; other entries stay.
  EXPECT_TRUE(setStartAtLogin(false));
  EXPECT_TRUE(getRaw(kRun, L"Other Program"));
}

TEST_F(SignIn, OnlyTheExactQuotedPathOfThisExecutableCounts) {
  const std::string exe = thisExecutable();
  std::string otherCase = exe;
  // Flips the first letter whichever case the system returned, so the path differs by that letter
  // alone. The match must be exact, although Windows normally treats both spellings as the same
  // file.
  otherCase[0] = static_cast<char>(std::isupper(static_cast<unsigned char>(exe[0])) ? std::tolower(exe[0])
                                                                                   : std::toupper(exe[0]));
  std::string withNul = quotedPath(exe);
  // Added with push_back because appending a literal would stop at its NUL. regSz takes the whole
  // length, so "junk" really is stored behind the first NUL.
  withNul.push_back('\0');
  withNul += "junk";
  const struct {
    const char* what;
    DWORD type;
    std::vector<BYTE> data;
    bool want;
  } cases[] = {
      {"exact, REG_SZ", REG_SZ, regSz(quotedPath(exe)), true},
      {"exact, REG_EXPAND_SZ", REG_EXPAND_SZ, regSz(quotedPath(exe)), true},
      {"exact up to the first NUL", REG_SZ, regSz(withNul), true},
      {"drive letter in another case", REG_SZ, regSz(quotedPath(otherCase)), false},
      {"without quotes", REG_SZ, regSz(exe), false},
      {"with an argument", REG_SZ, regSz(quotedPath(exe) + " --hidden"), false},
      {"another copy", REG_SZ, regSz("\"C:\\Program Files\\Mirel Helper\\MirelHelper.exe\""), false},
      {"empty", REG_SZ, regSz(""), false},
      {"REG_DWORD", REG_DWORD, {1, 0, 0, 0}, false},
  };
  for (const auto& c : cases) {
    // Each write replaces both the type and the data of the same value, so no row sees what the
    // one before it left.
    setRaw(kRun, kEntry, c.type, c.data);
    EXPECT_EQ(startsAtLogin(), c.want) << c.what;
  }
}

TEST_F(SignIn, SwitchingOnReplacesAnotherCopysEntry) {
  // Differs from the expected entry in both path and type, so the checks below show that the type
  // is replaced too, not just the text.
  setRaw(kRun, kEntry, REG_EXPAND_SZ, regSz("\"C:\\Old\\MirelHelper.exe\""));
  ASSERT_FALSE(startsAtLogin());
  ASSERT_TRUE(setStartAtLogin(true));
  const auto raw = getRaw(kRun, kEntry);
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->type, static_cast<DWORD>(REG_SZ));
  EXPECT_EQ(raw->data, regSz(quotedPath(thisExecutable())));
}

// SetUp made the Run key, so the test has to remove it first. Switching off must fail here with
// ERROR_FILE_NOT_FOUND, unlike switching off when the key exists and only the entry is absent,
// which succeeds.
TEST_F(SignIn, AMissingRunKeyIsNeverCreatedAndFailsBothWays) {
  ASSERT_EQ(RegDeleteTreeW(HKEY_CURRENT_USER, kRun.c_str()), ERROR_SUCCESS);
  ASSERT_FALSE(keyExists(kRun));
  EXPECT_FALSE(startsAtLogin());
  for (bool on : {true, false}) {
    const Status st = setStartAtLogin(on);
    ASSERT_FALSE(st) << on;
    EXPECT_EQ(st.error().code, windowsCode(ERROR_FILE_NOT_FOUND)) << on;
    EXPECT_EQ(st.error().text, errorText(ERROR_FILE_NOT_FOUND)) << on;
  }
  EXPECT_FALSE(keyExists(kRun));
}

// ---- Link registration ------------------------------------------------------------------------
class LinkRegistration : public RegistrySandbox {};

const std::wstring kClass = L"Software\\Classes\\mirelhelper";
const std::wstring kCommand = L"Software\\Classes\\mirelhelper\\shell\\open\\command";

// Reads the registration back and compares type and bytes; `when` tells the calling tests apart in
// a failure message. An empty name selects the key's default value. The command must be the quoted
// path followed by "%1", which the shell replaces with the opened link; the quotes keep a path or
// link with spaces in one argument.
void expectRegistration(const char* when) {
  const struct {
    const std::wstring& key;
    const wchar_t* name;
    std::string data;
  } values[] = {
      {kClass, L"", "URL:Mirel Helper"},
      {kClass, L"URL Protocol", ""},
      {kCommand, L"", quotedPath(thisExecutable()) + " \"%1\""},
  };
  for (const auto& v : values) {
    const auto raw = RegistrySandbox::getRaw(v.key, v.name);
    ASSERT_TRUE(raw) << when << ": " << v.data;
    EXPECT_EQ(raw->type, static_cast<DWORD>(REG_SZ)) << when << ": " << v.data;
    EXPECT_EQ(raw->data, regSz(v.data)) << when << ": " << v.data;
  }
}

TEST_F(LinkRegistration, WritesTheThreeValuesIntoAnEmptyProfile) {
  ASSERT_FALSE(keyExists(kClass));
  registerLink();
  expectRegistration("first start");
  // The keys on the way hold no values of their own.
  for (const wchar_t* key : {L"Software\\Classes\\mirelhelper\\shell", L"Software\\Classes\\mirelhelper\\shell\\open"}) {
    win::UniqueKey k;
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, key, 0, KEY_QUERY_VALUE, k.put()), ERROR_SUCCESS);
    // Starts from a non-zero number, so the 0 expected below can only come from the query.
    DWORD values = 99;
    ASSERT_EQ(RegQueryInfoKeyW(k.get(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values, nullptr,
                               nullptr, nullptr, nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(values, 0u);
  }
}

TEST_F(LinkRegistration, RestoresItsValuesAndLeavesEverythingElseAlone) {
  // Puts wrong contents in all three values that registerLink writes: the first two also have the
  // wrong type, while the command has the right type but an old path. The other three values lie
  // beside them and must survive.
  setRaw(kClass, L"", REG_EXPAND_SZ, regSz("changed by hand"));
  setRaw(kClass, L"URL Protocol", REG_DWORD, {1, 0, 0, 0});
  setRaw(kClass, L"Extra", REG_SZ, regSz("kept"));
  setRaw(kClass + L"\\DefaultIcon", L"", REG_SZ, regSz("icon.ico,0"));
  setRaw(kCommand, L"", REG_SZ, regSz("\"C:\\Old\\MirelHelper.exe\" \"%1\""));
  setRaw(kCommand, L"Other", REG_SZ, regSz("kept too"));

  registerLink();
  expectRegistration("later start");
  const struct {
    // Held by value, since one row builds its key by joining strings and the table must own the
    // result.
    const std::wstring key;
    const wchar_t* name;
    const char* data;
  } kept[] = {
      {kClass, L"Extra", "kept"},
      {kClass + L"\\DefaultIcon", L"", "icon.ico,0"},
      {kCommand, L"Other", "kept too"},
  };
  for (const auto& k : kept) {
    const std::optional<RawValue> raw = getRaw(k.key, k.name);
    ASSERT_TRUE(raw) << k.data;
    EXPECT_EQ(raw->data, regSz(k.data));
  }
}

}  // namespace
}  // namespace mirel
