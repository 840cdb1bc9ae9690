#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <new>

#include "api/thread_start.h"
#include "winplat/platform.h"

namespace mirel {
namespace {

// The failure of the system call `call` with the system's `code`: its text, after the call's name.
std::unexpected<Error> failed(const char* call, int code) {
  return std::unexpected(errnoError(call, code));
}

struct ThreadStart {
  void (*fn)(void*);
  void* arg;
};

void* threadMain(void* p) {
  const ThreadStart start = *static_cast<ThreadStart*>(p);
  delete static_cast<ThreadStart*>(p);
  start.fn(start.arg);
  return nullptr;
}

}  // namespace

Status startThread(void (*fn)(void*), void* arg, size_t stackBytes) {
  auto* start = new (std::nothrow) ThreadStart{fn, arg};
  if (start == nullptr) return failed("new", ENOMEM);
  pthread_attr_t attr;
  if (const int rc = pthread_attr_init(&attr); rc != 0) {
    delete start;
    return failed("pthread_attr_init", rc);
  }
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_attr_setstacksize(&attr, std::max<size_t>(stackBytes, PTHREAD_STACK_MIN));
  pthread_t thread;
  const int rc = pthread_create(&thread, &attr, threadMain, start);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete start;
    return failed("pthread_create", rc);
  }
  return ok();
}

}  // namespace mirel
