// Finding the game's snapshot folder on Linux, where the game runs under Wine or under Steam's
// Proton: each Windows prefix has its own drive_c/users/<name>/AppData/LocalLow/... folder.
// discoverSnapshots() is a pure function over a read-only view of the file system, so that
// tests can hand it trees of their own; realDirectoryView() is the view of the disk.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "winplat/platform.h"

namespace mirel {

// What discovery may look at. Paths are absolute POSIX paths; every failure (absent, denied,
// not a folder) is an empty answer.
class DirectoryView {
 public:
  virtual ~DirectoryView() = default;
  // The names in a folder, without "." and "..", in any order; nullopt when it cannot be listed.
  virtual std::optional<std::vector<std::string>> list(const std::string& folder) const = 0;
  // Whether `path` is a folder, following links.
  virtual bool isFolder(const std::string& path) const = 0;
  // The last-write time of the entry, following links; nullopt when it cannot be examined.
  virtual std::optional<FileTime> modified(const std::string& path) const = 0;
  // The whole text of a small file; nullopt when it cannot be read.
  virtual std::optional<std::string> readText(const std::string& path) const = 0;
  // The path with every link resolved, or nullopt when it does not exist.
  virtual std::optional<std::string> resolve(const std::string& path) const = 0;
  // Who owns the entry and who may write to it, following links; nullopt when it cannot be
  // examined.
  struct Owner {
    uint32_t uid = 0;
    uint32_t gid = 0;
    uint32_t mode = 0;  // the permission bits (0777 and the set-id and sticky bits)
  };
  virtual std::optional<Owner> owner(const std::string& path) const = 0;
};

// The view of the real file system (stat, opendir, realpath). Stateless; lives for the program.
const DirectoryView& realDirectoryView();

// What discovery starts from: the home folder, $WINEPREFIX ("" when unset), the user name
// (Wine names the prefix's user folder after it), and the user and group ids that the folders
// on the way to a snapshot folder must belong to.
struct DiscoveryInputs {
  std::string home;
  std::string winePrefix;
  std::string user;
  uint32_t uid = 0;
  uint32_t gid = 0;  // the user's own group: a folder it may write to is still the user's...
  // ...but only while no other user belongs to that group (as a member, or with it as their own
  // group): otherwise they could change the folder as well.
  bool groupIsUsersAlone = true;
};

struct SnapshotCandidate {
  std::string folder;  // .../drive_c/users/<name>/AppData/LocalLow/Hit_Zone/Invokers/aggregate_snapshots
  std::string prefix;  // the Wine prefix it lies in (for Proton: .../steamapps/compatdata/<app>/pfx)
  // The Steam app id: the real name of the compatdata folder, a link in compatdata resolved
  // (a link "1" to the folder "2357570" is app 2357570); "" in the Wine prefix.
  std::string steamApp;
  std::string library;   // the Steam library (links resolved); "" in the Wine prefix
  // The folder from which every folder down to `folder` must be the user's own: the Wine
  // prefix, or the Proton prefix's compatdata/<app> folder (links resolved), since whoever may
  // rename what lies in it could swap the prefix.
  std::string trustedFrom;
  std::optional<FileTime> newestRoster;  // the newest roster file's time, if any can be examined
  bool rosterInFuture = false;           // newestRoster lies after the time of the search
};

// A snapshot folder that is not taken, because a folder on the way to it, inside its prefix,
// belongs to another user or may be written by others: they could put files there (forged
// rosters, links to the user's own files) for the helper to hand out.
struct PassedOver {
  SnapshotCandidate candidate;
  std::string culprit;  // the first such folder, from the prefix down
  std::string why;      // "belongs to another user (uid 1001)", "may be written by every user", ...
};

struct Discovery {
  // Every snapshot folder found, each once (links resolved), in search order: the Wine prefix,
  // then the Proton prefixes of each Steam library (native Steam, ~/.steam, Flatpak).
  std::vector<SnapshotCandidate> found;
  // The one in use when `found` is not empty: the newest roster file wins, where a roster dated
  // after the search counts as none; without any roster file, the first found.
  size_t chosen = 0;
  // The folders that were not taken, in search order.
  std::vector<PassedOver> passedOver;
  // The folder used when nothing is found: where a game in the Wine prefix would save.
  std::string fallback;

  const std::string& folder() const { return found.empty() ? fallback : found[chosen].folder; }
};

// `now` is the time of the search: roster times after it are not believed.
Discovery discoverSnapshots(const DirectoryView& view, const DiscoveryInputs& inputs, FileTime now);

// The check that discovery makes of each candidate, for a folder found earlier and about to be
// used again: nullopt while every folder from `candidate.trustedFrom` down to `candidate.folder`
// still belongs to the user and no one else may write to it; otherwise the first that does not,
// and why. A folder swapped for another user's after it was found fails here.
std::optional<PassedOver> recheckCandidate(const DirectoryView& view, const SnapshotCandidate& candidate,
                                           const DiscoveryInputs& inputs);


// The library folders that Steam's libraryfolders.vdf lists: the "path" of each numbered entry
// (and, in the older format, the numbered entries' values themselves), in file order, with the
// format's backslash escapes undone. Anything it cannot read is skipped.
std::vector<std::string> parseLibraryFolders(std::string_view vdf);

// The inputs from this process's environment: HOME (else the password database), WINEPREFIX,
// USER (else LOGNAME, else the password database), the process's user and group ids, and
// whether any other user belongs to that group (the group database's members, and the password
// database's users whose own group it is; learnt once per process).
DiscoveryInputs discoveryInputsFromEnvironment();

// The discovery of the real file system for this process's environment. A walk over every
// Steam library and prefix is too much for each request, so the result is kept: it is made
// again when the inputs change, and, while nothing is found or the folder in use has gone, at
// most every 10 seconds (the game may be installed or first started while the helper runs).
// Every use checks the folder in use again (recheckCandidate) and searches again when it fails.
// Safe to call from any thread.
Discovery currentDiscovery();
// currentDiscovery().folder(), without copying the rest.
std::string discoveredSnapshotDir();
// The Steam app id whose Proton prefix holds the folder in use, when that folder came from
// discovery (no MIREL_SNAPSHOTS) and lies in a Proton prefix; nullopt otherwise.
std::optional<std::string> steamAppInUse();

// Called, outside any lock, when a search made again changes the folder in use (the game made
// its folder, or the folder in use went away), with the discovery before and after. One
// listener for the program (the native helper tells stderr); set it before serving starts.
void setDiscoveryListener(std::function<void(const Discovery& before, const Discovery& after)> listener);

}  // namespace mirel
