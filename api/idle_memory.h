// Giving the allocator's free memory back to the system. Internal to the API module.
#pragma once

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace mirel {

// For a server that has gone idle after a burst of connections, whose threads spread their
// allocations over many allocator arenas: glibc keeps free memory in each of them, which this
// gives back. Elsewhere (the Windows heap gives large blocks back when they are freed) nothing.
inline void releaseIdleMemory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

}  // namespace mirel
