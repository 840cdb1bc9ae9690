// The POSIX counterparts for the native headless build. There is no registry here; processes
// come from /proc, files from open/fstat/read and stat, the shell from xdg-open or gio open.
#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "winplat/diagnostics.h"
#include "winplat/platform.h"
#include "winplat/posix.h"
#include "winplat/read_all.h"

extern char** environ;

namespace mirel {
namespace {

std::unexpected<Error> registryMissing() {
  return fail(kErrorNotSupported, "the registry does not exist on this platform");
}

std::unexpected<Error> lastError() { return std::unexpected(errnoError({}, errno)); }

// A path handed to a C call: a NUL inside would silently cut it short there.
bool usablePath(std::string_view path) { return path.find('\0') == std::string_view::npos; }

using posix::UniqueDir;
using posix::UniqueFd;

// The whole content of a small file (under /proc); nullopt when it cannot be read.
std::optional<std::string> readSmallFile(const std::string& path) {
  std::string text;
  if (!readWholeFile(path, text)) return std::nullopt;
  return text;
}

// Reads /proc/<pid><file> with one read into `buf`: the byte count, or -1 when the file cannot
// be opened or read (the process has gone, or is not ours to look at).
long readProcFile(int procFd, std::string_view pid, std::string_view file, char* buf, size_t size) {
  char path[64];
  if (pid.size() + file.size() >= sizeof path) return -1;
  std::memcpy(path, pid.data(), pid.size());
  std::memcpy(path + pid.size(), file.data(), file.size());
  path[pid.size() + file.size()] = '\0';
  const UniqueFd fd(::openat(procFd, path, O_RDONLY | O_CLOEXEC));
  if (!fd) return -1;
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, size);
    if (n >= 0) return static_cast<long>(n);
    if (errno != EINTR) return -1;
  }
}

// Whether a process's comm may not be the whole file name of the program it runs, so that its
// argv[0] must be read too: comm is unreadable or empty, or as long as the kernel keeps it
// (15 bytes: a longer name is cut short), or the name of Wine's loader, which runs a Windows
// program before (older Wine: instead of) renaming the process after it.
bool commMayHideName(std::string_view comm) {
  constexpr size_t kCommMax = 15;
  return comm.empty() || comm.size() >= kCommMax || comm.starts_with("wine");
}

// The last component of a program path written with either kind of separator.
std::string_view lastComponent(std::string_view path) {
  const size_t slash = path.find_last_of("/\\");
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::string errorText(uint32_t code) {
  char buf[256];
  // The GNU strerror_r returns a pointer to the text (maybe a static one, maybe buf).
  const char* text = strerror_r(static_cast<int>(code), buf, sizeof buf);
  if (text == nullptr || *text == '\0') return "error #" + std::to_string(code);
  return text;
}

Error errnoError(std::string_view context, int code) {
  const std::string text = errorText(static_cast<uint32_t>(code));
  return Error{posixCode(code), context.empty() ? text : std::string(context) + ": " + text};
}

Error systemError(uint32_t code) { return errnoError({}, static_cast<int>(code)); }

Result<std::vector<std::string>> listDirectory(const std::string& folder) {
  const posix::UniqueDir dir(opendir(folder.c_str()));
  if (!dir) return lastError();
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* entry = readdir(dir.get());
    if (entry == nullptr) break;
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  if (errno != 0) return lastError();
  return names;
}

// ---- Registry: not present --------------------------------------------------------------------
void RegKeyTraits::close(type) noexcept {}
Result<RegKey> openKey(Hive, std::string_view, KeyAccess) { return registryMissing(); }
Result<RegKey> createKey(std::string_view) { return registryMissing(); }
Result<std::string> readText(const RegKey&, std::string_view) { return registryMissing(); }
Status writeText(const RegKey&, std::string_view, std::string_view) { return registryMissing(); }
Status deleteValue(const RegKey&, std::string_view) { return registryMissing(); }

// ---- Processes, shell, message box, executable ---------------------------------------------
bool anyProcess(const std::function<bool(std::string_view exeName, uint32_t pid)>& visit) {
  const UniqueDir proc(opendir("/proc"));
  if (!proc) return false;
  const int procFd = dirfd(proc.get());
  // Each file is read with one read into a buffer on the stack: the walk runs on every
  // status request over every process of the machine, so each system call and allocation per
  // process counts. Only an argv[0] longer than the buffer needs more.
  char comm[64];
  char cmdline[4096];
  std::string longArgv0;
  for (;;) {
    errno = 0;
    const dirent* entry = readdir(proc.get());
    if (entry == nullptr) return false;  // the end of the list, or a failing step
    const std::string_view pid = entry->d_name;
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string_view::npos) continue;
    uint32_t id = 0;
    if (std::from_chars(pid.data(), pid.data() + pid.size(), id).ec != std::errc()) continue;
    // A program under Wine shows its Windows file name in one of these: comm holds the name
    // that the loader gave the process, argv[0] the Windows path of the executable. comm alone
    // is enough for most processes, and it is by far the cheaper read (argv[0] is read from the
    // process's memory), so argv[0] is read only where comm may not be the whole name.
    const long commBytes = readProcFile(procFd, pid, "/comm", comm, sizeof comm);
    std::string_view names[2];
    if (commBytes >= 0) {
      std::string_view c(comm, static_cast<size_t>(commBytes));
      if (!c.empty() && c.back() == '\n') c.remove_suffix(1);
      names[0] = c;
      if (!c.empty() && visit(c, id)) return true;
    }
    if (commBytes >= 0 && !commMayHideName(names[0])) continue;
    const long argvBytes = readProcFile(procFd, pid, "/cmdline", cmdline, sizeof cmdline);
    if (argvBytes > 0) {
      std::string_view argv0(cmdline, static_cast<size_t>(argvBytes));
      if (argv0.find('\0') == std::string_view::npos && static_cast<size_t>(argvBytes) == sizeof cmdline) {
        // argv[0] goes on past the buffer: read the whole file.
        longArgv0 = readSmallFile("/proc/" + std::string(pid) + "/cmdline").value_or(std::string());
        argv0 = longArgv0;
      }
      names[1] = lastComponent(argv0.substr(0, argv0.find('\0')));  // argv[0] ends at its NUL
    }
    if (!names[1].empty() && names[1] != names[0] && visit(names[1], id)) return true;
  }
}

namespace {

// Waits for an opener: "" when it ended with status 0, otherwise how it ended.
std::string openerEnd(const Result<int>& pid) {
  if (!pid) return pid.error().text;
  const Result<int> status = waitProgram(*pid);
  if (!status) return status.error().text;
  return *status == 0 ? std::string() : "exit status " + std::to_string(*status);
}

}  // namespace

void shellOpen(std::string_view target) {
  const std::string what = "opening " + std::string(target) + " failed";
  if (!usablePath(target)) {
    reportFailure(what, errorText(EINVAL));
    return;
  }
  // xdg-open first; gio open where xdg-open is missing or fails: outside a desktop session
  // (a systemd user service started before the desktop, a Steam Deck in game mode) the generic
  // xdg-open opens web addresses only with a browser it can find, and other links not at all,
  // while gio open asks the same handler database as the desktop does.
  const std::string link(target);
  Result<int> xdg = startProgram({.argv = {"xdg-open", link}});
  // Reap the openers when they end, without holding up the caller; tell of one that failed.
  auto finish = [link, what](Result<int> first) {
    std::string why = openerEnd(first);
    if (why.empty()) return;
    why = "xdg-open: " + why;
    const std::string gioWhy = openerEnd(startProgram({.argv = {"gio", "open", link}}));
    if (!gioWhy.empty()) reportFailure(what, why + "; gio open: " + gioWhy);
  };
  try {
    std::thread(finish, std::move(xdg)).detach();
  } catch (const std::system_error& e) {
    // No thread to spare: the opener stays a zombie until this process ends.
    reportFailure("waiting for xdg-open failed", e.what());
  }
}

Result<int> startProgram(const ProgramStart& start) {
  if (start.argv.empty()) return fail(posixCode(EINVAL), "no program to start");
  std::vector<std::string> argv = start.argv;
  std::vector<char*> args;
  for (std::string& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  if (const int rc = posix_spawn_file_actions_init(&actions); rc != 0)
    return std::unexpected(errnoError({}, rc));
  int rc = 0;
  if (start.quiet) {
    rc = posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (rc == 0) rc = posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    if (rc == 0) rc = posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
#if defined(__GLIBC__) && (__GLIBC__ > 2 || __GLIBC_MINOR__ >= 34)
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
#endif
  pid_t pid = -1;
  if (rc == 0) rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return std::unexpected(errnoError({}, rc));
  return static_cast<int>(pid);
}

Result<int> waitProgram(int pid) {
  int status = 0;
  pid_t done;
  while ((done = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
  }
  if (done != pid) return lastError();
  if (!WIFEXITED(status)) return fail(posixCode(EINTR), "ended by a signal");
  return WEXITSTATUS(status);
}

Result<int> runProgram(const ProgramStart& start) {
  const Result<int> pid = startProgram(start);
  if (!pid) return std::unexpected(pid.error());
  return waitProgram(*pid);
}

bool onPath(std::string_view program) {
  if (program.empty() || !usablePath(program)) return false;
  const std::string path = environment("PATH").value_or("/usr/local/bin:/usr/bin:/bin");
  size_t start = 0;
  while (start <= path.size()) {
    const size_t end = std::min(path.find(':', start), path.size());
    const std::string dir = path.substr(start, end - start);
    if (!dir.empty() && ::access((dir + "/" + std::string(program)).c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

bool canOpenLinks() { return onPath("xdg-open") || onPath("gio"); }

void reportFailure(std::string_view what, std::string_view why) {
  std::string line = "Mirel Helper: ";
  line.append(what).append(": ").append(why).append("\n");
  // One write, so that lines from several threads stay whole.
  std::fwrite(line.data(), 1, line.size(), stderr);
}

void message(std::string_view caption, std::string_view text, unsigned) {
  std::string line;
  line.append(caption).append(": ").append(text).append("\n");
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

Result<std::string> executablePath() {
  std::string buf(256, '\0');
  for (;;) {
    const ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return lastError();
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);  // possibly cut short: ask again with more room
  }
}

// ---- Environment and files ----------------------------------------------------------------------
std::optional<std::string> environment(std::string_view name) {
  if (!usablePath(name)) return std::nullopt;
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

FileTime now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return {static_cast<int64_t>(ts.tv_sec), static_cast<uint32_t>(ts.tv_nsec)};
}

Result<FileTime> fileModified(std::string_view path) {
  if (!usablePath(path)) return std::unexpected(systemError(EINVAL));
  struct stat st {};
  if (::stat(std::string(path).c_str(), &st) != 0) return lastError();
  return FileTime{static_cast<int64_t>(st.st_mtim.tv_sec), static_cast<uint32_t>(st.st_mtim.tv_nsec)};
}

Status readWholeFile(std::string_view path, std::string& out) {
  out.clear();
  if (!usablePath(path)) return std::unexpected(systemError(EINVAL));
  // O_NONBLOCK: opening a FIFO must not wait for a writer (regular files ignore the flag).
  const UniqueFd fd(::open(std::string(path).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) return lastError();
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return lastError();
  if (S_ISDIR(st.st_mode)) return std::unexpected(systemError(EISDIR));
  if (!S_ISREG(st.st_mode)) return fail(kErrorInvalidData, "not a regular file");
  return readAll(out, st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0, ENOMEM,
                 [&](char* p, size_t n) -> Result<size_t> {
                   for (;;) {
                     const ssize_t got = ::read(fd.get(), p, n);
                     if (got >= 0) return static_cast<size_t>(got);
                     if (errno != EINTR) return lastError();
                   }
                 });
}

void OpenFileTraits::close(intptr_t h) noexcept { ::close(static_cast<int>(h)); }

Result<OpenFile> openRegularFile(std::string_view path) {
  if (!usablePath(path)) return std::unexpected(systemError(EINVAL));
  // O_NOFOLLOW: a link in the file's place (another user's, leading to one of this user's private
  // files) fails with ELOOP instead of being followed.
  OpenFile file(::open(std::string(path).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW));
  if (!file) return lastError();
  struct stat st {};
  if (::fstat(static_cast<int>(file.get()), &st) != 0) return lastError();
  if (!S_ISREG(st.st_mode)) return fail(kErrorInvalidData, "not a regular file");
  if (st.st_uid != ::geteuid()) return fail(posixCode(EACCES), "the file belongs to another user");
  // A game never makes a second name for its file; another user who may write the folder can,
  // for one of this user's private files that they could not read themselves.
  if (st.st_nlink > 1) return fail(kErrorInvalidData, "the file has more than one name (a hard link)");
  return file;
}

Result<FileVersion> fileVersion(const OpenFile& file) {
  struct stat st {};
  if (::fstat(static_cast<int>(file.get()), &st) != 0) return lastError();
  return FileVersion{st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0,
                     {static_cast<int64_t>(st.st_mtim.tv_sec), static_cast<uint32_t>(st.st_mtim.tv_nsec)},
                     static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                     {static_cast<int64_t>(st.st_ctim.tv_sec), static_cast<uint32_t>(st.st_ctim.tv_nsec)}};
}

Result<size_t> readAt(const OpenFile& file, uint64_t offset, char* p, size_t n) {
  size_t got = 0;
  while (got < n) {
    const ssize_t k = ::pread(static_cast<int>(file.get()), p + got, n - got, static_cast<off_t>(offset + got));
    if (k == 0) break;
    if (k < 0) {
      if (errno == EINTR) continue;
      return lastError();
    }
    got += static_cast<size_t>(k);
  }
  return got;
}

}  // namespace mirel
