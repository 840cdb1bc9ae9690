// Where the game's snapshot files lie, which of them may be handed out, when the roster was last
// saved and whether it can be synced now. Every call reads the environment and the files
// afresh. The Windows build keeps no state; the native build keeps the folder that discovery
// found in the Wine and Proton prefixes (discovery.h): it looks again when the environment's
// inputs change and, while it found nothing or the folder has gone, at most every 10 seconds.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "winplat/platform.h"

namespace mirel {

// The snapshot files that may be fetched, compared byte for byte; the first two are the roster
// files whose newest modification time is the last-saved time.
inline constexpr std::array<std::string_view, 4> snapshotFiles = {
    "PlayerHeroesModel.dat", "PlayerAnimasModel.dat", "PlayerModel.dat", "PlayerRelicsModel.dat"};
inline constexpr std::span<const std::string_view> rosterFiles{snapshotFiles.data(), 2};

// A roster file younger than this is still being written by the game.
inline constexpr int64_t kSettleNanos = 15'000'000'000;

enum class SyncState { Missing, Processing, Ready };
// "missing", "processing" or "ready".
std::string_view syncStateName(SyncState s);

// The folder the snapshot files are read from: MIREL_SNAPSHOTS verbatim when set and not empty,
// otherwise %USERPROFILE%\AppData\LocalLow\Hit_Zone\Invokers\aggregate_snapshots. The native
// build looks for the folder in Wine and Proton prefixes instead (see discovery.h).
std::string snapshotDir();
// The folder as shown to users: the override verbatim, or the fixed unexpanded display text.
// Natively: the override, or the folder that discovery gives, as a real path.
std::string displayDir();
// The newest last-write time of the roster files, or nullopt when neither can be examined.
std::optional<FileTime> lastSaved();
// The sync state now.
SyncState syncState();
// Where the snapshot file `name` is read from: snapshotDir() and `name` joined by platformJoin.
std::string snapshotPath(std::string_view name);

// Pure parts, for tests and for the callers above.
// Windows lexical path join and normalisation (see snapshots/path_join.cpp for the rules).
std::string joinPathWindows(std::string_view base, std::string_view name);
// The same rules for POSIX paths: "/" the only separator, no volumes.
std::string joinPathPosix(std::string_view base, std::string_view name);
// The join of this build's file operations: the Windows rules on Windows, the POSIX rules in
// the native build. Empty parts are skipped.
std::string platformJoin(std::initializer_list<std::string_view> parts);
// The sync state of a roster last saved at `saved` (nullopt: none), judged at `now`.
SyncState syncStateAt(std::optional<FileTime> saved, FileTime now);

}  // namespace mirel
