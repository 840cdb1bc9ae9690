// The snapshot file endpoint: one file's bytes, exactly one version of them, with its time.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "api/file_budget.h"
#include "api/http.h"
#include "api/limits.h"
#include "winplat/platform.h"
#include "winplat/result.h"

namespace mirel {

class FileCopies;

// How the endpoint reaches the disk. systemFileReads() gives the real calls; tests put in files
// that change while they are read.
struct FileReads {
  std::function<Result<OpenFile>(std::string_view path)> open;
  std::function<Result<FileVersion>(const OpenFile&)> version;
  std::function<Result<size_t>(const OpenFile&, uint64_t offset, char* p, size_t n)> read;
  std::function<FileTime()> clock;  // the wall clock, which file times are compared with
};
FileReads systemFileReads();

// Answers GET /v1/file/<name>. Only the names of snapshotFiles are served; the file must be a
// regular file of this user's, opened by reads.open (natively never through a link).
//
// The bytes sent are one version of the file that existed on disk, and X-File-Modified is never
// newer than that version:
// - The time and size are taken from the open file before the read, and compared after it.
//   Natively a write sets the time when it begins, so a write under way during the read shows.
// - The file is read only once its time is `fileQuietTime` old (a time in the future is not judged
//   by the clock): natively, a write that began before the read and is still copying its bytes
//   has set a time that recent, which the comparison alone would take for the version read.
// - The bytes are read twice and compared. NTFS may set the last-write time only after the
//   writes, so there neither time shows a write under way; two reads that agree do.
// - A file that reads empty is served only once the same empty version has stood over the quiet
//   time: a truncate sets the size before the time (on ext4 a stat between the two gives size 0
//   with the previous version's time), so a truncate and a rewrite at once would otherwise be
//   served empty, labelled with the previous version's time. (A truncate to a smaller size that
//   is not 0 has the same window; games write a file anew, through a truncate to 0.)
// A reply that must wait, for its turn at the budget or for its file to be quiet, closes the file
// first, parks (Reply::park: the serving thread goes on to other requests, and the server keeps
// the connection and what the reply knows so far), and opens the file again once it goes on: a
// waiting reply holds no descriptor and no thread.
// A file that changes on every attempt, or keeps growing, is answered 503 "is being written".
// A file larger than the budget's limit is refused before it is read.
// With `copies`, the bytes of a version verified so twice are kept (see api/file_copy.h), and a
// later reply that finds the open file at exactly that version (the same file, size, time and change
// time) sends the kept copy without reading the file; any other version drops the copy and is
// read as above. Empty files are never kept.
void serveSnapshotFile(Reply& reply, std::string_view name, FileBudget& budget, const FileReads& reads,
                       const ServeLimits& limits, FileCopies* copies = nullptr);

}  // namespace mirel
