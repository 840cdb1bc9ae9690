#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <vector>

#include "app/user_install.h"
#include "assets/tray_icon.h"
#include "build_config.h"
#include "snapshots/snapshots.h"
#include "tray/ico.h"
#include "winplat/platform.h"
#include "winplat/posix.h"


namespace mirel {
namespace {

constexpr std::string_view kIconName = "mirel-helper";
// The hicolor theme's sizes that the tray icon holds (it has 20 px too, which the theme lacks).
constexpr int kIconSizes[] = {16, 24, 32, 48, 64, 256};


std::string join(std::string_view a, std::string_view b) { return joinPathPosix(a, b); }

std::string parentOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos || slash == 0) return "/";
  return path.substr(0, slash);
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

std::optional<std::string> readText(const std::string& path) {
  std::string text;
  if (!readWholeFile(path, text)) return std::nullopt;
  return text;
}

// Creates `folder` and the missing folders above it; `created` gets each one made, outermost
// first.
Status makeFolders(const std::string& folder, std::vector<std::string>& created) {
  if (folder == "/" || exists(folder)) return ok();
  if (Status s = makeFolders(parentOf(folder), created); !s) return s;
  if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) return std::unexpected(errnoError("cannot create " + folder, errno));
  created.push_back(folder);
  return ok();
}

// Writes the file whole or not at all: a temporary file beside it, then a rename (which replaces
// a link at `path` itself, never what it points to). The temporary file is always a new one:
// whatever lies at its name (left by a run that was cut short, or a link planted to make us
// write elsewhere) is removed first, and the open refuses anything that is still there.
Status writeFileAtomically(const std::string& path, std::string_view bytes) {
  const std::string temp = path + ".mirel-new";
  constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  posix::UniqueFd fd(::open(temp.c_str(), kFlags, 0644));
  if (!fd && errno == EEXIST && ::unlink(temp.c_str()) == 0) fd.reset(::open(temp.c_str(), kFlags, 0644));
  if (!fd) return std::unexpected(errnoError("cannot write " + temp, errno));
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const Status failed = std::unexpected(errnoError("cannot write " + temp, errno));
      fd.reset();
      ::unlink(temp.c_str());
      return failed;
    }
    done += static_cast<size_t>(n);
  }
  // Closed here rather than by the owner: a write error may show only in close's result.
  if (::close(fd.release()) != 0 || ::rename(temp.c_str(), path.c_str()) != 0) {
    const Status failed = std::unexpected(errnoError("cannot write " + path, errno));
    ::unlink(temp.c_str());
    return failed;
  }
  return ok();
}

// Runs a desktop tool with a fixed argument list (no shell), its output discarded, and waits
// for it: its exit status.
Result<int> runTool(std::vector<std::string> argv) { return runProgram({.argv = std::move(argv), .quiet = true}); }

// "" when the tool ran and ended with status 0; otherwise what went wrong, for the user.
std::string toolTrouble(std::string_view tool, const Result<int>& run) {
  if (!run) return std::string(tool) + " could not run: " + run.error().text;
  if (*run != 0) return std::string(tool) + " failed with status " + std::to_string(*run);
  return {};
}

// Where everything goes.
struct Layout {
  std::string unit, applications, desktopEntry, menuEntry, mimeappsList, mimeinfoCache, record;
  std::vector<std::pair<int, std::string>> icons;  // size, path

  explicit Layout(const UserFolders& f) {
    unit = join(join(f.configHome, "systemd/user"), kUnitName);
    applications = join(f.dataHome, "applications");
    desktopEntry = join(applications, kDesktopEntryName);
    menuEntry = join(applications, kMenuEntryName);
    mimeappsList = join(f.configHome, "mimeapps.list");
    mimeinfoCache = join(applications, "mimeinfo.cache");
    record = join(f.dataHome, "mirel-helper");
    for (int size : kIconSizes) {
      const std::string dir = std::to_string(size) + "x" + std::to_string(size) + "/apps";
      icons.emplace_back(size, join(join(join(f.dataHome, "icons/hicolor"), dir), std::string(kIconName) + ".png"));
    }
  }
  std::string recordFile() const { return join(record, "installed"); }
  std::string mimeappsBefore() const { return join(record, "mimeapps.list.before"); }
  std::string mimeappsAfter() const { return join(record, "mimeapps.list.after"); }
};

// What an installation made, kept in <data>/mirel-helper/installed, one "kind<TAB>path" a line:
// "folder" (created by installing). Lines of other kinds are skipped.
struct Record {
  std::vector<std::string> folders;
};

Record readRecord(const Layout& l) {
  Record r;
  const std::string text = readText(l.recordFile()).value_or(std::string());
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = std::min(text.find('\n', start), text.size());
    const std::string_view line(text.data() + start, end - start);
    const size_t tab = line.find('\t');
    if (tab != std::string_view::npos) {
      const std::string path(line.substr(tab + 1));
      if (line.substr(0, tab) == "folder") r.folders.push_back(path);
    }
    start = end + 1;
  }
  return r;
}

// The tray icon's PNG image of each theme size.
std::map<int, std::span<const unsigned char>> iconImages() {
  std::map<int, std::span<const unsigned char>> images;
  const Result<std::vector<tray::IcoImage>> ico = tray::readIco(trayIcon());
  if (!ico) return images;
  for (const tray::IcoImage& image : *ico) {
    if (image.width == image.height && image.data.size() >= 8 && image.data[0] == 0x89 &&
        image.data[1] == 'P') {
      images[image.width] = image.data;
    }
  }
  return images;
}

// Removes our association from a mimeapps.list text: the scheme's lines lose
// mirel-helper.desktop, and a line left without any application goes.
std::string withoutAssociation(const std::string& text) {
  const std::string key = std::string(kSchemeMimeType) + "=";
  std::string out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    const bool hasEnd = end != std::string::npos;
    if (!hasEnd) end = text.size();
    std::string line = text.substr(start, end - start);
    start = end + 1;
    if (line.starts_with(key)) {
      std::string kept;
      std::string_view values = std::string_view(line).substr(key.size());
      while (!values.empty()) {
        const size_t semi = values.find(';');
        const std::string_view value = values.substr(0, semi);
        if (!value.empty() && value != kDesktopEntryName) kept.append(value).append(";");
        if (semi == std::string_view::npos) break;
        values.remove_prefix(semi + 1);
      }
      if (kept.empty()) continue;
      line = key + kept;
    }
    out += line;
    if (hasEnd) out += '\n';
  }
  return out;
}

void say(std::FILE* out, const std::string& text) { std::fputs(text.c_str(), out); }

}  // namespace

Result<UserFolders> userFoldersFromEnvironment() {
  const std::string home = environment("HOME").value_or(std::string());
  auto base = [&home](std::string_view variable, std::string_view fallback) -> std::string {
    // Relative values are not valid for these variables and are ignored.
    const std::string value = environment(variable).value_or(std::string());
    if (value.starts_with('/')) return joinPathPosix(value, "");
    return home.starts_with('/') ? join(home, fallback) : std::string();
  };
  UserFolders f{base("XDG_CONFIG_HOME", ".config"), base("XDG_DATA_HOME", ".local/share")};
  if (f.configHome.empty() || f.dataHome.empty()) {
    return fail(posixCode(ENOENT),
                "HOME is not set to an absolute path, and XDG_CONFIG_HOME or XDG_DATA_HOME is not either");
  }
  return f;
}

Result<std::string> systemdUnitText(std::string_view binary) {
  // In a unit file a quoted word takes C-style escapes and "%" starts a specifier; "$" is taken
  // literally in the program path. systemd refuses program paths with quotes or backslashes.
  std::string quoted = "\"";
  for (char c : binary) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\'' || c == '\\' || u < 0x20 || u == 0x7f) {
      return fail(posixCode(EINVAL),
                  "systemd cannot start a program whose path holds quotes, backslashes or control characters: " +
                      std::string(binary));
    }
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  return "[Unit]\n"
         "Description=Mirel Helper: hands the game's snapshot files to the " + std::string(build::kSiteHost) +
         " page\n"
         "\n"
         "[Service]\n"
         "ExecStart=" + quoted + "\n"
         // A crash restarts it; a refused start (the port held by another copy) does not.
         "Restart=on-abnormal\n"
         "\n"
         "[Install]\n"
         "WantedBy=default.target\n";
}

namespace {

// An entry's Exec value: the program, then `arguments` (field codes and plain words). A path
// without the format's reserved characters is written bare: the generic xdg-open (outside a
// known desktop) takes the first blank-separated word of Exec as the program, quotes and all,
// and runs nothing when it is quoted. A path that holds them is one quoted argument, in which
// " ` $ \ take a backslash; then the value's own escapes double every backslash. "%" starts a
// field code and is doubled either way.
Result<std::string> execValue(std::string_view binary, std::string_view arguments) {
  constexpr std::string_view kReserved = " \t\"'\\><~|&;$*?#`()";
  const bool quote = binary.find_first_of(kReserved) != std::string_view::npos;
  std::string exec = quote ? "\"" : "";
  for (char c : binary) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) {
      return fail(posixCode(EINVAL),
                  "a desktop entry cannot name a program whose path holds control characters: " + std::string(binary));
    }
    if (c == '"' || c == '`' || c == '$') {
      exec += "\\\\";
      exec += c;
    } else if (c == '\\') {
      exec += "\\\\\\\\";
    } else if (c == '%') {
      exec += "%%";
    } else {
      exec += c;
    }
  }
  exec += quote ? "\" " : " ";
  exec += arguments;
  return exec;
}

}  // namespace

namespace {

// What both desktop entries say, up to their Exec line (which runs `binary` with `argument`).
Result<std::string> entryHead(std::string_view binary, std::string_view argument) {
  const Result<std::string> exec = execValue(binary, argument);
  if (!exec) return std::unexpected(exec.error());
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Mirel Helper\n"
         "Comment=Hands the game's snapshot files to the " + std::string(build::kSiteHost) + " page\n"
         "Exec=" + *exec + "\n"
         "Icon=" + std::string(kIconName) + "\n"
         "Terminal=false\n";
}

}  // namespace

Result<std::string> desktopEntryText(std::string_view binary) {
  Result<std::string> head = entryHead(binary, "%u");
  if (!head) return head;
  return *head + "NoDisplay=true\n" + "MimeType=" + std::string(kSchemeMimeType) + ";\n";
}

Result<std::string> menuEntryText(std::string_view binary) {
  Result<std::string> head = entryHead(binary, "--start");
  if (!head) return head;
  return *head + "Categories=Game;\n";
}

bool startUserUnit(const UserFolders& folders, std::string_view binary) {
  const Layout l(folders);
  const Result<std::string> unit = systemdUnitText(binary);
  if (!unit || readText(l.unit) != *unit || !onPath("systemctl")) return false;
  return runTool({"systemctl", "--user", "start", std::string(kUnitName)}) == 0;
}

Status installUser(std::string_view binary, const UserFolders& folders, std::FILE* out) {
  const Result<std::string> unit = systemdUnitText(binary);
  if (!unit) return std::unexpected(unit.error());
  const Result<std::string> entry = desktopEntryText(binary);
  if (!entry) return std::unexpected(entry.error());
  const Result<std::string> menuEntry = menuEntryText(binary);
  if (!menuEntry) return std::unexpected(menuEntry.error());
  const Layout l(folders);
  for (const std::string* p : {&folders.configHome, &folders.dataHome}) {
    if (p->find_first_of("\n\t") != std::string::npos) {
      return fail(posixCode(EINVAL), "cannot install under a folder whose name holds a line end or a tab: " + *p);
    }
  }
  const std::map<int, std::span<const unsigned char>> images = iconImages();

  // An earlier installation's record is kept: the folders it created are still ours.
  Record record = readRecord(l);
  std::vector<std::string> created;
  auto place = [&](const std::string& path, std::string_view bytes) -> Status {
    if (Status s = makeFolders(parentOf(path), created); !s) return s;
    return writeFileAtomically(path, bytes);
  };
  if (Status s = makeFolders(l.record, created); !s) return s;
  if (Status s = place(l.unit, *unit); !s) return s;
  if (Status s = place(l.desktopEntry, *entry); !s) return s;
  if (Status s = place(l.menuEntry, *menuEntry); !s) return s;
  for (const auto& [size, path] : l.icons) {
    const auto image = images.find(size);
    if (image == images.end()) continue;
    const std::string_view bytes(reinterpret_cast<const char*>(image->second.data()), image->second.size());
    if (Status s = place(path, bytes); !s) return s;
  }
  // The desktop's tools, when present: the database of which entry opens which type (which
  // uninstalling makes afresh), and the default handler of the link scheme (what xdg-mime
  // changes is remembered, so that uninstalling can put it back). What went wrong with each, for
  // the lines below; "" where it did its part.
  std::string cacheTrouble = "update-desktop-database was not found";
  std::string linkTrouble = "xdg-mime was not found";
  if (onPath("update-desktop-database")) {
    const Result<int> run = runTool({"update-desktop-database", "-q", l.applications});
    cacheTrouble = toolTrouble("update-desktop-database", run);
  }
  if (onPath("xdg-mime")) {
    const std::optional<std::string> before = readText(l.mimeappsList);
    const Result<int> run = runTool({"xdg-mime", "default", std::string(kDesktopEntryName), std::string(kSchemeMimeType)});
    const std::optional<std::string> after = readText(l.mimeappsList);
    const std::string association = std::string(kSchemeMimeType) + "=" + std::string(kDesktopEntryName);
    if (const std::string note = toolTrouble("xdg-mime", run); !note.empty()) {
      linkTrouble = note;
    } else if (!after || after->find(association) == std::string::npos) {
      linkTrouble = "xdg-mime did not write the association into " + l.mimeappsList;
    } else {
      linkTrouble.clear();
    }
    // Only a first installation's "before" is the state to go back to.
    if (after && after != before && !exists(l.mimeappsAfter())) {
      if (before) {
        if (Status s = writeFileAtomically(l.mimeappsBefore(), *before); !s) return s;
      }
      if (Status s = writeFileAtomically(l.mimeappsAfter(), *after); !s) return s;
    }
  }

  for (const std::string& f : created) record.folders.push_back(f);
  std::string text;
  for (const std::string& f : record.folders) text += "folder\t" + f + "\n";
  if (Status s = writeFileAtomically(l.recordFile(), text); !s) return s;

  say(out, "Installed for this user:\n  " + l.unit + "\n  " + l.menuEntry +
               "  (\"Mirel Helper\" in the application menu)\n  " + l.desktopEntry +
               (linkTrouble.empty() ? "  (opens mirelhelper: links)" : "") + "\n  " +
               join(folders.dataHome, "icons/hicolor") + "/*/apps/" + std::string(kIconName) + ".png\n");
  if (!linkTrouble.empty()) {
    say(out, "mirelhelper: links are NOT registered (" + linkTrouble +
                 "), so the site's start link cannot start Mirel Helper.\n"
                 "Install xdg-utils and desktop-file-utils (Debian, Ubuntu: sudo apt install xdg-utils "
                 "desktop-file-utils),\nthen run --install-user again.\n");
  } else if (!cacheTrouble.empty()) {
    say(out, "(" + cacheTrouble + ": desktops that read only its cache may not find the link handler;\n"
                 " install desktop-file-utils and run --install-user again)\n");
  }

  // Without a running user manager (no session, as in a plain ssh login) this fails, and then
  // nothing needs reloading: the manager reads the new unit when it starts.
  if (onPath("systemctl")) (void)runTool({"systemctl", "--user", "daemon-reload"});
  say(out, "It runs " + std::string(binary) +
               " from where it is now: after moving it, run --install-user again.\n"
               "To start it now and at every login:\n"
               "  systemctl --user enable --now " + std::string(kUnitName) + "\n");
  return ok();
}

Status uninstallUser(const UserFolders& folders, std::FILE* out) {
  const Layout l(folders);
  const Record record = readRecord(l);
  std::vector<std::string> removed;
  Status result = ok();  // the first failure, once there is one
  auto remove = [&](const std::string& path) {
    if (::unlink(path.c_str()) == 0) {
      removed.push_back(path);
    } else if (errno != ENOENT && result) {
      result = std::unexpected(errnoError("cannot remove " + path, errno));
    }
  };

  // An enabled unit has links to it in *.wants folders; disabling removes them (and stops it),
  // or, without a user session to ask, they go here, since they would point nowhere.
  const std::string unitDir = parentOf(l.unit);
  std::vector<std::string> wants;
  for (const std::string& name : listDirectory(unitDir).value_or(std::vector<std::string>())) {
    if (!name.ends_with(".wants")) continue;
    const std::string link = join(join(unitDir, name), kUnitName);
    struct stat st {};
    if (::lstat(link.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) wants.push_back(link);
  }
  if (!wants.empty()) {
    // What it leaves (no user manager to ask) is removed by hand just below, so its failure
    // changes nothing; a helper still running then ends at the next login.
    if (onPath("systemctl")) (void)runTool({"systemctl", "--user", "disable", "--now", std::string(kUnitName)});
    for (const std::string& link : wants) remove(link);
  }

  remove(l.unit);
  remove(l.desktopEntry);
  remove(l.menuEntry);
  for (const auto& icon : l.icons) remove(icon.second);

  // The link association: back to what it was when nothing has changed it since; otherwise
  // only our entry goes.
  if (const std::optional<std::string> now = readText(l.mimeappsList)) {
    const std::optional<std::string> after = readText(l.mimeappsAfter());
    const std::optional<std::string> before = readText(l.mimeappsBefore());
    if (after && *now == *after) {
      if (before) {
        if (Status s = writeFileAtomically(l.mimeappsList, *before); !s && result) result = s;
      } else {
        remove(l.mimeappsList);
      }
    } else if (const std::string edited = withoutAssociation(*now); edited != *now) {
      if (Status s = writeFileAtomically(l.mimeappsList, edited); !s && result) result = s;
    }
  }
  // The tool's cache of which entry opens which type: made afresh without our entry. It is
  // shared with every other application, which may have come into it since installing made
  // it, so it is never removed.
  if (onPath("update-desktop-database") && exists(l.mimeinfoCache)) {
    // A cache that stays stale names an entry that is gone, which desktops skip; uninstalling
    // goes on.
    (void)runTool({"update-desktop-database", "-q", l.applications});
  }

  remove(l.recordFile());
  remove(l.mimeappsBefore());
  remove(l.mimeappsAfter());
  // The folders that installing created, innermost first, where nothing else has come in.
  std::vector<std::string> ours = record.folders;
  std::sort(ours.begin(), ours.end(), [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  for (const std::string& folder : ours) {
    if (::rmdir(folder.c_str()) == 0) removed.push_back(folder + "/");
  }

  if (removed.empty()) {
    say(out, "Nothing of Mirel Helper was installed for this user.\n");
  } else {
    say(out, "Removed:\n");
    for (const std::string& p : removed) say(out, "  " + p + "\n");
  }
  return result;
}

}  // namespace mirel
