// The port's holder from /proc/net/tcp (the listening socket's inode and uid) and the socket
// links in /proc/<pid>/fd.
#include <dirent.h>
#include <pwd.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string_view>
#include <vector>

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

struct Listening {
  std::string inode;
  uint32_t uid = 0;
};

// The user's login name, or "uid <n>" when the system names none.
std::string userName(uint32_t uid) {
  std::vector<char> buf(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(uid, &entry, buf.data(), buf.size(), &found) == 0 && found != nullptr && found->pw_name != nullptr &&
      found->pw_name[0] != '\0') {
    return found->pw_name;
  }
  return "uid " + std::to_string(uid);
}

// The socket listening on the port, from the table of this network namespace.
std::optional<Listening> listeningSocket(unsigned short port) {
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
    Listening found{inode, 0};
    if (std::from_chars(uid.data(), uid.data() + uid.size(), found.uid).ec != std::errc()) continue;
    return found;
  }
  return std::nullopt;
}

}  // namespace

std::optional<PortHolder> portHolder(unsigned short port) {
  const std::optional<Listening> socket = listeningSocket(port);
  if (!socket) return std::nullopt;
  PortHolder found;
  if (socket->uid != static_cast<uint32_t>(geteuid())) {
    found.otherUser = true;
    found.userName = userName(socket->uid);
  }
  const std::string link = "socket:[" + socket->inode + "]";
  const UniqueDir proc(opendir("/proc"));
  if (!proc) return found;
  while (const dirent* entry = readdir(proc.get())) {
    const std::string_view pid = entry->d_name;
    if (!allDigits(pid)) continue;
    const std::string base = "/proc/" + std::string(pid);
    const UniqueDir fds(opendir((base + "/fd").c_str()));
    if (!fds) continue;  // gone, or not ours to look at
    while (const dirent* fd = readdir(fds.get())) {
      if (!allDigits(fd->d_name) || readLink(base + "/fd/" + fd->d_name) != link) continue;
      PortHolder holder = found;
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
  return found;
}

}  // namespace mirel
