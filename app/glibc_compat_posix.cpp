#include "app/glibc_compat.h"

#include <errno.h>
#include <fcntl.h>
#include <link.h>
#include <sys/random.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "winplat/posix.h"

namespace mirel {
namespace {

struct Search {
  uintptr_t address;
  uintptr_t pageSize;
  bool found = false;
  uintptr_t start = 0, end = 0, ehFrame = 0;
};

int visit(dl_phdr_info* info, size_t, void* data) {
  Search& s = *static_cast<Search*>(data);
  uintptr_t start = UINTPTR_MAX, end = 0, ehFrame = 0;
  bool holds = false;
  for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    const uintptr_t at = info->dlpi_addr + ph.p_vaddr;
    if (ph.p_type == PT_LOAD) {
      // The loader maps each segment from the start of its page.
      const uintptr_t from = at & ~(s.pageSize - 1);
      if (from < start) start = from;
      if (at + ph.p_memsz > end) end = at + ph.p_memsz;
      if (s.address >= at && s.address < at + ph.p_memsz) holds = true;
    } else if (ph.p_type == PT_GNU_EH_FRAME) {
      ehFrame = at;
    }
  }
  if (!holds) return 0;
  s.found = true;
  s.start = start;
  s.end = end;
  s.ehFrame = ehFrame;
  return 1;  // ends the walk
}

using FindObject = int (*)(void*, dl_find_object*);

// glibc's own lookup, once lookedUp is set; null when the running glibc has none. Both are
// constant-initialized, so they hold before any static constructor that might throw has run.
std::atomic<FindObject> glibcFindObject{nullptr};
std::atomic<bool> lookedUp{false};

}  // namespace

int findObjectByHeaders(void* address, dl_find_object* out) {
  Search s{reinterpret_cast<uintptr_t>(address), static_cast<uintptr_t>(sysconf(_SC_PAGESIZE))};
  dl_iterate_phdr(visit, &s);
  if (!s.found) return -1;
  std::memset(out, 0, sizeof *out);
  out->dlfo_map_start = reinterpret_cast<void*>(s.start);
  out->dlfo_map_end = reinterpret_cast<void*>(s.end);
  out->dlfo_eh_frame = reinterpret_cast<void*>(s.ehFrame);
  // Outside dl_iterate_phdr, whose callback holds the loader's lock.
  Dl_info symbol;
  link_map* map = nullptr;
  if (dladdr1(address, &symbol, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) != 0) out->dlfo_link_map = map;
  return 0;
}

}  // namespace mirel

extern "C" int __wrap__dl_find_object(void* address, dl_find_object* out) {
  using mirel::FindObject;
  FindObject find;
  if (mirel::lookedUp.load(std::memory_order_acquire)) {
    find = mirel::glibcFindObject.load(std::memory_order_relaxed);
  } else {
    // Named with its version: an unversioned lookup could find a symbol of that name that some
    // other loaded object defines. Threads that race here find the same answer.
    find = reinterpret_cast<FindObject>(dlvsym(RTLD_DEFAULT, "_dl_find_object", "GLIBC_2.35"));
    mirel::glibcFindObject.store(find, std::memory_order_relaxed);
    mirel::lookedUp.store(true, std::memory_order_release);
  }
  return find ? find(address, out) : mirel::findObjectByHeaders(address, out);
}

extern "C" uint32_t __wrap_arc4random() {
  uint32_t value;
  auto* bytes = reinterpret_cast<unsigned char*>(&value);
  size_t have = 0;
  while (have < sizeof value) {
    const ssize_t n = getrandom(bytes + have, sizeof value - have, 0);
    if (n > 0) {
      have += static_cast<size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      break;  // a kernel without getrandom
    }
  }
  if (have < sizeof value) {
    const mirel::posix::UniqueFd fd(open("/dev/urandom", O_RDONLY | O_CLOEXEC));
    while (fd && have < sizeof value) {
      const ssize_t n = read(fd.get(), bytes + have, sizeof value - have);
      if (n > 0) {
        have += static_cast<size_t>(n);
      } else if (n == 0 || errno != EINTR) {
        break;
      }
    }
  }
  if (have < sizeof value) std::abort();
  return value;
}
