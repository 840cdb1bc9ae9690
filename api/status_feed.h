// What the event stream sends: the status record as it is now.
#pragma once

#include <cstdint>
#include <string>

namespace mirel {

// The source of the event stream's status records. The serving loop holds one while it serves
// streams; it never blocks on it for long, because it asks from the thread that also accepts.
class StatusFeed {
 public:
  virtual ~StatusFeed() = default;

  // The status record as the status endpoint would answer it now (its JSON text), with a number
  // that changes whenever the record does. Cheap when nothing has changed: the feed watches the
  // folder and the clock on its own and walks the processes at most every 2 s while watched.
  struct Snapshot {
    uint64_t serial = 0;
    std::string json;
  };
  virtual Snapshot current() = 0;

  // Whether any stream is open: the feed watches (and walks processes) only while one is.
  virtual void setWatched(bool watched) = 0;
};

}  // namespace mirel
