#include <algorithm>

#include "api/file_read.h"

namespace mirel {

// A quarter of the cores, at most 3, none below 4 cores: on 15 cores a 4 MiB file's two reads
// then take 110 to 170 us instead of 210 to 240 us (bench/micro.cpp, FilePart_readTwice). More
// helpers read faster alone but made whole replies no faster: they compete with the serving
// thread and the client for the memory. Reads of one descriptor at offsets (pread) run at once.
size_t ReadSlicer::systemHelpers(size_t cores) { return cores < 4 ? 0 : std::min<size_t>(3, cores / 4); }

}  // namespace mirel
