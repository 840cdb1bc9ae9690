// The port's holder from the system's table of listening TCP sockets with their owning process.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>
#include <wtsapi32.h>

#include <vector>

#include "winplat/port_holder.h"
#include "winplat/process_user.h"
#include "winplat/win32.h"

namespace mirel {
namespace {

// "DOMAIN\name" of the user signed in to `session`, or "".
std::string sessionUser(DWORD session) {
  std::string name;
  for (WTS_INFO_CLASS part : {WTSDomainName, WTSUserName}) {
    LPWSTR text = nullptr;
    DWORD bytes = 0;
    if (!WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, session, part, &text, &bytes) || text == nullptr) {
      return "";
    }
    const std::string piece = win::narrow(text, wcslen(text));
    WTSFreeMemory(text);
    if (!piece.empty()) name += (name.empty() ? "" : "\\") + piece;
  }
  return name;
}

// "DOMAIN\name" of the user whose token `process` holds, or "".
std::string processAccount(HANDLE process) {
  win::UniqueHandle token;
  if (!OpenProcessToken(process, TOKEN_QUERY, token.put())) return "";
  DWORD size = 0;
  GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  if (size == 0) return "";
  std::vector<BYTE> user(size);
  if (!GetTokenInformation(token.get(), TokenUser, user.data(), size, &size)) return "";
  wchar_t name[256], domain[256];
  DWORD nameLength = 256, domainLength = 256;
  SID_NAME_USE use;
  if (!LookupAccountSidW(nullptr, reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid, name, &nameLength, domain,
                         &domainLength, &use)) {
    return "";
  }
  const std::string d = win::narrow(domain, domainLength), n = win::narrow(name, nameLength);
  return d.empty() ? n : d + "\\" + n;
}

// Whose the listener's process is: another user's session (never session 0, the services'),
// or this session's with another user's token (a program started as another user).
void tellUser(PortHolder& holder, HANDLE process) {
  DWORD theirs = 0, ours = 0;
  if (!ProcessIdToSessionId(holder.pid, &theirs) || theirs == 0 || !ProcessIdToSessionId(GetCurrentProcessId(), &ours)) {
    return;
  }
  if (theirs != ours) {
    holder.otherUser = true;
    holder.userName = sessionUser(theirs);
  } else if (process != nullptr && processUser(holder.pid) == ProcessUser::OtherUser) {
    holder.otherUser = true;
    holder.userName = processAccount(process);
  }
}

}  // namespace

std::optional<PortHolder> portHolder(unsigned short port) {
  std::vector<char> buffer(16 * 1024);
  for (int attempt = 0;; ++attempt) {
    DWORD size = static_cast<DWORD>(buffer.size());
    const DWORD rc = GetExtendedTcpTable(buffer.data(), &size, FALSE, AF_INET, TCP_TABLE_OWNER_PID_LISTENER, 0);
    if (rc == NO_ERROR) break;
    // The table grew between the two calls: ask again with what it needs now.
    if (rc != ERROR_INSUFFICIENT_BUFFER || attempt == 4) return std::nullopt;
    buffer.resize(size + 1024);
  }
  const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buffer.data());
  for (DWORD i = 0; i < table->dwNumEntries; ++i) {
    const MIB_TCPROW_OWNER_PID& row = table->table[i];
    if (ntohs(static_cast<u_short>(row.dwLocalPort)) != port) continue;
    if (row.dwLocalAddr != htonl(INADDR_LOOPBACK) && row.dwLocalAddr != htonl(INADDR_ANY)) continue;
    PortHolder holder;
    holder.pid = row.dwOwningPid;
    const win::UniqueHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, row.dwOwningPid));
    if (process) {
      wchar_t path[MAX_PATH * 4];
      DWORD length = static_cast<DWORD>(std::size(path));
      if (QueryFullProcessImageNameW(process.get(), 0, path, &length)) {
        std::wstring_view p(path, length);
        holder.exeName = win::narrow(p.data() + p.rfind(L'\\') + 1, p.size() - (p.rfind(L'\\') + 1));
      }
    }
    tellUser(holder, process.get());
    return holder;
  }
  return std::nullopt;
}

}  // namespace mirel
