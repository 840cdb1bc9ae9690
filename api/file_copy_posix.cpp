// Sealed memory files (Linux memfd_create).
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>

#include "api/file_copy.h"
#include "winplat/posix.h"

namespace mirel {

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

std::shared_ptr<const SealedCopy> SealedCopy::make(std::string_view bytes) {
  posix::UniqueFd fd(::memfd_create("mirel-file-copy", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!fd) return nullptr;
  size_t put = 0;
  while (put < bytes.size()) {
    const ssize_t k = ::pwrite(fd.get(), bytes.data() + put, bytes.size() - put, static_cast<off_t>(put));
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return nullptr;
    put += static_cast<size_t>(k);
  }
  // Sealed before it is shared: from here on no write, growth or shrinking can change what a
  // socket sends from it, and the seals themselves cannot be taken off.
  if (::fcntl(fd.get(), F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL) != 0) return nullptr;
  return std::shared_ptr<const SealedCopy>(new SealedCopy(fd.release(), bytes.size()));
}

SealedCopy::~SealedCopy() { ::close(fd_); }

}  // namespace mirel
