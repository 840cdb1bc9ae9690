#include "api/file_copy.h"

#include <algorithm>
#include <utility>

namespace mirel {

std::chrono::nanoseconds FileCopies::clockOffset() {
  return std::chrono::system_clock::now().time_since_epoch() - std::chrono::steady_clock::now().time_since_epoch();
}

void FileCopies::dropAllIfClockSet() {
  if (entries_.empty()) return;
  const auto moved = clockOffset() - offset_;
  if (moved > kClockSet || moved < -kClockSet) entries_.clear();
}

std::vector<FileCopies::Entry>::iterator FileCopies::entryOf(std::string_view name) {
  return std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.name == name; });
}

std::shared_ptr<const KeptCopy> FileCopies::find(std::string_view name, std::string_view path,
                                                   const FileVersion& version) {
  std::shared_ptr<const KeptCopy> dropped;  // closed outside the lock
  const std::lock_guard lock(mutex_);
  dropAllIfClockSet();
  const auto it = entryOf(name);
  if (it == entries_.end()) return nullptr;
  if (it->path == path && sameStamp(it->version, version)) {
    // Held by the cache alone, or also by a reply that is sending it. Every share of a copy is
    // taken here under the lock; one given back meanwhile only makes a reply read its file.
    return it->copy.use_count() == 1 ? it->copy : nullptr;
  }
  dropped = std::move(it->copy);
  entries_.erase(it);
  return nullptr;
}

void FileCopies::noteVerified(std::string_view name, std::string_view path, const FileVersion& version,
                              std::string_view bytes) {
  if (!supported()) return;
  const auto same = [&](const Entry& e) { return e.path == path && sameStamp(e.version, version); };
  std::shared_ptr<const KeptCopy> replaced;  // closed outside the lock
  {
    const std::lock_guard lock(mutex_);
    dropAllIfClockSet();
    if (entries_.empty()) offset_ = clockOffset();
    const auto it = entryOf(name);
    if (it == entries_.end()) {
      entries_.push_back(Entry{std::string(name), std::string(path), version, nullptr});
      return;
    }
    if (!same(*it)) {
      replaced = std::move(it->copy);
      *it = Entry{std::string(name), std::string(path), version, nullptr};
      return;
    }
    if (it->copy) return;  // another reply has kept it
  }
  // The second time: the copy is made without the lock (a millisecond for 4 MiB), and kept if
  // the version is still the one noted.
  if (!onFineTimes(std::string(path))) return;
  std::shared_ptr<const KeptCopy> copy = KeptCopy::make(bytes, folder_);
  if (!copy) return;
  const std::lock_guard lock(mutex_);
  dropAllIfClockSet();
  const auto it = entryOf(name);
  if (it != entries_.end() && same(*it) && !it->copy) it->copy = std::move(copy);
}

void FileCopies::drop(std::string_view name) {
  std::shared_ptr<const KeptCopy> dropped;
  const std::lock_guard lock(mutex_);
  const auto it = entryOf(name);
  if (it == entries_.end()) return;
  dropped = std::move(it->copy);
  entries_.erase(it);
}

void FileCopies::clear() {
  std::vector<Entry> dropped;
  const std::lock_guard lock(mutex_);
  dropped.swap(entries_);
}

size_t FileCopies::heldBytes() {
  const std::lock_guard lock(mutex_);
  size_t n = 0;
  for (const Entry& e : entries_) n += e.copy ? e.copy->size() : 0;
  return n;
}

}  // namespace mirel
