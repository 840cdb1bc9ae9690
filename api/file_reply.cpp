#include "api/file_reply.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "api/file_copy.h"
#include "api/file_read.h"
#include "api/json.h"
#include "snapshots/snapshots.h"
#include "winplat/filetime.h"

namespace mirel {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kRetryAfterSeconds = "1";

void busy(Reply& reply, std::string_view why) {
  reply.setHeader("Retry-After", kRetryAfterSeconds);
  writeJSONError(reply, 503, why);
}

// How long to wait before a file last written at `modified` counts as quiet by the clock; zero
// when it does. A time ahead of the clock (the clock was set back) tells nothing of how long ago
// the file was written: the whole quiet time is waited, and the file watched over it instead.
Clock::duration untilQuiet(FileTime modified, FileTime now, ServeLimits::Duration quiet) {
  const auto nanos = [](FileTime t) { return std::chrono::seconds(t.sec) + std::chrono::nanoseconds(t.nsec); };
  const auto age = nanos(now) - nanos(modified);
  if (age >= quiet) return Clock::duration::zero();
  if (age < decltype(age)::zero()) return std::chrono::duration_cast<Clock::duration>(quiet);
  return std::chrono::duration_cast<Clock::duration>(quiet - age);
}

// A reply's file buffer, kept until the server has sent the reply or given it up (maybe after the
// handler has returned), with the way to give the reply up when others wait for the room.
struct FileBody {
  std::function<void()> giveUp;  // before the lease: the lease may call it until it is gone
  FileBudget::Lease lease;
};

// What a file reply keeps across its waits, owned by its resumption: the reply goes on from
// here on the serving thread that takes it up after each wait.
struct FileReplyState {
  FileReplyState(std::string_view n, FileBudget& b, const FileReads& r, const ServeLimits& l, FileCopies* c)
      : name(n), missing(std::string(n) + " not found. Is the game installed?"), budget(b), reads(r), limits(l),
        copies(c), deadline(Clock::now() + l.fileRoomWait) {}

  const std::string name;
  const std::string missing;
  FileBudget& budget;
  const FileReads& reads;
  const ServeLimits& limits;
  FileCopies* const copies;  // null: none kept
  const Clock::time_point deadline;
  int attempt = 1;
  FileBudget::Lease buffer;
  FileBudget::Ticket room;                // the place in line while room is waited for
  std::optional<FileVersion> waitedOver;  // the version seen before the last wait for quiet
  std::optional<FileVersion> emptySeen;   // the version first read empty, and when
  Clock::time_point emptySeenAt{};
};

void goOn(Reply& reply, const std::shared_ptr<FileReplyState>& state);

void writeHead(Reply& reply, const FileVersion& version) {
  reply.setHeader("Content-Type", "application/octet-stream");
  reply.setHeader("X-File-Modified", std::to_string(unixMillis(version.modified)));
  reply.setHeader("Content-Length", std::to_string(version.size));
  reply.writeStatus(200);
}

// Parks the reply until `at` (or, waiting for room, until its ticket is granted), to go on with
// `then`. The file is closed by then: a waiting reply holds no descriptor, nor a thread.
void parkFor(Reply& reply, const std::shared_ptr<FileReplyState>& state, Clock::time_point at,
             void (*then)(Reply&, const std::shared_ptr<FileReplyState>&)) {
  Resumption r;
  r.resume = [state, then](Reply& next) { then(next, state); };
  if (state->room) r.ready = [state] { return state->room.granted(); };
  r.at = at;
  reply.park(std::move(r));
}

// After a wait for room: the room granted, or 503 when the deadline came first.
void afterRoom(Reply& reply, const std::shared_ptr<FileReplyState>& state) {
  state->buffer = state->room.take();  // (empty when not granted)
  state->room.cancel();
  if (!state->buffer) {
    busy(reply, "too many file replies at once; try again shortly");
    return;
  }
  goOn(reply, state);  // the file may have been written meanwhile
}

// The reply's attempts from where its state says; parks at each wait, and goes on from the top
// after it (the file is opened anew, and may have been written meanwhile).
void goOn(Reply& reply, const std::shared_ptr<FileReplyState>& state) {
  FileReplyState& st = *state;
  const std::string_view name = st.name;
  FileBudget& budget = st.budget;
  const FileReads& reads = st.reads;
  const ServeLimits& limits = st.limits;
  const std::string& missing = st.missing;
  const auto deadline = st.deadline;
  FileBudget::Lease& buffer = st.buffer;
  std::optional<FileVersion>& waitedOver = st.waitedOver;
  std::optional<FileVersion>& emptySeen = st.emptySeen;
  Clock::time_point& emptySeenAt = st.emptySeenAt;
  for (int& attempt = st.attempt; attempt <= limits.readAttempts;) {
    // The file is opened anew after every wait and closed before the next one: a reply that
    // waits for room or for its file to be quiet holds no descriptor meanwhile. What is compared
    // across a wait is the version seen before it; the one-version check itself is made on one
    // open file, before and after its reads.
    const std::string path = snapshotPath(name);
    Result<OpenFile> file = reads.open(path);
    const Result<FileVersion> before = file ? reads.version(*file) : Result<FileVersion>(std::unexpected(file.error()));
    if (!before) {
      if (st.copies != nullptr) st.copies->drop(name);
      writeJSONError(reply, 404, missing);
      return;
    }
    // One byte more than the size, so that a file that grew since is noticed.
    if (before->size >= budget.limit()) {
      busy(reply, std::string(name) + " is larger than the helper serves; try again once it is smaller");
      return;
    }
    const size_t size = static_cast<size_t>(before->size);
    const FileTime clockNow = reads.clock();
    const Clock::duration wait = untilQuiet(before->modified, clockNow, limits.fileQuietTime);
    // A time ahead of the clock never ages: a file that stood unchanged over a whole wait is quiet
    // then. Any other file waits until the clock says so (a sleep may end a little early).
    const bool ahead = before->modified > clockNow;
    if (wait > Clock::duration::zero() && !(ahead && waitedOver == *before)) {
      waitedOver = *before;
      if (Clock::now() + wait > deadline) break;
      file->reset();
      parkFor(reply, state, Clock::now() + wait, goOn);
      return;  // and look again then: the file may have been written meanwhile
    }
    // A copy kept from an earlier reply that verified this very version (the same file, size,
    // time and change time, seen now on the open file after the same quiet rule) is sent as it
    // is: nothing writes it (see api/file_copy.h), so it still holds exactly the bytes that reply
    // read twice.
    if (st.copies != nullptr && size > 0) {
      if (std::shared_ptr<const KeptCopy> copy = st.copies->find(name, path, *before)) {
        file->reset();
        buffer = FileBudget::Lease();
        writeHead(reply, *before);
        const FileRange range = copy->range();
        reply.writeBody(range, std::move(copy));
        return;
      }
    }
    if (buffer.capacity() < size + 1) {
      buffer = FileBudget::Lease();  // what is held goes back before the line is joined again
      buffer = budget.tryAcquire(size + 1);
      if (!buffer) {
        // Room must be waited for: without the file open, which is opened again once room is had.
        file->reset();
        st.room = budget.join(size + 1);
        if (!st.room) {
          busy(reply, "too many file replies at once; try again shortly");
          return;
        }
        parkFor(reply, state, deadline, afterRoom);
        return;
      }
    }
    const Result<bool> same = ReadSlicer::shared().readTwice(reads, *file, buffer.data(), size);
    if (!same) {
      writeJSONError(reply, 404, missing);
      return;
    }
    const Result<FileVersion> after = reads.version(*file);
    file->reset();  // what is sent is in the buffer
    if (*same && after && *after == *before && size == 0) {
      // An empty read may be a truncate under way: the size is set before the time (ext4 gives
      // size 0 with the previous version's time while the old blocks are freed), and an empty
      // file reads the same twice. It is served only once the same empty version has stood over
      // the quiet time, by which the truncate has set its time, or the game has written again.
      const auto seenAt = Clock::now();
      if (emptySeen != *before) {
        emptySeen = *before;
        emptySeenAt = seenAt;
      }
      const auto stood = seenAt - emptySeenAt;
      if (stood < limits.fileQuietTime) {
        if (seenAt + (limits.fileQuietTime - stood) > deadline) break;
        parkFor(reply, state, seenAt + (limits.fileQuietTime - stood), goOn);
        return;  // and look again then
      }
    }
    if (*same && after && *after == *before) {
      // From here on the reply only waits for its client: one that holds its room long while
      // others wait (its client stopped reading) is given up. Not before: a reply still waiting
      // for its file to be quiet has nothing sent yet, and giving it up would leave its client
      // with no answer at all.
      auto body = std::make_shared<FileBody>();
      body->giveUp = reply.giveUpHandle();
      body->lease = std::move(buffer);
      if (body->giveUp) {
        body->lease.onWanted([](void* f) { (*static_cast<const std::function<void()>*>(f))(); }, &body->giveUp);
      }
      writeHead(reply, *before);
      const std::string_view bytes(body->lease.data(), size);
      const std::shared_ptr<FileBody> held = body;  // the bytes stay while they are copied below
      reply.writeBody(bytes, std::move(body));
      // Noted once the reply has been handed to the socket: a reply that makes the copy does not
      // wait for it before its first byte goes.
      if (st.copies != nullptr && size > 0) st.copies->noteVerified(name, path, *before, bytes);
      return;
    }
    ++attempt;
    if (Clock::now() >= deadline) break;
  }
  busy(reply, std::string(name) + " is being written; try again shortly");
}

}  // namespace

FileReads systemFileReads() {
  return {openRegularFile, fileVersion, readAt, now};
}

void serveSnapshotFile(Reply& reply, std::string_view name, FileBudget& budget, const FileReads& reads,
                       const ServeLimits& limits, FileCopies* copies) {
  // The name is only compared, never interpreted, so nothing but these four files is reachable.
  if (std::find(snapshotFiles.begin(), snapshotFiles.end(), name) == snapshotFiles.end()) {
    writeJSONError(reply, 404, "unknown file");
    return;
  }
  goOn(reply, std::make_shared<FileReplyState>(name, budget, reads, limits, copies));
}

}  // namespace mirel
