#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <thread>

#include "snapshots/folder_watch.h"
#include "winplat/posix.h"

namespace mirel {

struct FolderWatch::Impl {
  posix::UniqueFd wakeFd{::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)};
  posix::UniqueFd inotifyFd;
  int wd = -1;

  // Reads every event queued now; false when one of them says that the watch has ended.
  bool drainEvents() {
    alignas(inotify_event) char buf[4096];
    bool alive = true;
    for (;;) {
      const ssize_t n = ::read(inotifyFd.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
        // The folder itself went (IN_IGNORED follows its removal, its file system's unmount and
        // inotify_rm_watch); an overflow lost events, which matters not: the caller looks anyway.
        if (e->wd == wd && (e->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT))) alive = false;
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      }
    }
    return alive;
  }

  void drainWake() {
    uint64_t count = 0;
    while (::read(wakeFd.get(), &count, sizeof count) < 0 && errno == EINTR) {
    }
  }
};

FolderWatch::FolderWatch() : impl_(std::make_unique<Impl>()) {}
FolderWatch::~FolderWatch() = default;

bool FolderWatch::watch(const std::string& folder) {
  unwatch();
  if (folder.empty() || folder.find('\0') != std::string::npos) return false;
  if (!impl_->inotifyFd) impl_->inotifyFd.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!impl_->inotifyFd) return false;
  constexpr uint32_t kMask = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_CREATE | IN_DELETE | IN_MOVED_FROM |
                             IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
  impl_->wd = ::inotify_add_watch(impl_->inotifyFd.get(), folder.c_str(), kMask);
  return impl_->wd >= 0;
}

void FolderWatch::unwatch() {
  if (impl_->wd < 0) return;
  (void)::inotify_rm_watch(impl_->inotifyFd.get(), impl_->wd);  // fails only when the watch has ended already
  impl_->wd = -1;
  // What was queued for the old folder (its IN_IGNORED among it) is not news of the next one.
  (void)impl_->drainEvents();
}

bool FolderWatch::watching() const { return impl_->wd >= 0; }

FolderWatch::Outcome FolderWatch::wait(std::chrono::milliseconds timeout) {
  if (!impl_->wakeFd) {
    std::this_thread::sleep_for(std::min(timeout, std::chrono::milliseconds(50)));
    return Outcome::TimedOut;
  }
  pollfd fds[2] = {{impl_->wakeFd.get(), POLLIN, 0}, {impl_->inotifyFd.get(), POLLIN, 0}};
  const nfds_t count = impl_->wd >= 0 ? 2 : 1;
  const auto ms = std::clamp<int64_t>(timeout.count(), 0, 24 * 3600 * 1000);
  if (::poll(fds, count, static_cast<int>(ms)) <= 0) return Outcome::TimedOut;
  if (fds[0].revents != 0) {
    impl_->drainWake();
    return Outcome::Woken;
  }
  if (count == 2 && fds[1].revents != 0) {
    if (!impl_->drainEvents()) impl_->wd = -1;  // the kernel has dropped the watch itself
    return Outcome::Changed;
  }
  return Outcome::TimedOut;
}

void FolderWatch::wake() {
  if (!impl_->wakeFd) return;
  const uint64_t one = 1;
  while (::write(impl_->wakeFd.get(), &one, sizeof one) < 0 && errno == EINTR) {
  }
}

}  // namespace mirel
