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
void scanPrefix(const DirectoryView& view, const SnapshotCandidate& where, std::vector<SnapshotCandidate>& out) {
  const std::string users = join(where.prefix, "drive_c/users");
  std::optional<std::vector<std::string>> names = view.list(users);
  if (!names) return;
  std::sort(names->begin(), names->end());
  for (const std::string& user : *names) {
    SnapshotCandidate c = where;
    c.folder = join(join(users, user), kSnapshotParts);
    if (view.isFolder(c.folder)) out.push_back(std::move(c));
  }
}

// Whether another user could change what lies in `folder`: the first folder from `top` down to
// `folder` (which lies inside `top`) that belongs to someone else, or that others may write to,
// and why. Writing by the folder's group is allowed when the group is the user's own and no one
// else's (with the umask 002 of user private groups, every folder of the user is group-writable).
std::optional<PassedOver> distrusted(const DirectoryView& view, const SnapshotCandidate& c,
                                     const DiscoveryInputs& in) {
  // Every path here comes from the same lexical join, so `folder` begins with `top`.
  const std::string& top = c.trustedFrom;
  std::string path = !top.empty() && c.folder.starts_with(top) ? top : c.folder;
  std::string_view rest = std::string_view(c.folder).substr(path.size());
  for (;;) {
    const std::optional<DirectoryView::Owner> o = view.owner(path);
    std::string why;
    if (!o) {
      why = "cannot be examined";
    } else if (o->uid != in.uid) {
      why = "belongs to another user (uid " + std::to_string(o->uid) + ")";
    } else if (o->mode & 0002) {
      why = "may be written by every user";
    } else if ((o->mode & 0020) && o->gid != in.gid) {
      why = "may be written by the users of its group (gid " + std::to_string(o->gid) + ")";
    } else if ((o->mode & 0020) && !in.groupIsUsersAlone) {
      why = "may be written by the other users of its group (gid " + std::to_string(o->gid) + ")";
    }
    if (!why.empty()) return PassedOver{c, path, std::move(why)};
    while (rest.starts_with('/')) rest.remove_prefix(1);
    if (rest.empty()) return std::nullopt;
    const size_t slash = std::min(rest.find('/'), rest.size());
    path = join(path, rest.substr(0, slash));
    rest.remove_prefix(slash);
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

std::optional<PassedOver> recheckCandidate(const DirectoryView& view, const SnapshotCandidate& candidate,
                                           const DiscoveryInputs& inputs) {
  return distrusted(view, candidate, inputs);
}

Discovery discoverSnapshots(const DirectoryView& view, const DiscoveryInputs& in, FileTime now) {
  Discovery d;
  // Normalised, as every path joined from it is.
  const std::string winePrefix = in.winePrefix.empty() ? join(in.home, ".wine") : join(in.winePrefix, "");
  d.fallback = join(join(join(winePrefix, "drive_c/users"), in.user.empty() ? "steamuser" : in.user),
                    kSnapshotParts);

  std::vector<SnapshotCandidate> candidates;
  scanPrefix(view, SnapshotCandidate{.prefix = winePrefix, .trustedFrom = winePrefix}, candidates);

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
      for (const std::string& name : *apps) {
        // The app id is the real folder's name: whoever may write compatdata could otherwise
        // make "1" a link to the player's prefix, and have the game started as app 1.
        const std::optional<std::string> appFolder = view.resolve(join(compatdata, name));
        if (!appFolder) continue;
        const std::string app = appFolder->substr(appFolder->rfind('/') + 1);
        scanPrefix(view,
                   SnapshotCandidate{.prefix = join(*appFolder, "pfx"), .steamApp = app, .library = *resolved,
                                     .trustedFrom = *appFolder},
                   candidates);
      }
    }
  }

  // The same folder may be reached twice (a link to a prefix, a library listed under two
  // names): the first finding counts.
  std::set<std::string> foldersSeen;
  for (size_t k = 0; k < candidates.size(); ++k) {
    SnapshotCandidate& c = candidates[k];
    const std::string key = view.resolve(c.folder).value_or(c.folder);
    if (!foldersSeen.insert(key).second) continue;
    for (std::string_view name : rosterFiles) {
      const std::optional<FileTime> t = view.modified(join(c.folder, name));
      if (t && (!c.newestRoster || *t > *c.newestRoster)) c.newestRoster = t;
    }
    c.rosterInFuture = c.newestRoster && *c.newestRoster > now;
    if (std::optional<PassedOver> p = distrusted(view, c, in)) {
      d.passedOver.push_back(std::move(*p));
    } else {
      d.found.push_back(std::move(c));
    }
  }
  // A time in the future is what a forged or a mistaken file shows; it must not outrank the
  // game's real saves.
  auto rank = [](const SnapshotCandidate& c) {
    return c.rosterInFuture ? std::optional<FileTime>() : c.newestRoster;
  };
  for (size_t k = 1; k < d.found.size(); ++k) {
    const std::optional<FileTime> best = rank(d.found[d.chosen]);
    const std::optional<FileTime> t = rank(d.found[k]);
    if (t && (!best || *t > *best)) d.chosen = k;
  }
  return d;
}

}  // namespace mirel
