// The port's holder from /proc/net/tcp (the listening socket's inode) and the socket links in
// /proc/<pid>/fd.
#include <dirent.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string_view>

#include "winplat/port_holder.h"
#include "winplat/posix.h"

namespace mirel {
namespace {

using posix::UniqueDir;

std::string readLink(const std::string& path) {
  char buf[4096];
  const ssize_t n = readlink(path.c_str(), buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

bool allDigits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// The inode of the socket listening on the port, from the table of this network namespace.
std::optional<std::string> listeningInode(unsigned short port) {
  std::ifstream table("/proc/net/tcp");
  if (!table) return std::nullopt;
  char wantPort[8];
  std::snprintf(wantPort, sizeof wantPort, "%04X", port);
  std::string line;
  std::getline(table, line);  // the column titles
  while (std::getline(table, line)) {
    // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode)) {
      continue;
    }
    const size_t colon = local.find(':');
    if (colon == std::string::npos || state != "0A") continue;  // 0A: listening
    const std::string address = local.substr(0, colon);
    if (local.substr(colon + 1) != wantPort) continue;
    // The address in the kernel's byte order as hex: 127.0.0.1 or 0.0.0.0.
    if (address != "0100007F" && address != "00000000") continue;
    return inode;
  }
  return std::nullopt;
}

}  // namespace

std::optional<PortHolder> portHolder(unsigned short port) {
  const std::optional<std::string> inode = listeningInode(port);
  if (!inode) return std::nullopt;
  const std::string link = "socket:[" + *inode + "]";
  const UniqueDir proc(opendir("/proc"));
  if (!proc) return PortHolder{};
  while (const dirent* entry = readdir(proc.get())) {
    const std::string_view pid = entry->d_name;
    if (!allDigits(pid)) continue;
    const std::string base = "/proc/" + std::string(pid);
    const UniqueDir fds(opendir((base + "/fd").c_str()));
    if (!fds) continue;  // gone, or not ours to look at
    while (const dirent* fd = readdir(fds.get())) {
      if (!allDigits(fd->d_name) || readLink(base + "/fd/" + fd->d_name) != link) continue;
      PortHolder holder;
      std::from_chars(pid.data(), pid.data() + pid.size(), holder.pid);
      const std::string exe = readLink(base + "/exe");
      if (!exe.empty()) {
        holder.exeName = exe.substr(exe.rfind('/') + 1);
      } else {
        std::ifstream comm(base + "/comm");
        std::getline(comm, holder.exeName);
      }
      return holder;
    }
  }
  return PortHolder{};
}

}  // namespace mirel
