// Whose a process is, natively: its /proc/<pid>/status.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string>

#include "winplat/posix.h"
#include "winplat/process_user.h"

namespace mirel {
namespace {

// The value of the line "<name>:\t..." of a status text, without the name; nullopt-like empty
// view when missing.
std::string_view statusField(std::string_view status, std::string_view name) {
  size_t at = 0;
  while (at < status.size()) {
    const size_t eol = status.find('\n', at);
    const std::string_view line = status.substr(at, eol == std::string_view::npos ? std::string_view::npos : eol - at);
    if (line.size() > name.size() && line.starts_with(name) && line[name.size()] == ':') {
      std::string_view value = line.substr(name.size() + 1);
      value.remove_prefix(std::min(value.find_first_not_of(" \t"), value.size()));
      return value;
    }
    if (eol == std::string_view::npos) break;
    at = eol + 1;
  }
  return {};
}

// The first `count` numbers of a field such as "Uid:\t1000\t1000\t1000\t1000".
bool leadingNumbers(std::string_view value, uint32_t* out, int count) {
  for (int i = 0; i < count; ++i) {
    value.remove_prefix(std::min(value.find_first_not_of(" \t"), value.size()));
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), out[i]);
    if (ec != std::errc()) return false;
    value.remove_prefix(static_cast<size_t>(end - value.data()));
  }
  return true;
}

// /proc/<pid>/status, read with one read (it is about 1.5 KiB); empty when it cannot be read.
size_t readStatus(uint32_t pid, char* buf, size_t size) {
  const std::string path = "/proc/" + std::to_string(pid) + "/status";
  const posix::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return 0;
  ssize_t n;
  do {
    n = ::read(fd.get(), buf, size);
  } while (n < 0 && errno == EINTR);
  return n > 0 ? static_cast<size_t>(n) : 0;
}

}  // namespace

bool ownLiveFromProcStatus(std::string_view status, uint32_t ownUid) {
  const std::string_view state = statusField(status, "State");
  if (state.empty() || state[0] == 'Z' || state[0] == 'X') return false;
  uint32_t uids[2];
  // The real and the effective uid: a process that the player started, and that acts as the player.
  return leadingNumbers(statusField(status, "Uid"), uids, 2) && uids[0] == ownUid && uids[1] == ownUid;
}

ProcessUser processUser(uint32_t pid) {
  char buf[4096];
  const size_t n = readStatus(pid, buf, sizeof buf);
  uint32_t uids[2];
  if (n == 0 || !leadingNumbers(statusField({buf, n}, "Uid"), uids, 2)) return ProcessUser::Denied;
  const uint32_t own = static_cast<uint32_t>(::geteuid());
  return uids[0] == own && uids[1] == own ? ProcessUser::ThisUser : ProcessUser::OtherUser;
}

bool isOwnLiveProcess(uint32_t pid) {
  char buf[4096];
  const size_t n = readStatus(pid, buf, sizeof buf);
  return n > 0 && ownLiveFromProcStatus({buf, n}, static_cast<uint32_t>(::geteuid()));
}

}  // namespace mirel
