// POSIX-only: the traits of file descriptors and directory streams for the owner type
// (winplat/unique.h).
#pragma once

#include <dirent.h>
#include <unistd.h>

#include "winplat/unique.h"

namespace mirel::posix {

struct FdTraits {
  using type = int;
  static int invalid() noexcept { return -1; }
  static bool valid(int fd) noexcept { return fd >= 0; }
  static void close(int fd) noexcept { ::close(fd); }
};
using UniqueFd = Unique<FdTraits>;

using UniqueDir = Unique<NullTraits<DIR*, ::closedir>>;

}  // namespace mirel::posix
