// Whose a process is, on Windows: its token's user SID against the helper's own; where the token
// is closed to the helper, its session.
#include <windows.h>

#include <vector>

#include "winplat/process_user.h"
#include "winplat/win32.h"

namespace mirel {
namespace {

// The TOKEN_USER of a token, in a buffer of its own size; empty on failure.
std::vector<BYTE> tokenUser(HANDLE token) {
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  if (size == 0) return {};
  std::vector<BYTE> buffer(size);
  if (!GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) return {};
  return buffer;
}

// The helper's own user; read once (a process's user never changes).
const std::vector<BYTE>& ownUser() {
  static const std::vector<BYTE> user = [] {
    win::UniqueHandle token;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, token.put())) return std::vector<BYTE>();
    return tokenUser(token.get());
  }();
  return user;
}

PSID sidOf(const std::vector<BYTE>& user) { return reinterpret_cast<const TOKEN_USER*>(user.data())->User.Sid; }

bool sameSession(uint32_t pid) {
  DWORD theirs = 0, ours = 0;
  return ProcessIdToSessionId(pid, &theirs) && ProcessIdToSessionId(GetCurrentProcessId(), &ours) &&
         theirs == ours;
}

}  // namespace

ProcessUser processUser(uint32_t pid) {
  const win::UniqueHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process) return ProcessUser::Denied;
  win::UniqueHandle token;
  if (!OpenProcessToken(process.get(), TOKEN_QUERY, token.put())) {
    // A process of the helper's own user lets it read its token, except one that runs elevated
    // or protected; its session still tells the player's desktop from another user's.
    DWORD theirs = 0;
    if (!ProcessIdToSessionId(pid, &theirs)) return ProcessUser::Denied;
    return sameSession(pid) ? ProcessUser::ThisUser : ProcessUser::OtherUser;
  }
  const std::vector<BYTE> theirs = tokenUser(token.get());
  const std::vector<BYTE>& ours = ownUser();
  if (theirs.empty() || ours.empty()) return ProcessUser::Denied;
  return EqualSid(sidOf(theirs), sidOf(ours)) ? ProcessUser::ThisUser : ProcessUser::OtherUser;
}

bool isOwnLiveProcess(uint32_t pid) {
  // The player's game runs on the player's desktop: the same user signed in again elsewhere (a
  // remote session) is not playing here.
  return processUser(pid) == ProcessUser::ThisUser && sameSession(pid);
}

}  // namespace mirel
