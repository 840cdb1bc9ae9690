// POSIX-only: the owners of file descriptors, directory streams and malloc'd memory
// (winplat/unique.h).
#pragma once

#include <dirent.h>
#include <stdlib.h>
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

// Memory that a C call allocated with malloc for its caller (realpath, for one).
template <class T>
using UniqueMalloc = Unique<NullTraits<T*, ::free>>;

}  // namespace mirel::posix
