// The real file system for snapshot discovery, and the kept result.
#include <dirent.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <memory>
#include <mutex>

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
  std::optional<std::vector<std::string>> list(const std::string& folder) const override {
    const UniqueDir dir(opendir(folder.c_str()));
    if (!dir) return std::nullopt;
    std::vector<std::string> names;
    while (const dirent* entry = readdir(dir.get())) {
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
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<uint64_t>(st.st_size) > kMaxTextBytes) {
      return std::nullopt;
    }
    std::string text;
    if (!readWholeFile(path, text)) return std::nullopt;
    return text;
  }

  std::optional<std::string> resolve(const std::string& path) const override {
    const UniqueMalloc<char> real(realpath(path.c_str(), nullptr));
    if (!real) return std::nullopt;
    return std::string(real.get());
  }
};

// The password database's entry of this user, for a home or a name the environment lacks.
std::string passwdField(bool wantHome) {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) return {};
  const char* field = wantHome ? pw.pw_dir : pw.pw_name;
  return field != nullptr ? std::string(field) : std::string();
}

std::string nonEmptyEnvironment(std::string_view name) {
  return environment(name).value_or(std::string());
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
  return in;
}

namespace {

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
  const std::lock_guard lock(kept->m);
  const auto now = std::chrono::steady_clock::now();
  const bool sameInputs = kept->valid && kept->inputs.home == in.home &&
                          kept->inputs.winePrefix == in.winePrefix && kept->inputs.user == in.user;
  bool again = !sameInputs;
  if (!again && now - kept->madeAt >= kRetryInterval) {
    again = kept->discovery.found.empty() || !realDirectoryView().isFolder(kept->discovery.folder());
    if (!again) kept->madeAt = now;
  }
  if (again) {
    kept->discovery = discoverSnapshots(realDirectoryView(), in);
    kept->inputs = in;
    kept->valid = true;
    kept->madeAt = now;
  }
  return use(kept->discovery);
}

}  // namespace

Discovery currentDiscovery() {
  return withDiscovery([](const Discovery& d) { return d; });
}

std::string discoveredSnapshotDir() {
  return withDiscovery([](const Discovery& d) { return d.folder(); });
}

}  // namespace mirel
