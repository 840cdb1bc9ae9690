// The command line of the native helper.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace mirel {

enum class CommandAction { Serve, Help, Version, InstallUser, UninstallUser };

struct CommandLine {
  CommandAction action = CommandAction::Serve;
  std::optional<std::string> snapshots;  // --snapshots DIR (or --snapshots=DIR); the last one counts
  bool logRequests = false;              // --log-requests
  bool noTray = false;                   // --no-tray
  bool demo = false;                     // --demo
  bool start = false;                    // --start: through the user unit where installed
  bool launchedByLink = false;           // a mirelhelper: link among the arguments
  std::string error;                     // set when the command line is not valid: one line
};

// Reads the arguments after the program name. Options: --help (-h), --version, --snapshots DIR,
// --log-requests, --no-tray, --demo, --start, --install-user, --uninstall-user. --demo and --snapshots
// exclude each other. A mirelhelper: link (see isLinkArgument) may
// stand anywhere, as a desktop entry hands it on. --help and --version win over the rest;
// --install-user and --uninstall-user take no other option. An unknown option, another
// argument, a missing or empty value, or two actions make `error`.
CommandLine parseCommandLine(std::span<const std::string_view> args);

// The text of --help, ending in a line end.
std::string usageText();

}  // namespace mirel
