// The port's holder from the system's table of listening TCP sockets with their owning process.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>

#include <vector>

#include "winplat/port_holder.h"
#include "winplat/win32.h"

namespace mirel {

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
    return holder;
  }
  return std::nullopt;
}

}  // namespace mirel
