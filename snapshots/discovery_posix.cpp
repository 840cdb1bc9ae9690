// The real file system for snapshot discovery, and the kept result.
#include <dirent.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "snapshots/discovery.h"
#include "winplat/posix.h"

namespace mirel {
namespace {

using posix::UniqueDir;
using posix::UniqueMalloc;

// Library lists and the like are small; anything larger is not what discovery looks for.
constexpr size_t kMaxTextBytes = 1 << 20;

class RealDirectoryView final : public DirectoryView {
 public:
  // readdir() gives null at the end of the folder and also on an error, so a read that fails
  // midway ends the list with the names gathered so far; nullopt means only that the folder could
  // not be opened.
  std::optional<std::vector<std::string>> list(const std::string& folder) const override {
    const UniqueDir dir(opendir(folder.c_str()));
    if (!dir) return std::nullopt;
    std::vector<std::string> names;
    while (const dirent* entry = readdir(dir.get())) {
      // The name lies in a buffer that the next readdir() may overwrite, so emplace_back makes a
      // copy of it.
      const std::string_view name = entry->d_name;
      if (name != "." && name != "..") names.emplace_back(name);
    }
    return names;
  }

  bool isFolder(const std::string& path) const override {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  }

  std::optional<FileTime> modified(const std::string& path) const override {
    const Result<FileTime> t = fileModified(path);
    if (!t) return std::nullopt;
    return *t;
  }

  std::optional<std::string> readText(const std::string& path) const override {
    struct stat st {};
    // Tested before the file is opened: a pipe or a device under this name could block the read or
    // never end. A file of exactly 1 << 20 bytes still passes.
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<uint64_t>(st.st_size) > kMaxTextBytes) {
      return std::nullopt;
    }
    std::string text;
    if (!readWholeFile(path, text)) return std::nullopt;
    return text;
  }

  std::optional<std::string> resolve(const std::string& path) const override {
    // Given a null buffer, realpath() allocates the result with malloc, so it is held for free()
    // and copied into the string.
    const UniqueMalloc<char> real(realpath(path.c_str(), nullptr));
    if (!real) return std::nullopt;
    return std::string(real.get());
  }

  std::optional<Owner> owner(const std::string& path) const override {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    // The mask drops the file-type bits of st_mode and keeps the permission bits that distrusted()
    // tests (0002 and 0020).
    return Owner{st.st_uid, st.st_gid, static_cast<uint32_t>(st.st_mode & 07777)};
  }
};

// The password database's entry of this user, for a home or a name the environment lacks.
std::string passwdField(bool wantHome) {
  // sysconf() answers -1 when the system names no limit; 16384 bytes are used then.
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  // A user without an entry gives 0 with `found` null, so both are tested. The fields of `pw`
  // point into `buf`, hence the copy into a string before returning.
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) return {};
  const char* field = wantHome ? pw.pw_dir : pw.pw_name;
  return field != nullptr ? std::string(field) : std::string();
}

// Merges unset and set-but-empty, so callers need only one empty() test before their fallback.
std::string nonEmptyEnvironment(std::string_view name) {
  return environment(name).value_or(std::string());
}

// Whether no user but `uid` belongs to the group `gid`: none of the group database's members,
// and no user of the password database whose own group it is. The databases are read once per
// process (getpwent walks them with state of its own, under this lock).
bool groupIsUsersAlone(uint32_t uid, uint32_t gid) {
  static std::mutex lock;
  static std::optional<bool> known;
  const std::lock_guard hold(lock);
  if (known) return *known;
  std::string name;
  {
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
    passwd pw{};
    passwd* found = nullptr;
    if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr && found->pw_name != nullptr) {
      name = found->pw_name;
    }
  }
  bool alone = true;
  std::vector<char> buf(1 << 16);
  group gr{};
  group* found = nullptr;
  if (getgrgid_r(gid, &gr, buf.data(), buf.size(), &found) == 0 && found != nullptr && found->gr_mem != nullptr) {
    for (char** member = found->gr_mem; *member != nullptr; ++member) {
      if (name != *member) alone = false;
    }
  }
  setpwent();
  while (const passwd* pw = getpwent()) {
    if (pw->pw_gid == gid && pw->pw_uid != uid) alone = false;
  }
  endpwent();
  known = alone;
  return alone;
}

constexpr auto kRetryInterval = std::chrono::seconds(10);

}  // namespace

const DirectoryView& realDirectoryView() {
  static const RealDirectoryView view;
  return view;
}

DiscoveryInputs discoveryInputsFromEnvironment() {
  DiscoveryInputs in;
  in.home = nonEmptyEnvironment("HOME");
  if (in.home.empty()) in.home = passwdField(true);
  in.winePrefix = nonEmptyEnvironment("WINEPREFIX");
  in.user = nonEmptyEnvironment("USER");
  if (in.user.empty()) in.user = nonEmptyEnvironment("LOGNAME");
  if (in.user.empty()) in.user = passwdField(false);
  in.uid = getuid();
  in.gid = getgid();
  in.groupIsUsersAlone = groupIsUsersAlone(in.uid, in.gid);
  return in;
}

namespace {

std::mutex listenerLock;
std::function<void(const Discovery&, const Discovery&)>* listener = nullptr;

// The kept discovery, made again as told at currentDiscovery(). `use` runs under the lock.
template <class Use>
auto withDiscovery(Use use) {
  struct Kept {
    std::mutex m;
    bool valid = false;
    DiscoveryInputs inputs;
    Discovery discovery;
    std::chrono::steady_clock::time_point madeAt;
  };
  // Never destroyed: server threads may still ask while the process ends.
  static Kept* const kept = new Kept;

  const DiscoveryInputs in = discoveryInputsFromEnvironment();
  std::optional<std::pair<Discovery, Discovery>> changed;
  auto tell = [&changed] {
    if (!changed) return;
    const std::lock_guard lock(listenerLock);
    if (listener != nullptr) (*listener)(changed->first, changed->second);
  };
  std::unique_lock lock(kept->m);
  const auto now = std::chrono::steady_clock::now();
  const bool sameInputs = kept->valid && kept->inputs.home == in.home &&
                          kept->inputs.winePrefix == in.winePrefix && kept->inputs.user == in.user;
  bool again = !sameInputs;
  if (!again && now - kept->madeAt >= kRetryInterval) {
    again = kept->discovery.found.empty() || !realDirectoryView().isFolder(kept->discovery.folder());
    if (!again) kept->madeAt = now;
  }
  // The folder in use is checked again on every use: another user who may rename what lies in
  // a folder above it could have put a folder of their own in its place since it was found.
  if (!again && !kept->discovery.found.empty()) {
    const SnapshotCandidate& inUse = kept->discovery.found[kept->discovery.chosen];
    again = recheckCandidate(realDirectoryView(), inUse, in).has_value();
  }
  if (again) {
    Discovery made = discoverSnapshots(realDirectoryView(), in, mirel::now());
    if (kept->valid && made.folder() != kept->discovery.folder()) changed.emplace(kept->discovery, made);
    kept->discovery = std::move(made);
    kept->inputs = in;
    kept->valid = true;
    kept->madeAt = now;
  }
  auto result = use(kept->discovery);
  lock.unlock();
  // Told after the lock is given up, so that the listener may ask again.
  tell();
  return result;
}

}  // namespace

Discovery currentDiscovery() {
  return withDiscovery([](const Discovery& d) { return d; });
}

std::string discoveredSnapshotDir() {
  return withDiscovery([](const Discovery& d) { return d.folder(); });
}

std::optional<std::string> steamAppInUse() {
  // An empty MIREL_SNAPSHOTS counts as unset.
  if (!environment("MIREL_SNAPSHOTS").value_or(std::string()).empty()) return std::nullopt;
  return withDiscovery([](const Discovery& d) -> std::optional<std::string> {
    // `found` is tested first, since `chosen` is 0 even when there is nothing to index.
    if (d.found.empty() || d.found[d.chosen].steamApp.empty()) return std::nullopt;
    return d.found[d.chosen].steamApp;
  });
}

void setDiscoveryListener(std::function<void(const Discovery& before, const Discovery& after)> l) {
  const std::lock_guard lock(listenerLock);
  // Never destroyed, as the kept discovery: a search may still tell it while the process ends.
  listener = new std::function<void(const Discovery&, const Discovery&)>(std::move(l));
}

}  // namespace mirel
