// Finding the game's snapshot folder on Linux, where the game runs under Wine or under Steam's
// Proton: each Windows prefix has its own drive_c/users/<name>/AppData/LocalLow/... folder.
// discoverSnapshots() is a pure function over a read-only view of the file system, so that
// tests can hand it trees of their own; realDirectoryView() is the view of the disk.
#pragma once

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
};

// The view of the real file system (stat, opendir, realpath). Stateless; lives for the program.
const DirectoryView& realDirectoryView();

// What discovery starts from: the home folder, $WINEPREFIX ("" when unset) and the user name
// (Wine names the prefix's user folder after it).
struct DiscoveryInputs {
  std::string home;
  std::string winePrefix;
  std::string user;
};

struct SnapshotCandidate {
  std::string folder;  // .../drive_c/users/<name>/AppData/LocalLow/Hit_Zone/Invokers/aggregate_snapshots
  std::string place;   // where it was found, for people: "Wine prefix /home/p/.wine", ...
  std::optional<FileTime> newestRoster;  // the newest roster file's time, if any can be examined
};

struct Discovery {
  // Every snapshot folder found, each once (links resolved), in search order: the Wine prefix,
  // then the Proton prefixes of each Steam library (native Steam, ~/.steam, Flatpak).
  std::vector<SnapshotCandidate> found;
  // The one in use when `found` is not empty: the newest roster file wins; without any roster
  // file, the first found.
  size_t chosen = 0;
  // The folder used when nothing is found: where a game in the Wine prefix would save.
  std::string fallback;

  const std::string& folder() const { return found.empty() ? fallback : found[chosen].folder; }
};

Discovery discoverSnapshots(const DirectoryView& view, const DiscoveryInputs& inputs);

// The library folders that Steam's libraryfolders.vdf lists: the "path" of each numbered entry
// (and, in the older format, the numbered entries' values themselves), in file order, with the
// format's backslash escapes undone. Anything it cannot read is skipped.
std::vector<std::string> parseLibraryFolders(std::string_view vdf);

// The inputs from this process's environment: HOME (else the password database), WINEPREFIX,
// USER (else LOGNAME, else the password database).
DiscoveryInputs discoveryInputsFromEnvironment();

// The discovery of the real file system for this process's environment. A walk over every
// Steam library and prefix is too much for each request, so the result is kept: it is made
// again when the inputs change, and, while nothing is found or the folder in use has gone, at
// most every 10 seconds (the game may be installed or first started while the helper runs).
// Safe to call from any thread.
Discovery currentDiscovery();
// currentDiscovery().folder(), without copying the rest.
std::string discoveredSnapshotDir();

}  // namespace mirel
