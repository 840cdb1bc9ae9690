#include "app/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mirel {
namespace {

struct CommandCase {
  const char* name;
  std::vector<std::string_view> args;
  std::string wantError;  // "" : valid
  CommandAction action = CommandAction::Serve;
  std::optional<std::string> snapshots = std::nullopt;
  bool logRequests = false;
  bool link = false;
  bool demo = false;
};

TEST(CommandLineTest, ReadsOptionsAndRefusesTheRest) {
  using A = CommandAction;
  const CommandCase cases[] = {
      {"nothing: serve", {}, ""},
      {"help", {"--help"}, "", A::Help},
      {"short help", {"-h"}, "", A::Help},
      {"help wins over other options", {"--log-requests", "--help", "--install-user"}, "", A::Help},
      {"version", {"--version"}, "", A::Version},
      {"help wins over version", {"--version", "--help"}, "", A::Help},
      {"snapshots folder", {"--snapshots", "/data/Zo\u00eb snaps"}, "", A::Serve, "/data/Zo\u00eb snaps"},
      {"snapshots with =", {"--snapshots=/x"}, "", A::Serve, "/x"},
      {"the last snapshots counts", {"--snapshots", "/a", "--snapshots=/b"}, "", A::Serve, "/b"},
      {"a value that looks like an option", {"--snapshots", "--log-requests"}, "", A::Serve, "--log-requests"},
      {"log requests", {"--log-requests", "--snapshots", "/x"}, "", A::Serve, "/x", true},
      {"link start", {"MirelHelper://start"}, "", A::Serve, std::nullopt, false, true},
      {"link with options", {"--log-requests", "mirelhelper:x"}, "", A::Serve, std::nullopt, true, true},
      {"demo", {"--demo", "--log-requests"}, "", A::Serve, std::nullopt, true, false, true},
      {"demo and snapshots", {"--snapshots", "/x", "--demo"}, "options --demo and --snapshots exclude each other"},
      {"help wins over demo and snapshots", {"--demo", "--snapshots", "/x", "-h"}, "", A::Help},
      {"install with --start", {"--start", "--install-user"}, "--install-user takes no other option (--start)"},
      {"install with --demo", {"--install-user", "--demo"}, "--install-user takes no other option (--demo)"},
      {"install", {"--install-user"}, "", A::InstallUser},
      {"uninstall, twice", {"--uninstall-user", "--uninstall-user"}, "", A::UninstallUser},
      {"snapshots without a value", {"--snapshots"}, "option --snapshots needs a folder"},
      {"empty snapshots", {"--snapshots", ""}, "option --snapshots needs a folder, not an empty text"},
      {"empty snapshots with =", {"--snapshots="}, "option --snapshots needs a folder, not an empty text"},
      {"unknown option", {"--verbose"}, "unknown option '--verbose'"},
      {"unknown short option", {"-v"}, "unknown option '-v'"},
      {"option with a value it does not take", {"--log-requests=yes"}, "unknown option '--log-requests=yes'"},
      {"unknown option before help", {"--nope", "--help"}, "unknown option '--nope'"},
      {"another argument", {"start"}, "unexpected argument 'start'"},
      {"scheme without colon", {"mirelhelper"}, "unexpected argument 'mirelhelper'"},
      {"install and uninstall", {"--install-user", "--uninstall-user"},
       "options --install-user and --uninstall-user exclude each other"},
      {"install with a serving option", {"--log-requests", "--install-user"},
       "--install-user takes no other option (--log-requests)"},
      {"install with --no-tray", {"--no-tray", "--install-user"}, "--install-user takes no other option (--no-tray)"},
      {"uninstall with a folder", {"--uninstall-user", "--snapshots", "/x"},
       "--uninstall-user takes no other option (--snapshots)"},
  };
  for (const CommandCase& c : cases) {
    const CommandLine cl = parseCommandLine(c.args);
    EXPECT_EQ(cl.error, c.wantError) << c.name;
    if (!c.wantError.empty()) continue;
    EXPECT_EQ(cl.action, c.action) << c.name;
    if (c.action != CommandAction::Serve) continue;
    EXPECT_EQ(cl.snapshots, c.snapshots) << c.name;
    EXPECT_EQ(cl.logRequests, c.logRequests) << c.name;
    EXPECT_EQ(cl.launchedByLink, c.link) << c.name;
    EXPECT_EQ(cl.demo, c.demo) << c.name;
  }
}

}  // namespace
}  // namespace mirel
