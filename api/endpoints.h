// The endpoints behind the gate: status, snapshot file and game launch.
#pragma once

#include <cstddef>

#include "api/http.h"

namespace mirel {

void dispatch(Reply& reply, const Request& request);

// File replies read into buffers that are kept for the next requests; this frees those that no
// reply holds now. For when the server has gone idle (serve's onIdle).
void releaseFileBuffers();

// The bound on the memory that file replies hold at once (their buffers, and those kept for the
// next replies). A reply that finds no room waits a moment and is then answered 503 with
// Retry-After; only a reply alone may take more, for a file larger than the bound.
inline constexpr size_t kFileReplyBytes = 48 << 20;
// What file replies hold now, by that count.
size_t fileBufferBytes();

}  // namespace mirel
