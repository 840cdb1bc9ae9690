// Whose a process is: the helper serves, and counts as the game, only what the player's own user
// runs, since one computer may have several users signed in at once.
#pragma once

#include <cstdint>
#include <string_view>

namespace mirel {

enum class ProcessUser {
  ThisUser,   // the helper's own user (Windows: its token's user SID is the helper's, or where its
              // token is closed to the helper, it runs in the helper's session; natively its uid)
  OtherUser,  // another user's, or (Windows) another session's
  Denied,     // the helper may not look at it (Windows: it cannot be opened), or it has gone:
              // never the player's
};

// The user of the process `pid`. Thread-safe.
ProcessUser processUser(uint32_t pid);

// Whether `pid` is a live process of the helper's own user: ThisUser, and natively not a zombie
// (a game that has exited but was never reaped). Every failure reads as false.
bool isOwnLiveProcess(uint32_t pid);

#ifndef _WIN32
// Natively, the decision on /proc/<pid>/status's text: its State is not Z (zombie) or X (dead),
// and its real uid is `ownUid`. False when either line is missing.
bool ownLiveFromProcStatus(std::string_view status, uint32_t ownUid);
#endif

}  // namespace mirel
