// Environment, executable path and the process list on the platform at hand; then what only the
// POSIX build does (no registry, xdg-open, process names of programs run under Wine).
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <set>
#include <string>

#include "tests/unit/test_env.h"
#include "winplat/link_registration.h"
#include "winplat/platform.h"
#include "winplat/sign_in.h"
#include "winplat/unicode.h"

#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>
#endif

namespace mirel {
namespace {

namespace fs = std::filesystem;

std::string lastComponent(const std::string& path) { return path.substr(path.find_last_of("/\\") + 1); }

TEST(Environment, TellsUnsetFromEmptyAndReadsWholeValues) {
  const struct {
    const char* name;
    std::optional<std::string> value;
  } cases[] = {
      {"unset", std::nullopt},
      {"empty", ""},
      {"path", "C:\\Users\\player"},
      {"non-ASCII", "C:\\Users\\Zo\u00EB \u00D6degaard"},
      {"longer than a first buffer", std::string(5000, 'v') + "end"},
  };
  for (const auto& c : cases) {
    const testing::ScopedEnv variable("MIREL_TEST_VARIABLE", c.value);
    EXPECT_EQ(environment("MIREL_TEST_VARIABLE"), c.value) << c.name;
  }
}

TEST(ExecutablePath, NamesThisTestProgram) {
  const Result<std::string> path = executablePath();
  ASSERT_TRUE(path) << path.error().text;
  const fs::path p(std::u8string(path->begin(), path->end()));
  EXPECT_TRUE(p.is_absolute()) << *path;
  EXPECT_EQ(p.stem().string(), "winplat_tests") << *path;
  EXPECT_TRUE(fileModified(*path)) << *path;
}

TEST(AnyProcess, SeesThisProgramAndStopsWhereVisitSaysSo) {
  const Result<std::string> path = executablePath();
  ASSERT_TRUE(path);
  const std::string self = lastComponent(*path);

  int visited = 0;
  bool seenSelf = false;
#ifdef _WIN32
  const uint32_t ownPid = GetCurrentProcessId();
#else
  const uint32_t ownPid = static_cast<uint32_t>(getpid());
#endif
  EXPECT_FALSE(anyProcess([&](std::string_view name, uint32_t pid) {
    ++visited;
    seenSelf = seenSelf || (name == self && pid == ownPid);
    return false;
  }));
  EXPECT_TRUE(seenSelf) << self;
  EXPECT_GT(visited, 1);

  int calls = 0;
  EXPECT_TRUE(anyProcess([&](std::string_view, uint32_t) { return ++calls, true; }));
  EXPECT_EQ(calls, 1);

  EXPECT_TRUE(anyProcess([&](std::string_view name, uint32_t) { return equalFold(name, self); }));
}

#ifndef _WIN32
// ---- POSIX only ---------------------------------------------------------------------------------
TEST(PosixRegistry, EveryOperationFailsAsNotSupported) {
  const auto check = [](const Error& e, const char* what) {
    EXPECT_EQ(e.code, kErrorNotSupported) << what;
    EXPECT_EQ(e.text, "the registry does not exist on this platform") << what;
  };
  check(openKey(Hive::CurrentUser, "Software", KeyAccess::Query).error(), "openKey");
  check(createKey("Software\\Mirel").error(), "createKey");
  const RegKey none;
  check(readText(none, "x").error(), "readText");
  check(writeText(none, "x", "y").error(), "writeText");
  check(deleteValue(none, "x").error(), "deleteValue");
  check(setStartAtLogin(true).error(), "setStartAtLogin(true)");
  check(setStartAtLogin(false).error(), "setStartAtLogin(false)");
  EXPECT_FALSE(startsAtLogin());
  registerLink();  // silent
}

TEST(PosixErrorText, UsesTheSystemTextAfterTheContext) {
  EXPECT_EQ(errorText(ENOENT), "No such file or directory");
  EXPECT_EQ(systemError(EACCES).code, posixCode(EACCES));
  EXPECT_EQ(systemError(EACCES).text, "Permission denied");
  const Error e = errnoError("opening the snapshot folder", ENOENT);
  EXPECT_EQ(e.code, posixCode(ENOENT));
  EXPECT_EQ(e.text, "opening the snapshot folder: No such file or directory");
}

TEST(PosixListDirectory, GivesTheNamesOrTheError) {
  const fs::path dir = fs::temp_directory_path() / ("mirel-list-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "sub.wants");
  std::ofstream(dir / "file").put('x');
  Result<std::vector<std::string>> names = listDirectory(dir.string());
  ASSERT_TRUE(names);
  EXPECT_EQ(std::set<std::string>(names->begin(), names->end()), (std::set<std::string>{"file", "sub.wants"}));
  const Result<std::vector<std::string>> missing = listDirectory((dir / "nothing").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, posixCode(ENOENT));
  const Result<std::vector<std::string>> notFolder = listDirectory((dir / "file").string());
  ASSERT_FALSE(notFolder);
  EXPECT_EQ(notFolder.error().code, posixCode(ENOTDIR));
  fs::remove_all(dir);
}

// The exit status of a program run to its end; a failure, not a status, when it cannot be
// started or is ended by a signal.
TEST(PosixRunProgram, GivesTheExitStatusOrWhyThereIsNone) {
  const Result<int> zero = runProgram({.argv = {"sh", "-c", "exit 0"}, .quiet = true});
  ASSERT_TRUE(zero) << zero.error().text;
  EXPECT_EQ(*zero, 0);
  const Result<int> three = runProgram({.argv = {"sh", "-c", "echo noise; exit 3"}, .quiet = true});
  ASSERT_TRUE(three) << three.error().text;
  EXPECT_EQ(*three, 3);
  const Result<int> missing = runProgram({.argv = {"mirel-no-such-program"}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, posixCode(ENOENT));
  const Result<int> killed = runProgram({.argv = {"sh", "-c", "kill -9 $$"}});
  ASSERT_FALSE(killed);
  EXPECT_EQ(killed.error().text, "ended by a signal");
  EXPECT_FALSE(runProgram({}));
}

// A started program inherits no descriptor above 2: a browser that outlives the helper must
// not keep its listening socket.
TEST(PosixRunProgram, PassesOnNoDescriptorAboveTwo) {
  const int fd = ::open("/dev/null", O_RDONLY);  // no O_CLOEXEC: it would be inherited
  ASSERT_GE(fd, 3);
  const std::string probe = "test ! -e /proc/self/fd/" + std::to_string(fd);
  const Result<int> run = runProgram({.argv = {"sh", "-c", probe}});
  ::close(fd);
  ASSERT_TRUE(run) << run.error().text;
  EXPECT_EQ(*run, 0) << "descriptor " << fd << " reached the program";
}

// Programs started under Wine show their Windows path as argv[0] while the process may still
// carry the loader's name; a long program name is cut short in comm. In both cases the name
// comes from the last component of argv[0], on either kind of separator.
TEST(PosixAnyProcess, OffersTheLastComponentOfArgvZeroOnEitherSeparator) {
  const struct {
    const char* program;  // the file run, whose name becomes comm
    const char* argv0;
    const char* want;
  } cases[] = {
      {"wine64-preloader", "C:\\Games\\Invokers Titan\\Invokers.exe", "Invokers.exe"},
      {"wine", "C:\\Other\\Other.exe", "Other.exe"},
      {"a-long-program-name.bin", "/opt/games/a-long-program-name.bin", "a-long-program-name.bin"},
  };
  const fs::path folder = fs::temp_directory_path() / ("mirel-walk-" + std::to_string(getpid()));
  fs::create_directories(folder);
  std::vector<pid_t> children;
  for (const auto& c : cases) {
    const fs::path program = folder / c.program;
    fs::copy_file("/bin/sleep", program, fs::copy_options::overwrite_existing);
    std::string argv0 = c.argv0, seconds = "30";
    char* argv[] = {argv0.data(), seconds.data(), nullptr};
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ), 0);
    children.push_back(pid);
  }
  // posix_spawn may return while the child's new argument block is not yet in place (the kernel
  // releases a vfork parent before it copies the arguments): wait until each shows its argv.
  for (pid_t pid : children) {
    for (int tries = 0; tries < 500; ++tries) {
      std::ifstream cmdline("/proc/" + std::to_string(pid) + "/cmdline");
      if (cmdline.peek() != std::char_traits<char>::eof()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  std::multiset<std::string> names;
  anyProcess([&](std::string_view name, uint32_t) { return names.emplace(name), false; });
  for (const auto& c : cases) EXPECT_EQ(names.count(c.want), 1u) << c.argv0;
  for (pid_t pid : children) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  fs::remove_all(folder);
}

// Children of this process that still exist, zombies included.
int childrenLeft() {
  int n = 0;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // pid (comm) state ppid ...: comm may hold spaces, so read after the last ')'.
    std::istringstream rest(line.substr(line.rfind(')') + 1));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == getpid()) ++n;
  }
  return n;
}

class PosixShellOpen : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("mirel-xdg-" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "bin");
    fs::create_directories(dir_ / "empty");
    const char* path = std::getenv("PATH");
    oldPath_ = path ? path : "";
  }
  void TearDown() override {
    setenv("PATH", oldPath_.c_str(), 1);
    fs::remove_all(dir_);
  }
  fs::path dir_;
  std::string oldPath_;
};

TEST_F(PosixShellOpen, PassesTheTargetAsOneArgumentWithoutWaitingAndLeavesNoZombie) {
  // A stand-in opener: waits until the test says go (so shellOpen must return first), then
  // records its arguments.
  const fs::path script = dir_ / "bin" / "xdg-open";
  {
    std::ofstream f(script);
    f << "#!/bin/sh\n"
         "i=0\n"
         "while [ ! -e '" << (dir_ / "go").string() << "' ]; do\n"
         "  i=$((i+1)); [ $i -gt 200 ] && { echo 'gave up' > '" << (dir_ / "log").string() << "'; exit 1; }\n"
         "  /bin/sleep 0.05\n"
         "done\n"
         "printf '%s\\n' \"$#\" \"$1\" > '" << (dir_ / "log.tmp").string() << "'\n"
         "/bin/mv '" << (dir_ / "log.tmp").string() << "' '" << (dir_ / "log").string() << "'\n";
  }
  fs::permissions(script, fs::perms::owner_all);
  setenv("PATH", (dir_ / "bin").c_str(), 1);

  const std::string target = "https://vantoria.example/roster?a=1&b=2 $(touch injected); echo hi";
  shellOpen(target);
  std::ofstream(dir_ / "go").put('\n');

  std::string log;
  for (int i = 0; i < 200 && !fs::exists(dir_ / "log"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  {
    std::ifstream in(dir_ / "log");
    std::stringstream ss;
    ss << in.rdbuf();
    log = ss.str();
  }
  EXPECT_EQ(log, "1\n" + target + "\n");
  EXPECT_FALSE(fs::exists("injected"));

  int left = childrenLeft();
  for (int i = 0; i < 200 && left > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    left = childrenLeft();
  }
  EXPECT_EQ(left, 0) << "the opener was not reaped";
}

// xdg-open missing: gio open is tried in its place, and its failure ends the attempt. The test
// waits for gio's run, so that the opener thread never starts a program after TearDown has put
// the real PATH back (where a real opener would start a browser on the test machine).
TEST_F(PosixShellOpen, TriesGioWhereXdgOpenIsMissing) {
  const fs::path gio = dir_ / "empty" / "gio";
  {
    std::ofstream f(gio);
    f << "#!/bin/sh\n"
         "printf '%s\\n' \"$*\" > '" << (dir_ / "gio.tmp").string() << "'\n"
         "/bin/mv '" << (dir_ / "gio.tmp").string() << "' '" << (dir_ / "gio.log").string() << "'\n"
         "exit 3\n";
  }
  fs::permissions(gio, fs::perms::owner_all);
  setenv("PATH", (dir_ / "empty").c_str(), 1);
  shellOpen("https://vantoria.example/");
  for (int i = 0; i < 200 && !fs::exists(dir_ / "gio.log"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::ifstream in(dir_ / "gio.log");
  std::stringstream log;
  log << in.rdbuf();
  EXPECT_EQ(log.str(), "open https://vantoria.example/\n");
  int left = childrenLeft();
  for (int i = 0; i < 200 && left > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    left = childrenLeft();
  }
  EXPECT_EQ(left, 0) << "gio was not reaped";
}
#endif

}  // namespace
}  // namespace mirel
