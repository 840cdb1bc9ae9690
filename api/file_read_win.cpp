#include "api/file_read.h"

namespace mirel {

// None: the file is open for synchronous reads, and Windows runs the reads of one synchronous
// handle one at a time (the file object's lock), so helpers would only add hand-offs.
size_t ReadSlicer::systemHelpers(size_t) { return 0; }

}  // namespace mirel
