// The stand-ins that let the released Linux helper run on glibc 2.34, against glibc's own
// functions (this test runs where glibc has them).
#ifndef _WIN32

#include "app/glibc_compat.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/auxv.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

int aFunctionOfThisProgram() { return 7; }
int aVariableOfThisProgram = 1;

struct Place {
  std::string name;
  void* address;
};

// The unwinder must get the same answers from the fallback as from glibc.
TEST(GlibcCompat, FindsTheObjectsThatGlibcFinds) {
  int onTheStack = 0;
  const std::unique_ptr<char[]> onTheHeap(new char[1 << 20]);  // large: a mapping of its own
  const std::vector<Place> places = {
      {"function of the program", reinterpret_cast<void*>(&aFunctionOfThisProgram)},
      {"variable of the program", &aVariableOfThisProgram},
      {"function of libc", dlsym(RTLD_DEFAULT, "getpid")},
      {"function of libstdc++", dlsym(RTLD_DEFAULT, "_ZSt9terminatev")},
      {"function of the dynamic loader", dlsym(RTLD_DEFAULT, "_dl_find_object")},
      {"the vDSO", reinterpret_cast<void*>(getauxval(AT_SYSINFO_EHDR) + 64)},
      {"the stack", &onTheStack},
      {"the heap", onTheHeap.get() + 4096},
      {"null", nullptr},
  };
  for (const Place& p : places) {
    SCOPED_TRACE(p.name);
    dl_find_object want{}, headers{}, wrapped{};
    const int wantResult = _dl_find_object(p.address, &want);
    ASSERT_EQ(mirel::findObjectByHeaders(p.address, &headers), wantResult);
    ASSERT_EQ(__wrap__dl_find_object(p.address, &wrapped), wantResult);
    if (wantResult != 0) continue;
    for (const dl_find_object* got : {&headers, &wrapped}) {
      EXPECT_EQ(got->dlfo_eh_frame, want.dlfo_eh_frame);
      EXPECT_EQ(got->dlfo_link_map, want.dlfo_link_map);
      EXPECT_EQ(got->dlfo_map_start, want.dlfo_map_start);
      EXPECT_EQ(got->dlfo_map_end, want.dlfo_map_end);
    }
    EXPECT_NE(headers.dlfo_eh_frame, nullptr);
  }
}

TEST(GlibcCompat, RandomWordsDiffer) {
  std::set<uint32_t> seen;
  for (int i = 0; i < 64; ++i) seen.insert(__wrap_arc4random());
  EXPECT_GT(seen.size(), 60u);  // among 64 draws of 32 bits, even one repeat is rare (1 in 2 million)
}

}  // namespace

#endif
