// The released Linux helper links the C++ runtime and libgcc statically, and Debian builds them
// against glibc 2.36: they call two functions that older glibc versions lack, and a program that
// names them does not start there at all. The release link redirects both calls here
// (ld --wrap), so that the program needs no glibc newer than 2.34 (Fedora 35, for one):
//
// - _dl_find_object (glibc 2.35), which the unwinder calls while an exception is thrown to find
//   the loaded object that holds a code address and its unwind table;
// - arc4random (glibc 2.36), which std::random_device may call.
#pragma once

#include <dlfcn.h>

#include <cstdint>

namespace mirel {

// What _dl_find_object answers, from the program headers of the loaded objects, as unwinders
// did before glibc 2.35: 0 and `out` filled (dlfo_map_start and dlfo_map_end bound the object's
// loaded segments, dlfo_eh_frame is its PT_GNU_EH_FRAME segment or null, dlfo_link_map its link
// map), or -1 when no loaded object holds `address`. Safe to call from any thread.
int findObjectByHeaders(void* address, dl_find_object* out);

}  // namespace mirel

// glibc's _dl_find_object when the running glibc has it, else findObjectByHeaders.
extern "C" int __wrap__dl_find_object(void* address, dl_find_object* out);

// Four random bytes from the kernel (getrandom, else /dev/urandom); ends the process when
// neither gives any, as glibc's arc4random does.
extern "C" uint32_t __wrap_arc4random();
