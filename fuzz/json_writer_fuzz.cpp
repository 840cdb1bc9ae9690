// libFuzzer target: the JSON writer, fed objects read from the fuzzer's bytes. Every input is
// checked by the invariants of fuzz_checks.h.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz/fuzz_checks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string broken =
      mirel::fuzzing::checkJsonWriter({reinterpret_cast<const char*>(data), size});
  if (!broken.empty()) {
    std::fprintf(stderr, "JSON writer invariant broken: %s\n", broken.c_str());
    std::abort();
  }
  return 0;
}
