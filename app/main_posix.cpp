// The headless helper for Linux: the API without a tray, for the site's web developers and for
// players whose game runs under Wine or Proton. It serves until SIGINT or SIGTERM.
#include <errno.h>
#include <signal.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/gate.h"
#include "api/request_log.h"
#include "api/status_feed.h"
#include "app/command_line.h"
#include "app/demo_posix.h"
#include "app/login_start.h"
#include "app/startup.h"
#include "app/user_install.h"
#include "build_config.h"
#include "snapshots/discovery.h"
#include "snapshots/snapshots.h"
#include "tray/tray_app.h"
#include "winplat/diagnostics.h"
#include "winplat/port_holder.h"
#include "winplat/posix.h"

namespace {

// Waits on the main thread until SIGINT or SIGTERM arrives. Both are blocked in every thread
// (the mask is set before any thread starts and threads inherit it), so no handler runs on a
// server thread and the signal is taken here.
void waitForStopSignal(const sigset_t& stopSignals) {
  int received = 0;
  while (sigwait(&stopSignals, &received) != 0) {
  }
}

void writeError(const std::string& text) {
  const std::string line = "mirel-helper: " + text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

using mirel::quotedText;

// Where a snapshot folder was found, for people.
std::string placeOf(const mirel::SnapshotCandidate& c) {
  if (c.steamApp.empty()) return "the Wine prefix " + quotedText(c.prefix);
  return "the Proton prefix of Steam app " + quotedText(c.steamApp) + " in " + quotedText(c.library);
}

constexpr std::string_view kIndent = "            ";

// Where the snapshot folder in use comes from, in a few lines for the banner.
std::string snapshotOrigin(bool fromOption) {
  if (fromOption) return "set by --snapshots";
  if (!mirel::environment("MIREL_SNAPSHOTS").value_or(std::string()).empty()) return "set by MIREL_SNAPSHOTS";
  const mirel::Discovery d = mirel::currentDiscovery();
  std::string text;
  if (d.found.empty()) {
    text = "no game folder found in the Wine prefix or in Steam's Proton prefixes: using the\n" +
           std::string(kIndent) + "Wine prefix's own, for a game installed there later";
  } else {
    const mirel::SnapshotCandidate& chosen = d.found[d.chosen];
    text = "found in " + placeOf(chosen);
    if (chosen.rosterInFuture) text += "\n" + std::string(kIndent) + "(its roster is dated in the future)";
    if (d.found.size() > 1) {
      text += "\n" + std::string(kIndent) + "(the newest roster of " + std::to_string(d.found.size()) +
              " found; the others:";
      for (size_t i = 0; i < d.found.size(); ++i) {
        if (i == d.chosen) continue;
        text += "\n " + std::string(kIndent) + quotedText(d.found[i].folder);
        if (d.found[i].rosterInFuture) text += " (roster dated in the future)";
      }
      text += ")";
    }
  }
  // Another user could put files there: forged rosters, or links to this user's own files.
  for (const mirel::PassedOver& p : d.passedOver) {
    text += "\n" + std::string(kIndent) + "passed over " + quotedText(p.candidate.folder) + " in " +
            placeOf(p.candidate) + ":\n " + std::string(kIndent) + quotedText(p.culprit) + " " + p.why;
  }
  return text;
}

// The state of the folder, as the banner shows it after the path.
std::string_view folderState(const std::string& folder) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) return "(does not exist yet)";
  return S_ISDIR(st.st_mode) ? "(exists)" : "(not a folder)";
}

// The banner's tray line: whether an icon shows, and if not, why.
std::string trayLine(const mirel::CommandLine& cl, const std::optional<mirel::TrayStart>& tray) {
  if (!tray) return cl.demo ? "none in the demo" : "none, --no-tray";
  switch (*tray) {
    case mirel::TrayStart::Shown: return "shown by the status notifier host";
    case mirel::TrayStart::NoHost: return "none, no status notifier host (the icon appears when one starts)";
    case mirel::TrayStart::NoBus: break;
  }
  return "none, no session bus";
}

// The tray's start at login: the systemd user unit of --install-user, for this very program.
mirel::LoginStart loginStart() {
  const std::string binary = mirel::executablePath().value_or(std::string());
  return {
      .enabled = [binary] {
        const mirel::Result<mirel::UserFolders> folders = mirel::userFoldersFromEnvironment();
        return folders && !binary.empty() && mirel::startsAtLogin(*folders, binary);
      },
      .set = [binary](bool on) -> mirel::Status {
        const mirel::Result<mirel::UserFolders> folders = mirel::userFoldersFromEnvironment();
        if (!folders) return std::unexpected(folders.error());
        if (binary.empty()) return mirel::fail(mirel::posixCode(ENOENT), "cannot tell where this program lies");
        return mirel::setStartAtLogin(*folders, binary, on);
      },
  };
}

// What the demo is, in the banner's snapshot lines.
std::string demoOrigin(std::chrono::seconds gameTime) {
  return "the demo's copy of the sample snapshots, removed when the helper ends;\n" + std::string(kIndent) +
         "the launcher is installed: a launch runs the game for " + std::to_string(gameTime.count()) +
         " s, and it\n" + std::string(kIndent) + "saves as it ends (\"processing\", then \"ready\" 15 s later)";
}

void printBanner(const mirel::CommandLine& cl, const std::optional<mirel::TrayStart>& tray,
                 std::chrono::seconds demoGameTime) {
  const std::string port = std::to_string(mirel::kPort);
  const std::string folder = mirel::snapshotDir();
  std::string origins;
  for (const std::string& o : mirel::allowedOrigins) origins += (origins.empty() ? "" : " ") + o;
  const std::string text =
      std::string("Mirel Helper ") + mirel::build::kVersion + (cl.demo ? " (demo)" : "") + "\n" +
      "  serving   http://127.0.0.1:" + port + " (and http://localhost:" + port + ")\n" +
      "  snapshots " + quotedText(folder) + " " + std::string(folderState(folder)) + "\n" +
      std::string(kIndent) + (cl.demo ? demoOrigin(demoGameTime) : snapshotOrigin(cl.snapshots.has_value())) + "\n" +
      "  origins   " + origins + "\n" +
      "  requests  " + (cl.logRequests ? "logged below" : "not logged (--log-requests logs them)") + "\n" +
      "  tray      " + trayLine(cl, tray) + "\n" +
      "Ctrl+C ends it.\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

// A search made again that changes the folder in use is said on stderr, where the journal of a
// user service keeps it.
void tellFolderChanges() {
  mirel::setDiscoveryListener([](const mirel::Discovery& before, const mirel::Discovery& after) {
    std::string line = "snapshots now " + quotedText(after.folder());
    if (after.found.empty()) {
      line += ": no game folder found any more (was " + quotedText(before.folder()) + ")";
    } else {
      line += ", found in " + placeOf(after.found[after.chosen]);
      if (!before.found.empty()) line += " (was " + quotedText(before.folder()) + ")";
    }
    writeError(line);
    std::fflush(stderr);
  });
}

// A relative folder named at the start means the folder under the working folder of that
// moment, whatever the working folder is later; the status record shows a real path.
void makeAbsolute(std::string& folder) {
  if (folder.empty() || folder.starts_with('/')) return;
  const mirel::posix::UniqueMalloc<char> cwd(getcwd(nullptr, 0));
  if (cwd) folder = mirel::joinPathPosix(cwd.get(), folder);
}

int installAction(mirel::CommandAction action) {
  const mirel::Result<mirel::UserFolders> folders = mirel::userFoldersFromEnvironment();
  if (!folders) {
    writeError(folders.error().text);
    return 1;
  }
  const mirel::Status done = [&]() -> mirel::Status {
    if (action != mirel::CommandAction::InstallUser) return mirel::uninstallUser(*folders, stdout);
    const mirel::Result<std::string> binary = mirel::executablePath();
    if (!binary) return std::unexpected(mirel::withContext("cannot tell where this program lies", binary.error()));
    return mirel::installUser(*binary, *folders, stdout);
  }();
  if (!done) {
    writeError(done.error().text);
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string_view> args(argv + std::min(argc, 1), argv + argc);
  const mirel::CommandLine cl = mirel::parseCommandLine(args);
  if (!cl.error.empty()) {
    writeError(cl.error + " (see mirel-helper --help)");
    return 2;
  }
  switch (cl.action) {
    case mirel::CommandAction::Help:
      std::fputs(mirel::usageText().c_str(), stdout);
      return 0;
    case mirel::CommandAction::Version:
      std::printf("Mirel Helper %s\n", mirel::build::kVersion);
      return 0;
    case mirel::CommandAction::InstallUser:
    case mirel::CommandAction::UninstallUser:
      return installAction(cl.action);
    case mirel::CommandAction::Serve:
      break;
  }

  // The menu's entry: the user unit runs the helper where it is installed, so that its journal
  // and its restart after a crash apply; otherwise this copy serves.
  if (cl.start) {
    const mirel::Result<mirel::UserFolders> folders = mirel::userFoldersFromEnvironment();
    const mirel::Result<std::string> binary = mirel::executablePath();
    if (folders && binary && mirel::startUserUnit(*folders, *binary)) return 0;
  }

  // The demo serves a folder of its own, with its own game; the tray, whose menu would tell of
  // the real game, stays away.
  std::optional<std::string> demoFolder;
  const std::chrono::seconds demoGameTime = mirel::demoGameTime(mirel::environment(mirel::kDemoGameTimeVariable));
  if (cl.demo) {
    const mirel::Result<std::string> demo = mirel::startDemo(demoGameTime);
    if (!demo) {
      writeError("cannot start the demo: " + demo.error().text);
      return 1;
    }
    demoFolder = *demo;
  }
  // The option does what the variable does, so everything that reads the folder sees it.
  std::string folder =
      demoFolder.value_or(cl.snapshots.value_or(mirel::environment("MIREL_SNAPSHOTS").value_or(std::string())));
  if (!folder.empty()) {
    makeAbsolute(folder);
    setenv("MIREL_SNAPSHOTS", folder.c_str(), 1);
  } else {
    tellFolderChanges();
  }

  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  mirel::StartupSteps steps = mirel::defaultSteps([&] {
    std::optional<mirel::TrayStart> tray;
    if (!cl.noTray && !cl.demo) tray = mirel::startTray(loginStart());
    printBanner(cl, tray, demoGameTime);
    waitForStopSignal(stopSignals);
  });
  // A refused start says why on stderr, in one line, and ends with status 1 (a link start stays
  // silent and ends with 0: the running copy serves the page that opened the link).
  mirel::ErrorCode listenCode;
  std::optional<mirel::PortHolder> holder;
  bool refused = false;
  steps.listen = [&listenCode] {
    mirel::Result<mirel::Listener> listener = mirel::listen(mirel::kPort);
    if (!listener) listenCode = listener.error().code;
    return listener;
  };
  steps.findPortHolder = [&holder] {
    holder = mirel::portHolder(mirel::kPort);
    return holder;
  };
  steps.message = [&](std::string_view, std::string_view, unsigned) {
    refused = true;
    std::string ownName;
    if (const mirel::Result<std::string> own = mirel::executablePath()) ownName = own->substr(own->rfind('/') + 1);
    writeError(mirel::refusedStartLine(listenCode, holder, ownName));
  };
  if (cl.logRequests) {
    steps.serve = [](mirel::Listener listener) {
      // The log lives until the process ends. Its lines go straight to descriptor 2: a write
      // that blocks on a full pipe then holds no stdio lock that the exit's flush would wait for.
      auto* requestLog = new mirel::RequestLog([](std::string_view line) {
        while (!line.empty()) {
          const ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
          if (n < 0 && errno == EINTR) continue;
          if (n <= 0) return;
          line.remove_prefix(static_cast<size_t>(n));
        }
      });
      // As the default serve step: its end goes to the diagnostics.
      const mirel::Status served = mirel::serve(std::move(listener), mirel::loggingHandler(mirel::route, *requestLog),
                                                {}, {.statusFeed = &mirel::systemStatusFeed()});
      if (!served) mirel::reportFailure("the server stopped", served.error());
    };
  }

  const std::optional<std::string> link =
      cl.launchedByLink ? std::optional<std::string>("mirelhelper:") : std::nullopt;
  mirel::runHelper(link, steps);
  if (demoFolder) mirel::removeDemoFolder(*demoFolder);

  // The server threads may still be running: end here, without static destructors.
  std::fflush(nullptr);
  _exit(refused ? 1 : 0);
}
