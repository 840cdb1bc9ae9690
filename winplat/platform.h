// The operating-system operations that the rest of the program uses. Each has a Windows
// implementation (*_win.cpp, thin wrappers over the Win32 calls) and a POSIX counterpart
// (*_posix.cpp) for the native headless build. Text is UTF-8 here; the Windows side converts
// to UTF-16 at the call and back from its result.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "winplat/result.h"
#include "winplat/unique.h"

// The registry key handle type of windows.h, declared here so that no system header is needed.
struct HKEY__;

namespace mirel {

// The system's message text for `code`, a code of this platform's system (US English first,
// then the default language), with trailing line ends removed; when the system has none,
// "winapi error #<code>" on Windows and "error #<code>" on POSIX.
std::string errorText(uint32_t code);
// The same for a code of any domain: no system text fits a code of another domain, which is
// given as its number, "error #<value>".
inline std::string errorText(ErrorCode code) {
  return code.domain == kSystemDomain ? errorText(code.value) : "error #" + std::to_string(code.value);
}
// The one way to turn a system code into an Error: its code, and the text "<context>: <system
// text>", or the system text alone when `context` is empty. The context says what was being
// done, e.g. errnoError("opening the snapshot folder", errno).
#ifdef _WIN32
Error windowsError(std::string_view context, uint32_t code);  // a Windows code (GetLastError)
#else
Error errnoError(std::string_view context, int code);  // an errno value
#endif
// An Error carrying systemCode(code) and errorText(code), with no context: windowsError or
// errnoError with an empty one.
Error systemError(uint32_t code);

// ---- Registry ---------------------------------------------------------------------------
enum class Hive { CurrentUser, LocalMachine };
enum class KeyAccess : uint32_t { Query = 1 /* KEY_QUERY_VALUE */, SetValue = 2 /* KEY_SET_VALUE */ };

// An open registry key (an HKEY: windows.h names it HKEY__*), closed with RegCloseKey. Never a
// predefined key such as HKEY_CURRENT_USER. The native build has no registry and never holds one.
struct RegKeyTraits {
  using type = HKEY__*;
  static type invalid() noexcept { return nullptr; }
  static bool valid(type h) noexcept { return h != nullptr; }
  static void close(type h) noexcept;
};
using RegKey = Unique<RegKeyTraits>;

Result<RegKey> openKey(Hive hive, std::string_view subkey, KeyAccess access);
// Creates (or opens) HKEY_CURRENT_USER\<subkey> and the keys on the way, for KEY_SET_VALUE.
Result<RegKey> createKey(std::string_view subkey);
// REG_SZ or REG_EXPAND_SZ (never expanded), up to the first NUL; other types fail with the
// text "unexpected key value type".
Result<std::string> readText(const RegKey& key, std::string_view name);
// Writes REG_SZ; the empty name is the key's default value.
Status writeText(const RegKey& key, std::string_view name, std::string_view text);
Status deleteValue(const RegKey& key, std::string_view name);

// ---- Processes, shell, message box, executable -------------------------------------------
// Calls `visit` with the executable file name and the process id of each running process, in the
// system's order, until `visit` returns true. Returns true exactly when `visit` did; every failure
// (no process list, a failing step of the walk) ends the walk and returns false. Every process of
// the system is listed, whoever runs it (winplat/process_user.h tells whose it is).
bool anyProcess(const std::function<bool(std::string_view exeName, uint32_t pid)>& visit);

// Hands `target` to the shell's "open" verb (the default browser for a web address). A failure
// goes to reportFailure (winplat/diagnostics.h); the caller learns nothing of it.
void shellOpen(std::string_view target);
#ifndef _WIN32
// Whether `program` is an executable file in a folder of PATH (/usr/local/bin:/usr/bin:/bin
// when PATH is unset), as a spawn by name would find it.
bool onPath(std::string_view program);
// Whether shellOpen has an opener to hand a link to: xdg-open or gio on the PATH. Without either
// (a minimal system, a container), nothing can start the game's link.
bool canOpenLinks();
#endif

// Message box flags.
inline constexpr unsigned kMessageInformation = 0x40;  // MB_OK | MB_ICONINFORMATION
inline constexpr unsigned kMessageWarning = 0x30;      // MB_OK | MB_ICONWARNING
// A modal message box without owner; returns when the user closes it (at once, after telling
// reportFailure, when no box can be shown).
void message(std::string_view caption, std::string_view text, unsigned flags);

// The running executable's full path.
Result<std::string> executablePath();

// ---- Environment and files ------------------------------------------------------------------
// The value of an environment variable (UTF-16 on Windows, converted), or nullopt when unset.
std::optional<std::string> environment(std::string_view name);

// A file system time: seconds since 1970-01-01T00:00:00Z (negative before) and nanoseconds.
struct FileTime {
  int64_t sec = 0;
  uint32_t nsec = 0;  // [0, 1e9)
  friend auto operator<=>(const FileTime&, const FileTime&) = default;
};
// The wall clock now, as a FileTime.
FileTime now();
// The last-write time of `path`, following links; any kind of entry (a folder counts).
Result<FileTime> fileModified(std::string_view path);
#ifndef _WIN32
// Reads the whole file at `path` into `out`, replacing its contents (for the small text files of
// the POSIX side: Steam's library list, desktop entries). On failure `out` holds nothing of
// value; nothing partial is ever reported as success.
Status readWholeFile(std::string_view path, std::string& out);
// The names in a folder, without "." and "..", in the order the system gives them; fails with
// the errno of opendir or readdir.
Result<std::vector<std::string>> listDirectory(const std::string& folder);

// Starting another program (no shell: argv[0] is looked up in PATH). It inherits no
// descriptor above 2, so a browser that outlives the helper holds none of its sockets.
struct ProgramStart {
  std::vector<std::string> argv;
  bool quiet = false;  // standard input, output and error on /dev/null
};
// Starts the program; its process id, which the caller must wait for (waitProgram).
Result<int> startProgram(const ProgramStart& start);
// Waits for a started program to end: its exit status; an error when it was ended by a signal
// or cannot be waited for.
Result<int> waitProgram(int pid);
// Both: starts the program and waits for its end.
Result<int> runProgram(const ProgramStart& start);
#endif

// A file opened for reading, closed when it goes out of scope: a descriptor, or a HANDLE on
// Windows (INVALID_HANDLE_VALUE is -1, and no open gives NULL). Move-only.
struct OpenFileTraits {
  using type = intptr_t;
  static intptr_t invalid() noexcept { return -1; }
  static bool valid(intptr_t h) noexcept { return h != -1; }
  static void close(intptr_t h) noexcept;
};
using OpenFile = Unique<OpenFileTraits>;

// What tells one version of an open file from another: its size and last-write time, which ==
// compares (an open file keeps its version when another file takes its name). Natively also the
// file itself (device and inode) and its change time, which every write, every setting of the
// times and every change of its names moves, and which no program can set back (zero on
// Windows): sameStamp compares them too, for what is kept across requests.
struct FileVersion {
  uint64_t size = 0;
  FileTime modified;
  uint64_t device = 0;
  uint64_t inode = 0;
  FileTime changed;
  friend bool operator==(const FileVersion& a, const FileVersion& b) {
    return a.size == b.size && a.modified == b.modified;
  }
  friend bool sameStamp(const FileVersion& a, const FileVersion& b) {
    return a == b && a.device == b.device && a.inode == b.inode && a.changed == b.changed;
  }
};

// Opens `path` for reading when it is a regular file of this user's, reached without a link in
// its own place (links among the folders above it are followed). Anything else fails: a folder,
// and natively a FIFO, socket or device, whose reads could wait for ever (kErrorInvalidData); a
// symbolic link (natively errno ELOOP; on Windows a symbolic link or junction, kErrorInvalidData);
// a file that another user owns (natively; errno EACCES); a file with more than one name, a hard
// link (kErrorInvalidData). Opening never waits either (natively
// O_NONBLOCK, which regular files ignore). On Windows the file is shared for read, write and
// delete, so that a writer is never hindered.
Result<OpenFile> openRegularFile(std::string_view path);
// The size and last-write time of the open file, read from the handle itself.
Result<FileVersion> fileVersion(const OpenFile& file);
// Reads up to `n` bytes at `offset` into `p`, as many reads as it takes: the count, which is
// less than `n` only at the end of the file.
Result<size_t> readAt(const OpenFile& file, uint64_t offset, char* p, size_t n);

}  // namespace mirel
