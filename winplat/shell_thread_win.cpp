#include "winplat/shell_thread_win.h"

#include <windows.h>
#include <objbase.h>

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "winplat/win32.h"

namespace mirel {
namespace {

struct Task {
  std::function<void()> work;
  std::mutex mutex;
  std::condition_variable doneChanged;
  bool done = false;  // guarded by mutex
};

class ShellThread {
 public:
  // Starts the thread; false when it could not be started.
  bool start() {
    wake_.reset(CreateEventW(nullptr, FALSE, FALSE, nullptr));
    if (!wake_) return false;
    try {
      // Never joined: the process ends with this thread waiting for work.
      std::thread([this] { loop(); }).detach();
    } catch (const std::system_error&) {
      return false;
    }
    return true;
  }

  void post(std::shared_ptr<Task> task) {
    {
      const std::lock_guard lock(mutex_);
      queue_.push_back(std::move(task));
    }
    SetEvent(wake_.get());
  }

 private:
  void loop() {
    // A single-threaded apartment: it must dispatch window messages while it waits, which COM
    // uses for calls into the apartment.
    const HRESULT init = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    (void)init;  // without COM the shell still opens what needs none
    HANDLE wake = wake_.get();
    for (;;) {
      const DWORD r = MsgWaitForMultipleObjectsEx(1, &wake, INFINITE, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
      if (r == WAIT_OBJECT_0 + 1) {
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
          TranslateMessage(&msg);
          DispatchMessageW(&msg);
        }
        continue;
      }
      if (r != WAIT_OBJECT_0) {
        Sleep(10);  // a failing wait is not retried at once
      }
      for (;;) {
        std::shared_ptr<Task> task;
        {
          const std::lock_guard lock(mutex_);
          if (queue_.empty()) break;
          task = std::move(queue_.front());
          queue_.pop_front();
        }
        try {
          task->work();
        } catch (...) {
          // A failed open is not reported; the thread goes on serving others.
        }
        const std::lock_guard lock(task->mutex);
        task->done = true;
        task->doneChanged.notify_all();
      }
    }
  }

  win::UniqueHandle wake_;
  std::mutex mutex_;
  std::deque<std::shared_ptr<Task>> queue_;  // guarded by mutex_
};

// The shell thread, started on first use; null when it could not be started. Never destroyed:
// its thread runs until the process ends.
ShellThread* shellThread() {
  static ShellThread* const thread = [] {
    auto* t = new ShellThread;
    if (t->start()) return t;
    delete t;
    return static_cast<ShellThread*>(nullptr);
  }();
  return thread;
}

}  // namespace

bool runOnShellThread(std::function<void()> work, std::chrono::milliseconds wait) {
  ShellThread* thread = shellThread();
  if (thread == nullptr) return false;
  auto task = std::make_shared<Task>();
  task->work = std::move(work);
  thread->post(task);
  std::unique_lock lock(task->mutex);
  return task->doneChanged.wait_for(lock, wait, [&task] { return task->done; });
}

}  // namespace mirel
