#include "snapshots/discovery.h"

#include <algorithm>
#include <set>

#include "snapshots/snapshots.h"

namespace mirel {
namespace {

constexpr std::string_view kSnapshotParts = "AppData/LocalLow/Hit_Zone/Invokers/aggregate_snapshots";

std::string join(std::string_view base, std::string_view rest) {
  return joinPathPosix(base, rest);
}

// The snapshot folders of one Windows prefix: one per user folder under drive_c/users.
void scanPrefix(const DirectoryView& view, const std::string& prefix, const std::string& place,
                std::vector<SnapshotCandidate>& out) {
  const std::string users = join(prefix, "drive_c/users");
  std::optional<std::vector<std::string>> names = view.list(users);
  if (!names) return;
  std::sort(names->begin(), names->end());
  for (const std::string& user : *names) {
    const std::string folder = join(join(users, user), kSnapshotParts);
    if (view.isFolder(folder)) out.push_back({folder, place, std::nullopt});
  }
}

// The Steam installations that may exist, in the order they are searched.
std::vector<std::string> steamRoots(const std::string& home) {
  return {
      join(home, ".local/share/Steam"),
      join(home, ".steam/steam"),
      join(home, ".steam/root"),
      join(home, ".var/app/com.valvesoftware.Steam/.local/share/Steam"),
      join(home, ".var/app/com.valvesoftware.Steam/data/Steam"),
  };
}

bool isDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::vector<std::string> parseLibraryFolders(std::string_view vdf) {
  // The format: quoted strings (with \\ \" \n \t escapes), and braces that open and close
  // sections; a key is followed by either a string value or a section. Comments start with //.
  struct Token {
    enum Kind { Text, Open, Close } kind;
    std::string text;
  };
  std::vector<Token> tokens;
  size_t i = 0;
  while (i < vdf.size()) {
    const char c = vdf[i];
    if (c == '{' || c == '}') {
      tokens.push_back({c == '{' ? Token::Open : Token::Close, {}});
      ++i;
    } else if (c == '"') {
      std::string text;
      ++i;
      while (i < vdf.size() && vdf[i] != '"') {
        if (vdf[i] == '\\' && i + 1 < vdf.size()) {
          const char e = vdf[++i];
          text += e == 'n' ? '\n' : e == 't' ? '\t' : e;
        } else {
          text += vdf[i];
        }
        ++i;
      }
      ++i;  // the closing quote (or the end of a cut-short file)
      tokens.push_back({Token::Text, std::move(text)});
    } else if (c == '/' && i + 1 < vdf.size() && vdf[i + 1] == '/') {
      while (i < vdf.size() && vdf[i] != '\n') ++i;
    } else {
      ++i;
    }
  }

  std::vector<std::string> paths;
  // Keys of the open sections, outermost first.
  std::vector<std::string> sections;
  for (size_t k = 0; k < tokens.size(); ++k) {
    const Token& t = tokens[k];
    if (t.kind == Token::Close) {
      if (!sections.empty()) sections.pop_back();
      continue;
    }
    if (t.kind == Token::Open) {
      sections.emplace_back();  // a section without a key
      continue;
    }
    const bool hasNext = k + 1 < tokens.size();
    if (hasNext && tokens[k + 1].kind == Token::Open) {
      sections.push_back(t.text);
      ++k;
      continue;
    }
    if (!hasNext || tokens[k + 1].kind != Token::Text) continue;
    const std::string& value = tokens[k + 1].text;
    ++k;
    // "libraryfolders" { "0" { "path" "/x" ... } } and the older "LibraryFolders" { "1" "/x" }.
    if (sections.size() == 2 && isDigits(sections[1]) && t.text == "path") paths.push_back(value);
    if (sections.size() == 1 && isDigits(t.text) && value.starts_with('/')) paths.push_back(value);
  }
  return paths;
}

Discovery discoverSnapshots(const DirectoryView& view, const DiscoveryInputs& in) {
  Discovery d;
  const std::string winePrefix = in.winePrefix.empty() ? join(in.home, ".wine") : in.winePrefix;
  d.fallback = join(join(join(winePrefix, "drive_c/users"), in.user.empty() ? "steamuser" : in.user),
                    kSnapshotParts);

  std::vector<SnapshotCandidate> candidates;
  scanPrefix(view, winePrefix, "Wine prefix " + winePrefix, candidates);

  std::set<std::string> librariesSeen;
  for (const std::string& root : steamRoots(in.home)) {
    const std::optional<std::string> resolvedRoot = view.resolve(root);
    if (!resolvedRoot || !view.isFolder(*resolvedRoot)) continue;
    std::vector<std::string> libraries = {*resolvedRoot};
    for (const char* list : {"steamapps/libraryfolders.vdf", "config/libraryfolders.vdf"}) {
      if (const std::optional<std::string> vdf = view.readText(join(*resolvedRoot, list))) {
        for (std::string& path : parseLibraryFolders(*vdf)) libraries.push_back(std::move(path));
      }
    }
    for (const std::string& library : libraries) {
      const std::optional<std::string> resolved = view.resolve(library);
      if (!resolved || !librariesSeen.insert(*resolved).second) continue;
      const std::string compatdata = join(*resolved, "steamapps/compatdata");
      std::optional<std::vector<std::string>> apps = view.list(compatdata);
      if (!apps) continue;
      std::sort(apps->begin(), apps->end());
      for (const std::string& app : *apps) {
        scanPrefix(view, join(join(compatdata, app), "pfx"),
                   "Proton prefix of Steam app " + app + " in " + *resolved, candidates);
      }
    }
  }

  // The same folder may be reached twice (a link to a prefix, a library listed under two
  // names): the first finding counts.
  std::set<std::string> foldersSeen;
  for (SnapshotCandidate& c : candidates) {
    const std::string key = view.resolve(c.folder).value_or(c.folder);
    if (!foldersSeen.insert(key).second) continue;
    for (std::string_view name : rosterFiles) {
      const std::optional<FileTime> t = view.modified(join(c.folder, name));
      if (t && (!c.newestRoster || *t > *c.newestRoster)) c.newestRoster = t;
    }
    d.found.push_back(std::move(c));
  }
  for (size_t k = 1; k < d.found.size(); ++k) {
    const std::optional<FileTime>& best = d.found[d.chosen].newestRoster;
    const std::optional<FileTime>& t = d.found[k].newestRoster;
    if (t && (!best || *t > *best)) d.chosen = k;
  }
  return d;
}

}  // namespace mirel
