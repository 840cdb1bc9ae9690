// The read loop behind readWholeFile.
#pragma once

#include <algorithm>
#include <cstdint>
#include <new>
#include <string>

#include "winplat/platform.h"
#include "winplat/result.h"

namespace mirel {

// Reads everything that `read` yields, straight into `out` (no copy in between), until `read`
// reports the end. `sizeHint` is the size the file had when opened; one byte more is asked for so
// that the end is seen without growing the buffer, and a file that grew since is read to its end.
//
// `read(char* p, size_t n)` fills up to n bytes at p and returns Result<size_t>: the count, 0 at
// the end, or an error. On any error `out` is left empty and the error returned, so nothing
// partial is ever reported as success. `outOfMemory` is the system's code for "not enough
// memory", reported when `out` cannot hold the file.
template <class ReadFn>
Status readAll(std::string& out, uint64_t sizeHint, uint32_t outOfMemory, ReadFn&& read) {
  out.clear();
  Status status = ok();  // the first failure, once there is one
  bool atEnd = false;
  // Fills [p + from, p + n) until full or at the end; returns how far the data reaches.
  auto fill = [&](char* p, size_t from, size_t n) -> size_t {
    size_t got = from;
    while (got < n) {
      Result<size_t> r = read(p + got, n - got);
      if (!r) {
        status = std::unexpected(std::move(r.error()));
        return 0;
      }
      if (*r == 0) {
        atEnd = true;
        break;
      }
      got += *r;
    }
    return got;
  };
  try {
    if (sizeHint >= out.max_size()) throw std::bad_alloc();
    out.resize_and_overwrite(static_cast<size_t>(sizeHint) + 1,
                             [&](char* p, size_t n) { return fill(p, 0, n); });
    while (status && !atEnd) {
      const size_t have = out.size();
      const size_t grow = std::max<size_t>(have, 64 * 1024);
      if (grow > out.max_size() - have) throw std::bad_alloc();
      out.resize_and_overwrite(have + grow, [&](char* p, size_t n) { return fill(p, have, n); });
    }
  } catch (const std::bad_alloc&) {
    status = std::unexpected(systemError(outOfMemory));
  }
  if (!status) out.clear();
  return status;
}

}  // namespace mirel
