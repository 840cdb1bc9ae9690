#include "snapshots/snapshots.h"

#include <limits>

#ifndef _WIN32
#include "snapshots/discovery.h"
#endif

namespace mirel {
namespace {

constexpr std::string_view kOverrideVariable = "MIREL_SNAPSHOTS";
constexpr std::string_view kHomeVariable = "USERPROFILE";
// Shown in place of the default folder; the variable reference is never expanded.
constexpr std::string_view kDefaultDisplayDir =
    "%USERPROFILE%\\AppData\\LocalLow\\Hit_Zone\\Invokers\\aggregate_snapshots";

// MIREL_SNAPSHOTS exactly as stored, or "" when unset or empty (both mean "no override").
std::string folderOverride() { return environment(kOverrideVariable).value_or(std::string()); }

// now - then in nanoseconds, clamped to the 64-bit range.
int64_t ageNanos(FileTime then, FileTime now) {
  const __int128 diff = (static_cast<__int128>(now.sec) - then.sec) * 1'000'000'000 +
                        (static_cast<__int128>(now.nsec) - then.nsec);
  if (diff > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
  if (diff < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(diff);
}

}  // namespace

std::string_view syncStateName(SyncState s) {
  switch (s) {
    case SyncState::Ready: return "ready";
    case SyncState::Processing: return "processing";
    case SyncState::Missing: break;
  }
  return "missing";
}

std::string snapshotDir() {
  std::string folder = folderOverride();
  if (!folder.empty()) return folder;
#ifndef _WIN32
  // Linux: the game runs under Wine or Proton, and its folder lies inside a prefix.
  return discoveredSnapshotDir();
#endif
  // An unset or empty home is skipped by the join, which leaves a relative folder.
  const std::string home = environment(kHomeVariable).value_or(std::string());
  return platformJoin({home, "AppData", "LocalLow", "Hit_Zone", "Invokers", "aggregate_snapshots"});
}

std::string displayDir() {
  std::string folder = folderOverride();
  if (!folder.empty()) return folder;
#ifndef _WIN32
  // The folder really in use: a Windows text would point nowhere here.
  return discoveredSnapshotDir();
#endif
  return std::string(kDefaultDisplayDir);
}

std::string snapshotPath(std::string_view name) { return platformJoin({snapshotDir(), name}); }

std::optional<FileTime> lastSaved() {
  const std::string folder = snapshotDir();
  std::optional<FileTime> newest;
  for (std::string_view name : rosterFiles) {
    // Whatever the entry is (a folder of that name counts), its own last-write time is taken;
    // an entry that cannot be examined is skipped.
    const Result<FileTime> modified = fileModified(platformJoin({folder, name}));
    if (modified && (!newest || *modified > *newest)) newest = *modified;
  }
  return newest;
}

SyncState syncStateAt(std::optional<FileTime> saved, FileTime now) {
  if (!saved) return SyncState::Missing;
  // A time in the future gives a negative age: still being written, as far as anyone can tell.
  return ageNanos(*saved, now) >= kSettleNanos ? SyncState::Ready : SyncState::Processing;
}

SyncState syncState() { return syncStateAt(lastSaved(), now()); }

}  // namespace mirel
