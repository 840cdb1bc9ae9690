#include "app/command_line.h"

#include "api/http.h"
#include "app/startup.h"
#include "build_config.h"

namespace mirel {

CommandLine parseCommandLine(std::span<const std::string_view> args) {
  CommandLine cl;
  bool help = false;
  bool version = false;
  std::optional<CommandAction> install;
  std::string_view serveOption;  // the first option that only serving takes
  auto fail = [&cl](std::string text) {
    cl.error = std::move(text);
    return cl;
  };
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (arg == "--help" || arg == "-h") {
      help = true;
    } else if (arg == "--version") {
      version = true;
    } else if (arg == "--log-requests") {
      cl.logRequests = true;
      if (serveOption.empty()) serveOption = arg;
    } else if (arg == "--no-tray") {
      cl.noTray = true;
      if (serveOption.empty()) serveOption = arg;
    } else if (arg == "--start") {
      cl.start = true;
      if (serveOption.empty()) serveOption = arg;
    } else if (arg == "--demo") {
      cl.demo = true;
      if (serveOption.empty()) serveOption = arg;
    } else if (arg == "--snapshots" || arg.starts_with("--snapshots=")) {
      std::string_view value;
      if (arg == "--snapshots") {
        if (i + 1 == args.size()) return fail("option --snapshots needs a folder");
        value = args[++i];
      } else {
        value = arg.substr(std::string_view("--snapshots=").size());
      }
      if (value.empty()) return fail("option --snapshots needs a folder, not an empty text");
      cl.snapshots = std::string(value);
      if (serveOption.empty()) serveOption = "--snapshots";
    } else if (arg == "--install-user" || arg == "--uninstall-user") {
      const CommandAction a = arg == "--install-user" ? CommandAction::InstallUser : CommandAction::UninstallUser;
      if (install && *install != a) return fail("options --install-user and --uninstall-user exclude each other");
      install = a;
    } else if (isLinkArgument(arg)) {
      cl.launchedByLink = true;
      if (serveOption.empty()) serveOption = "a mirelhelper: link";
    } else if (arg.starts_with('-')) {
      return fail("unknown option '" + std::string(arg) + "'");
    } else {
      return fail("unexpected argument '" + std::string(arg) + "'");
    }
  }
  if (cl.demo && cl.snapshots && !help && !version) return fail("options --demo and --snapshots exclude each other");
  if (help) {
    cl.action = CommandAction::Help;
  } else if (version) {
    cl.action = CommandAction::Version;
  } else if (install) {
    if (!serveOption.empty()) {
      return fail(std::string(*install == CommandAction::InstallUser ? "--install-user" : "--uninstall-user") +
                  " takes no other option (" + std::string(serveOption) + ")");
    }
    cl.action = *install;
  }
  return cl;
}

std::string usageText() {
  const std::string port = std::to_string(kPort);
  return "Usage: mirel-helper [OPTION]...\n"
         "Hands the game's snapshot files to the " + std::string(build::kSiteHost) +
         " roster page: an HTTP API on\n"
         "http://127.0.0.1:" + port + " for the site's pages, until Ctrl+C, SIGINT or SIGTERM.\n"
         "\n"
         "  --snapshots DIR    read the snapshot files from DIR (wins over MIREL_SNAPSHOTS;\n"
         "                     without either, the game's folder is looked for in the Wine\n"
         "                     prefix and in Steam's Proton prefixes)\n"
         "  --log-requests     write a line per request to stderr: time, method, path, Origin,\n"
         "                     Host, status, why it was refused, duration\n"
         "  --demo             serve the sample snapshots with a game to launch: it runs for\n"
         "                     60 s and saves as it ends, for building a page against every state\n"
         "  --no-tray          show no icon in the desktop's status area (without a desktop\n"
         "                     that shows status notifier items there is none anyway)\n"
         "  --start            start through the systemd user unit of --install-user when it\n"
         "                     is installed for this program, else as without it (the\n"
         "                     application menu's \"Mirel Helper\" runs this)\n"
         "  --install-user     start at login (systemd user unit), open mirelhelper: links and\n"
         "                     show in the application menu, for this user, without root\n"
         "  --uninstall-user   remove what --install-user wrote\n"
         "  -h, --help         show this help and end\n"
         "  --version          show the version and end\n"
         "\n"
         "Exit status: 0 when ended by a signal, by the icon's Quit, or after --help, --version or a successful\n"
         "--install-user/--uninstall-user; 1 when the port cannot be claimed or installing\n"
         "fails; 2 for a wrong command line.\n";
}

}  // namespace mirel
