// Whose a process is, and whether a process named as the game is the player's game.
#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <chrono>
#include <string_view>
#include <thread>

#include "game/game.h"
#include "winplat/platform.h"
#include "winplat/process_user.h"

namespace mirel {
namespace {

#ifdef _WIN32

TEST(ProcessUser, ThisProcessIsThePlayersAndAMissingOneIsNobodys) {
  EXPECT_EQ(processUser(GetCurrentProcessId()), ProcessUser::ThisUser);
  EXPECT_TRUE(isOwnLiveProcess(GetCurrentProcessId()));
  // Process ids are multiples of 4: this one is never given.
  EXPECT_EQ(processUser(0x7ffffffd), ProcessUser::Denied);
  EXPECT_FALSE(isOwnLiveProcess(0x7ffffffd));
}

#else

struct StatusCase {
  const char* name;
  std::string_view status;
  bool want;
};

void PrintTo(const StatusCase& c, std::ostream* os) { *os << c.name; }

class ProcStatusTest : public ::testing::TestWithParam<StatusCase> {};

TEST_P(ProcStatusTest, Judges) { EXPECT_EQ(ownLiveFromProcStatus(GetParam().status, 1000), GetParam().want); }

INSTANTIATE_TEST_SUITE_P(
    Table, ProcStatusTest,
    ::testing::Values(
        StatusCase{"own, sleeping", "Name:\tInvokers.exe\nState:\tS (sleeping)\nUid:\t1000\t1000\t1000\t1000\n", true},
        StatusCase{"own, running", "State:\tR (running)\nUid:\t1000\t1000\t1000\t1000\n", true},
        StatusCase{"own zombie", "State:\tZ (zombie)\nUid:\t1000\t1000\t1000\t1000\n", false},
        StatusCase{"own, dead", "State:\tX (dead)\nUid:\t1000\t1000\t1000\t1000\n", false},
        StatusCase{"another user", "State:\tS (sleeping)\nUid:\t65534\t65534\t65534\t65534\n", false},
        StatusCase{"another user acting as the player", "State:\tS (sleeping)\nUid:\t65534\t1000\t1000\t1000\n", false},
        StatusCase{"the player acting as another", "State:\tS (sleeping)\nUid:\t1000\t65534\t1000\t1000\n", false},
        // A Name line cannot pose as another field: only a line's start names it.
        StatusCase{"a name that holds a State line", "Name:\tState:\tS\nState:\tZ (zombie)\nUid:\t1000\t1000\t1000\t1000\n",
                   false},
        StatusCase{"no Uid line", "State:\tS (sleeping)\n", false},
        StatusCase{"no State line", "Uid:\t1000\t1000\t1000\t1000\n", false},
        StatusCase{"empty", "", false}));

// A child named as the game: live, or exited and not yet reaped (a zombie), or as another uid.
class StandInGame {
 public:
  enum Kind { Live, Zombie, OtherUser };
  explicit StandInGame(Kind kind) {
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_NAME, "Invokers.exe");
      if (kind == Zombie) _exit(0);
      if (kind == OtherUser && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(2);
      for (;;) pause();
    }
  }
  ~StandInGame() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// Waits until the child's name (or, for a zombie, its state) shows in /proc.
bool showsAs(pid_t pid, std::string_view what) {
  for (int i = 0; i < 3000; ++i) {
    std::string text;
    if (readWholeFile("/proc/" + std::to_string(pid) + "/status", text) && text.find(what) != std::string::npos &&
        text.find("Invokers.exe") != std::string::npos) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST(GameRunning, OnlyThePlayersOwnLiveProcessCounts) {
  ASSERT_FALSE(gameRunning()) << "a process named as the game already runs";
  {
    StandInGame zombie(StandInGame::Zombie);
    ASSERT_TRUE(showsAs(zombie.pid(), "State:\tZ"));
    EXPECT_FALSE(isOwnLiveProcess(static_cast<uint32_t>(zombie.pid())));
    EXPECT_FALSE(gameRunning());
  }
  if (geteuid() == 0) {
    StandInGame other(StandInGame::OtherUser);
    ASSERT_TRUE(showsAs(other.pid(), "Uid:\t65534"));
    EXPECT_EQ(processUser(static_cast<uint32_t>(other.pid())), ProcessUser::OtherUser);
    EXPECT_FALSE(gameRunning());
  }
  StandInGame own(StandInGame::Live);
  ASSERT_TRUE(showsAs(own.pid(), "State:\tS"));
  EXPECT_EQ(processUser(static_cast<uint32_t>(own.pid())), ProcessUser::ThisUser);
  EXPECT_TRUE(gameRunning());
}

#endif

}  // namespace
}  // namespace mirel
