// The endpoints behind the gate: status, snapshot file and game launch.
#pragma once

#include <cstdint>

#include "api/http.h"
#include "winplat/platform.h"

namespace mirel {

void dispatch(Reply& reply, const Request& request);

// File replies read into buffers that are kept for the next requests; this frees those that no
// reply holds now. For when the server has gone idle (serve's onIdle).
void releaseFileBuffers();

// Milliseconds since 1970-01-01T00:00:00Z, any fraction dropped towards the earlier time.
int64_t unixMillis(FileTime t);

}  // namespace mirel
