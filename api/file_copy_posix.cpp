// Kept copies on Linux: unnamed files in the cache folder (O_TMPFILE), or sealed memory files
// (memfd_create).
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "api/file_copy.h"
#include "winplat/posix.h"

namespace mirel {

namespace {

// Filesystems whose magic numbers linux/magic.h does not carry.
constexpr long kXfsMagic = 0x58465342;
constexpr long kZfsMagic = 0x2fc12fc1;
constexpr long kBcachefsMagic = 0xca451a4e;

bool writeAll(int fd, std::string_view bytes) {
  size_t put = 0;
  while (put < bytes.size()) {
    const ssize_t k = ::pwrite(fd, bytes.data() + put, bytes.size() - put, static_cast<off_t>(put));
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return false;
    put += static_cast<size_t>(k);
  }
  return true;
}

// Makes `folder` and its parent when missing, for this user alone.
bool makeFolder(const std::string& folder) {
  const size_t slash = folder.find_last_of('/');
  if (slash != std::string::npos && slash > 0) ::mkdir(folder.substr(0, slash).c_str(), 0700);
  return ::mkdir(folder.c_str(), 0700) == 0 || errno == EEXIST;
}

// An unnamed file in `folder`, on a disk filesystem, holding `bytes`; an empty descriptor when
// that cannot be had.
posix::UniqueFd unnamedCopy(const std::string& folder, std::string_view bytes) {
  if (folder.empty() || !makeFolder(folder)) return {};
  // Only a folder of this user's that no one else may write, reached without a link: a folder of
  // another's could be the mount of a filesystem they serve, and so the copy's bytes theirs.
  const posix::UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (!dir || ::fstat(dir.get(), &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & 022) != 0) return {};
  posix::UniqueFd fd(::openat(dir.get(), ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  if (!fd) return {};
  // Only on a local disk filesystem: on a memory filesystem the pages would be a memory file's,
  // without its seals.
  struct statfs fs {};
  if (::fstatfs(fd.get(), &fs) != 0 || fs.f_type == TMPFS_MAGIC || !stampsFineTimes(static_cast<long>(fs.f_type))) {
    return {};
  }
  // One write, so that the page cache takes the bytes in large pages.
  if (!writeAll(fd.get(), bytes)) return {};
  // Only a read-only descriptor is kept: nothing in this process can write the copy by mistake.
  posix::UniqueFd readOnly(::open(("/proc/self/fd/" + std::to_string(fd.get())).c_str(), O_RDONLY | O_CLOEXEC));
  return readOnly ? std::move(readOnly) : std::move(fd);
}

posix::UniqueFd sealedCopy(std::string_view bytes) {
  posix::UniqueFd fd(::memfd_create("mirel-file-copy", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!fd || !writeAll(fd.get(), bytes)) return {};
  // Sealed before it is shared: from here on no write, growth or shrinking can change what a
  // socket sends from it, and the seals themselves cannot be taken off.
  if (::fcntl(fd.get(), F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL) != 0) return {};
  return fd;
}

}  // namespace

bool FileCopies::supported() {
  // Asked once: a system (or a sandbox) that refuses memory files keeps no copies.
  static const bool can = [] {
    const int fd = ::memfd_create("mirel-probe", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0) return false;
    ::close(fd);
    return true;
  }();
  return can;
}

std::string FileCopies::defaultFolder() {
  const char* cache = std::getenv("XDG_CACHE_HOME");
  if (cache != nullptr && cache[0] == '/') return std::string(cache) + "/mirel-helper";
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/') return std::string(home) + "/.cache/mirel-helper";
  return {};
}

bool stampsFineTimes(long magic) {
  switch (magic) {
    case EXT4_SUPER_MAGIC:  // also ext2 and ext3
    case BTRFS_SUPER_MAGIC:
    case kXfsMagic:
    case TMPFS_MAGIC:
    case F2FS_SUPER_MAGIC:
    case kBcachefsMagic:
    case kZfsMagic:
    case OVERLAYFS_SUPER_MAGIC:
      return true;
    default:
      return false;
  }
}

bool FileCopies::onFineTimes(const std::string& path) {
  struct statfs fs {};
  return ::statfs(path.c_str(), &fs) == 0 && stampsFineTimes(static_cast<long>(fs.f_type));
}

std::shared_ptr<const KeptCopy> KeptCopy::make(std::string_view bytes, const std::string& folder) {
  bool sealed = false;
  posix::UniqueFd fd = unnamedCopy(folder, bytes);
  if (!fd) {
    fd = sealedCopy(bytes);
    sealed = true;
  }
  if (!fd) return nullptr;
  return std::shared_ptr<const KeptCopy>(new KeptCopy(fd.release(), bytes.size(), sealed));
}

KeptCopy::~KeptCopy() { ::close(fd_); }

}  // namespace mirel
