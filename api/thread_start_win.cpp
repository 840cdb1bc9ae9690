#include <windows.h>
#include <process.h>

#include <cstdint>
#include <new>

#include "api/thread_start.h"
#include "winplat/platform.h"

namespace mirel {
namespace {

// The failure of the system call `call` with the system's `code`: its text, after the call's name.
std::unexpected<Error> failed(const char* call, int code) {
  return std::unexpected(windowsError(call, static_cast<uint32_t>(code)));
}

struct ThreadStart {
  void (*fn)(void*);
  void* arg;
};

unsigned __stdcall threadMain(void* p) {
  const ThreadStart start = *static_cast<ThreadStart*>(p);
  delete static_cast<ThreadStart*>(p);
  start.fn(start.arg);
  return 0;
}

}  // namespace

Status startThread(void (*fn)(void*), void* arg, size_t stackBytes) {
  auto* start = new (std::nothrow) ThreadStart{fn, arg};
  if (start == nullptr) return failed("new", ERROR_NOT_ENOUGH_MEMORY);
  const uintptr_t thread = _beginthreadex(nullptr, static_cast<unsigned>(stackBytes), threadMain, start,
                                          STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (thread == 0) {
    const int code = static_cast<int>(GetLastError());
    delete start;
    return failed("_beginthreadex", code);
  }
  CloseHandle(reinterpret_cast<HANDLE>(thread));
  return ok();
}

}  // namespace mirel
