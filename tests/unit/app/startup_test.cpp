#include "app/startup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "winplat/platform.h"

namespace mirel {
namespace {

struct LinkCase {
  const char* name;
  std::string arg;
  bool want;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// LinkCase. Failures then show the row's name instead of the raw bytes of the struct.
void PrintTo(const LinkCase& c, std::ostream* os) { *os << c.name; }

class LinkArgumentTest : public ::testing::TestWithParam<LinkCase> {};

// The quotes around the argument make a leading blank visible in a failure message.
TEST_P(LinkArgumentTest, RecognisesTheSchemeAtTheStart) {
  const LinkCase& c = GetParam();
  EXPECT_EQ(isLinkArgument(c.arg), c.want) << "\"" << c.arg << "\"";
}

// In "\xFFmirelhelper:" the escape ends at the m because m is no hex digit; a letter from a to f
// in that place would be read as part of the escape.
INSTANTIATE_TEST_SUITE_P(
    Table, LinkArgumentTest,
    ::testing::Values(
      LinkCase{"empty", "", false},
      LinkCase{"whole link", "mirelhelper://open?from=site", true},
      LinkCase{"mixed case", "MirelHelper://Open", true},
      LinkCase{"upper case", "MIRELHELPER:", true},
      LinkCase{"exactly the scheme", "mirelhelper:", true},
      LinkCase{"without the colon", "mirelhelper", false},
      LinkCase{"one letter short", "mirelhelpe:", false},
      LinkCase{"scheme later in the text", "open mirelhelper:x", false},
      LinkCase{"leading blank", " mirelhelper:", false},
      LinkCase{"quoted", "\"mirelhelper:\"", false},
      LinkCase{"other scheme", "https://mirelhelper:x", false},
      // U+0130 (capital I with dot, 2 bytes) lowers to a plain "i" under the simple mapping:
      // the 13-byte argument becomes the 12-byte scheme.
      LinkCase{"dotted capital I lowers to i", "M\u0130RELHELPER:", true},
      // U+212A KELVIN SIGN lowers to "k", which the scheme does not hold; it must not be
      // skipped or stand in for another letter.
      LinkCase{"Kelvin sign in front", "\u212Amirelhelper:", false},
      // Fullwidth letters lower to fullwidth letters, never to ASCII.
      LinkCase{"fullwidth letters", "\uFF2D\uFF29\uFF32\uFF25\uFF2Chelper:", false},
      LinkCase{"invalid UTF-8 in front", "\xFFmirelhelper:", false},
      LinkCase{"invalid UTF-8 after the scheme", "mirelhelper:\xFF", true}));

// A run of the sequence against recording steps. Shared with the server thread, which may still
// be unwinding when the run is over.
struct Recorder : std::enable_shared_from_this<Recorder> {
  // Guards calls and served. The condition variable below waits on this same mutex.
  std::mutex m;
  std::vector<std::string> calls;
  std::string caption, text;
  unsigned flags = 0;
  std::condition_variable servedCv;
  // Stays empty until the serve step has run, which lets the desktop step tell "not yet" from any
  // thread id.
  std::optional<std::thread::id> served;
  std::thread::id desktopThread;
  std::thread::id serveThread;

  void note(std::string c) {
    std::lock_guard lock(m);
    calls.push_back(std::move(c));
  }

  // The Recorder must already be owned by a shared_ptr, or shared_from_this() throws. Only the
  // serve step holds a share, since it runs on a thread that may outlast the table row; the other
  // steps keep a plain pointer and rely on the test holding the Recorder until runHelper returns.
  StartupSteps steps(bool portFree) {
    return StartupSteps{
        .registerLink = [this] { note("registerLink"); },
        .listen = [this, portFree]() -> Result<Listener> {
          note("listen");
          // A default Listener is enough, as the serve step below ignores what it gets.
          if (portFree) return Listener{};
          // This text comes back in parentheses at the end of the message that SequenceTest
          // expects, so the two must change together.
          return fail(windowsCode(10048), "couldn't start on port 47313 (is Mirel Helper already running?)");
        },
        .message = [this](std::string_view c, std::string_view t, unsigned f) {
          note("message");
          caption = c;
          text = t;
          flags = f;
        },
        .serve = [self = shared_from_this()](Listener) {
          // Leaves only the thread id and adds nothing to calls. The desktop step writes the
          // "serve" entry instead, so the test can read calls without a lock after the run.
          std::lock_guard lock(self->m);
          self->served = std::this_thread::get_id();
          self->servedCv.notify_all();
        },
        .runDesktop = [this] {
          // The server thread has been started by now; wait for it so that the order of the
          // log does not depend on scheduling.
          {
            std::unique_lock lock(m);
            // The predicate covers a server that reported before this wait began. On a timeout
            // ASSERT_TRUE leaves only this lambda, so "serve" and "desktop" are missing from the
            // log and the comparison of calls fails as well.
            ASSERT_TRUE(servedCv.wait_for(lock, std::chrono::seconds(10),
                                          [this] { return served.has_value(); }))
                << "the server was not started before the desktop part";
            // Copied while the lock is held, so that the test can compare it later without
            // locking.
            serveThread = *served;
          }
          // The lock must be gone by now: note() takes the same mutex, which a thread can't lock
          // twice.
          note("serve");
          desktopThread = std::this_thread::get_id();
          note("desktop");
        },
    };
  }
};

struct SequenceCase {
  const char* name;
  std::optional<std::string> firstArg;
  bool portFree;
  std::vector<std::string> wantCalls;
};

// The link is registered first in all three sequences, even when the port turns out to be taken.
// The refused ones differ only in the message, which a start by link leaves out.
const std::vector<std::string> kServing = {"registerLink", "listen", "serve", "desktop"};
const std::vector<std::string> kRefusedWithBox = {"registerLink", "listen", "message"};
const std::vector<std::string> kRefusedSilently = {"registerLink", "listen"};

TEST(SequenceTest, CallsTheStepsInOrder) {
  const SequenceCase cases[] = {
      SequenceCase{"no argument, port free", std::nullopt, true, kServing},
      SequenceCase{"link, port free: starts as without a link", "MirelHelper://x", true, kServing},
      SequenceCase{"no argument, port taken: the box", std::nullopt, false, kRefusedWithBox},
      SequenceCase{"other argument, port taken: the box", "--mirelhelper:", false, kRefusedWithBox},
      SequenceCase{"link, port taken: silent", "MirelHelper://open", false, kRefusedSilently},
      SequenceCase{"bare scheme, port taken: silent", "mirelhelper:", false, kRefusedSilently},
  };
  for (const SequenceCase& c : cases) {
    // A new Recorder for each row keeps a late server thread of one row from writing into the
    // next.
    std::shared_ptr<Recorder> recorder(new Recorder);
    Recorder& run = *recorder;
    runHelper(c.firstArg, run.steps(c.portFree));
    EXPECT_EQ(run.calls, c.wantCalls) << c.name;
    // Rows without a message would find caption, text and flags at their initial values, so these
    // are compared only where the box is expected.
    if (std::find(c.wantCalls.begin(), c.wantCalls.end(), "message") != c.wantCalls.end()) {
      EXPECT_EQ(run.caption, "Mirel Helper") << c.name;
      EXPECT_EQ(run.text,
                "Mirel Helper is already running: look for its icon by the clock (you may need to "
                "click ^ to see it).\n\n(couldn't start on port 47313 (is Mirel Helper already "
                "running?))")
          << c.name;
      EXPECT_EQ(run.flags, 0x40u) << c.name;
    }
    // With the port taken neither the desktop nor the serve step is expected, and both thread ids
    // would keep their default value.
    if (c.portFree) {
      EXPECT_EQ(run.desktopThread, std::this_thread::get_id()) << c.name << ": desktop on the caller";
      EXPECT_NE(run.serveThread, std::this_thread::get_id()) << c.name << ": server on its own thread";
    }
  }
}

// What a refused start says, by what holds the port. The already-running box stays exactly as
// it was wherever the holder is a helper or cannot be told.
TEST(RefusedStartBoxTest, Table) {
  const std::string error = "couldn't start on port 47313 (is Mirel Helper already running?)";
  const std::string running = alreadyRunningText(error);
  const std::string foreign = "Mirel Helper can't start: another program is using port 47313, which Mirel "
                              "Helper needs.\n\nThat program is ";
  const std::string reserved = "netsh interface ipv4 show excludedportrange protocol=tcp";
  const std::string otherUser = "Mirel Helper can't start: port 47313 is in use by a program of another user of this PC";
  // WSAEADDRINUSE, the usual failure; WSAEACCES, a port that Windows reserved; the same numbers
  // in other domains are other failures.
  constexpr ErrorCode inUse = windowsCode(10048), reservedCode = windowsCode(10013);
  const PortHolder helperOfAnother{42, "MirelHelper.exe", true, "PC\\Zoë Ödegaard"};
  const PortHolder unnamedOfAnother{42, "", true, ""};
  const struct {
    const char* name;
    ErrorCode code;
    std::optional<PortHolder> holder;
    std::string want;  // the whole text, or a part of it for the warnings
    unsigned flags;
  } cases[] = {
      {"nothing found", inUse, std::nullopt, running, 0x40},
      {"a helper", inUse, PortHolder{42, "MirelHelper.exe"}, running, 0x40},
      {"a helper, other letter case", inUse, PortHolder{42, "mirelhelper.EXE"}, running, 0x40},
      {"the native helper", inUse, PortHolder{42, "mirel-helper"}, running, 0x40},
      {"a renamed copy of this program", inUse, PortHolder{42, "Helper (2).exe"}, running, 0x40},
      {"a listener whose process is unknown", inUse, PortHolder{0, ""}, running, 0x40},
      {"a helper while access is denied", reservedCode, PortHolder{42, "MirelHelper.exe"}, running, 0x40},
      {"another program", inUse, PortHolder{4242, "portholder.exe"},
       foreign + "portholder.exe, process id 4242. Quit it (or end it in Task Manager), then start Mirel Helper again.",
       0x30},
      {"another program without a name", inUse, PortHolder{4242, ""},
       foreign + "process id 4242. Quit it (or end it in Task Manager), then start Mirel Helper again.", 0x30},
      {"another program while access is denied", reservedCode, PortHolder{7, "svchost.exe"}, foreign + "svchost.exe",
       0x30},
      {"a reserved port", reservedCode, std::nullopt, reserved, 0x30},
      // 13 and 10013 outside the Windows domain are no reservation: EACCES, a helper's own code.
      {"EACCES is no reserved port", posixCode(13), std::nullopt, running, 0x40},
      {"10013 of another domain is no reserved port", ErrorCode{ErrorDomain::Helper, 10013}, std::nullopt, running,
       0x40},
      {"another user's helper, named", inUse, helperOfAnother,
       otherUser + ", PC\\Zoë Ödegaard (perhaps their own Mirel Helper). Only one user at a time can run Mirel Helper "
                   "on a PC.\n\nAsk PC\\Zoë Ödegaard to quit it, or sign PC\\Zoë Ödegaard out, then start Mirel "
                   "Helper again.",
       0x30},
      {"another user's program, unnamed", inUse, unnamedOfAnother,
       otherUser + " (perhaps their own Mirel Helper). Only one user at a time can run Mirel Helper on a PC.\n\nAsk "
                   "that user to quit it, or sign them out, then start Mirel Helper again.",
       0x30},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const RefusedStartBox box = refusedStartBox(Error{c.code, error}, c.holder, "Helper (2).exe");
    if (c.flags == 0x40) {
      EXPECT_EQ(box.text, c.want);
    } else {
      EXPECT_NE(box.text.find(c.want), std::string::npos) << box.text;
      EXPECT_EQ(box.text.find("already running"), std::string::npos) << box.text;
    }
    EXPECT_EQ(box.flags, c.flags);
  }
}

// The native helper's one line for a refused start: nothing about icons or Task Manager, and no
// guess that the helper is running when another program holds the port.
TEST(RefusedStartLineTest, Table) {
  const struct {
    const char* name;
    std::optional<PortHolder> holder;
    std::string want;
  } cases[] = {
      {"nothing found: the system's reason", std::nullopt, "cannot start on port 47313: " + errorText(98)},
      {"the native helper", PortHolder{42, "mirel-helper"},
       "Mirel Helper is already running (process id 42) and serves http://127.0.0.1:47313; this copy ends"},
      {"a renamed copy of this program", PortHolder{42, "helper-copy"},
       "Mirel Helper is already running (process id 42) and serves http://127.0.0.1:47313; this copy ends"},
      {"a listener of another user", PortHolder{0, ""},
       "cannot start: port 47313 is in use by a program of another user (perhaps their own Mirel Helper)"},
      {"another program", PortHolder{4242, "python3.11"},
       "cannot start: port 47313 is in use by python3.11 (process id 4242); end that program (kill 4242), "
       "then start Mirel Helper again"},
      {"another program without a name", PortHolder{4242, ""},
       "cannot start: port 47313 is in use by a program (process id 4242); end that program (kill 4242), "
       "then start Mirel Helper again"},
      // Another user's helper, even one this root helper could find: never "already running".
      {"another user's helper", PortHolder{42, "mirel-helper", true, "zoe"},
       "cannot start: port 47313 is in use by a program of the user zoe (perhaps their own Mirel Helper); only one "
       "user at a time can run Mirel Helper here"},
      {"another user's, no name", PortHolder{42, "mirel-helper", true, ""},
       "cannot start: port 47313 is in use by a program of another user (perhaps their own Mirel Helper)"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusedStartLine(systemCode(98), c.holder, "helper-copy"), c.want) << c.name;
}

}  // namespace
}  // namespace mirel
