#include <windows.h>

#include <algorithm>
#include <thread>

#include "snapshots/folder_watch.h"
#include "winplat/win32.h"

namespace mirel {

// One ReadDirectoryChangesW at a time is pending on the folder's handle, completing into
// `changes` and setting `done`. Wine implements it with inotify; a folder on a file system that
// reports nothing (some network shares) simply never completes, and the caller's own timer
// still looks at the folder.
struct FolderWatch::Impl {
  win::UniqueHandle wakeEvent{CreateEventW(nullptr, FALSE, FALSE, nullptr)};
  win::UniqueHandle done{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
  win::UniqueHandle folder;
  OVERLAPPED overlapped{};
  bool pending = false;
  // DWORD-aligned, as the call requires; what it holds is never read.
  alignas(DWORD) char changes[4096];

  bool start() {
    overlapped = OVERLAPPED{};
    overlapped.hEvent = done.get();
    ResetEvent(done.get());
    constexpr DWORD kFilter = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME |
                              FILE_NOTIFY_CHANGE_ATTRIBUTES | FILE_NOTIFY_CHANGE_SIZE |
                              FILE_NOTIFY_CHANGE_LAST_WRITE | FILE_NOTIFY_CHANGE_CREATION;
    pending = ReadDirectoryChangesW(folder.get(), changes, sizeof changes, FALSE, kFilter, nullptr, &overlapped,
                                    nullptr) != 0;
    return pending;
  }

  // Ends the pending call and waits for it to let go of `changes` before the handle closes.
  void stop() {
    if (pending) {
      CancelIoEx(folder.get(), &overlapped);
      DWORD bytes = 0;
      (void)GetOverlappedResult(folder.get(), &overlapped, &bytes, TRUE);  // cancelled: fails by design
      pending = false;
    }
    folder.reset();
  }
};

FolderWatch::FolderWatch() : impl_(std::make_unique<Impl>()) {}
FolderWatch::~FolderWatch() { impl_->stop(); }

bool FolderWatch::watch(const std::string& folder) {
  unwatch();
  if (!impl_->done) return false;
  const Result<std::wstring> path = win::wideExact(folder, ERROR_INVALID_NAME);
  if (!path || path->empty()) return false;
  // FILE_SHARE_DELETE: the game (or anyone) may still rename or remove the folder.
  impl_->folder.reset(CreateFileW(path->c_str(), FILE_LIST_DIRECTORY,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr));
  if (!impl_->folder) return false;
  if (!impl_->start()) {
    impl_->folder.reset();
    return false;
  }
  return true;
}

void FolderWatch::unwatch() { impl_->stop(); }

bool FolderWatch::watching() const { return impl_->pending; }

FolderWatch::Outcome FolderWatch::wait(std::chrono::milliseconds timeout) {
  if (!impl_->wakeEvent) {
    std::this_thread::sleep_for(std::min(timeout, std::chrono::milliseconds(50)));
    return Outcome::TimedOut;
  }
  const HANDLE handles[2] = {impl_->wakeEvent.get(), impl_->done.get()};
  const DWORD count = impl_->pending ? 2 : 1;
  const auto ms = static_cast<DWORD>(std::clamp<int64_t>(timeout.count(), 0, 24 * 3600 * 1000));
  const DWORD got = WaitForMultipleObjects(count, handles, FALSE, ms);
  if (got == WAIT_OBJECT_0) return Outcome::Woken;
  if (got != WAIT_OBJECT_0 + 1) return Outcome::TimedOut;
  DWORD bytes = 0;
  impl_->pending = false;
  const bool completed = GetOverlappedResult(impl_->folder.get(), &impl_->overlapped, &bytes, FALSE) != 0;
  // ERROR_NOTIFY_ENUM_DIR: more changed than the buffer could list, still a change. Any other
  // failure (the folder was removed, its share went away) ends the watch.
  if (completed || GetLastError() == ERROR_NOTIFY_ENUM_DIR) {
    if (!impl_->start()) impl_->folder.reset();
  } else {
    impl_->folder.reset();
  }
  return Outcome::Changed;
}

void FolderWatch::wake() {
  if (impl_->wakeEvent) SetEvent(impl_->wakeEvent.get());
}

}  // namespace mirel
