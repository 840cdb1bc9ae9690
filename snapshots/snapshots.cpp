#include "snapshots/snapshots.h"
// placeholder: replaced by the real implementation
namespace mirel {
std::string_view text(SyncState s) { return s == SyncState::Ready ? "ready" : s == SyncState::Processing ? "processing" : "missing"; }
std::string snapshotDir() { return {}; }
std::string displayDir() { return {}; }
std::optional<FileTime> lastSaved() { return std::nullopt; }
SyncState state() { return SyncState::Missing; }
std::string joinPath(std::string_view a, std::string_view b) { return std::string(a) + "\\" + std::string(b); }
SyncState stateAt(std::optional<FileTime>, FileTime) { return SyncState::Missing; }
}  // namespace mirel
