// Wall clock, file times and file reads on Windows.
#include <windows.h>

#include <algorithm>
#include <utility>

#include "winplat/filetime.h"
#include "winplat/platform.h"
#include "winplat/reparse.h"
#include "winplat/win32.h"

namespace mirel {
namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

static_assert(kAttributeReparsePoint == FILE_ATTRIBUTE_REPARSE_POINT);
static_assert(IsReparseTagNameSurrogate(IO_REPARSE_TAG_SYMLINK) &&
              IsReparseTagNameSurrogate(IO_REPARSE_TAG_MOUNT_POINT) &&
              !IsReparseTagNameSurrogate(IO_REPARSE_TAG_DEDUP));
static_assert(reparseAction(FILE_ATTRIBUTE_REPARSE_POINT, IO_REPARSE_TAG_SYMLINK) == ReparseAction::Refuse);

uint64_t ticksOf(const FILETIME& t) {
  return (static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
}

}  // namespace

FileTime now() {
  FILETIME t;
  GetSystemTimePreciseAsFileTime(&t);
  return fileTimeFromWindows(ticksOf(t));
}

Result<FileTime> fileModified(std::string_view path) {
  const auto wpath = win::wideExact(path, ERROR_INVALID_NAME);
  if (!wpath) return std::unexpected(wpath.error());
  // Opening the entry follows links to their target; backup semantics let a folder open too.
  const win::UniqueHandle file(CreateFileW(wpath->c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr,
                                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!file) return std::unexpected(systemError(GetLastError()));
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(file.get(), &info)) return std::unexpected(systemError(GetLastError()));
  return fileTimeFromWindows(ticksOf(info.ftLastWriteTime));
}

void OpenFileTraits::close(intptr_t h) noexcept { CloseHandle(reinterpret_cast<HANDLE>(h)); }

namespace {

// Opens `wpath` for reading, shared for read, write and delete so that a writer is never hindered.
HANDLE openForReading(const std::wstring& wpath, DWORD flags) {
  return CreateFileW(wpath.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN | flags,
                     nullptr);
}

}  // namespace

Result<OpenFile> openRegularFile(std::string_view path) {
  const auto wpath = win::wideExact(path, ERROR_INVALID_NAME);
  if (!wpath) return std::unexpected(wpath.error());
  // Opened as it is, not through a reparse point: a symbolic link or junction in the file's place
  // is refused. Other reparse points (a cloud file's placeholder, deduplication) are no link to
  // anywhere else, and are opened again the ordinary way so that their data is read.
  OpenFile file(reinterpret_cast<intptr_t>(openForReading(*wpath, FILE_FLAG_OPEN_REPARSE_POINT)));
  if (!file) return std::unexpected(systemError(GetLastError()));
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (!GetFileInformationByHandleEx(reinterpret_cast<HANDLE>(file.get()), FileAttributeTagInfo, &tag, sizeof tag)) {
    return std::unexpected(systemError(GetLastError()));
  }
  switch (reparseAction(tag.FileAttributes, tag.ReparseTag)) {
    case ReparseAction::Read: break;
    case ReparseAction::Refuse: return fail(kErrorInvalidData, "a link, not a file");
    case ReparseAction::Reopen:
      file.reset(reinterpret_cast<intptr_t>(openForReading(*wpath, 0)));
      if (!file) return std::unexpected(systemError(GetLastError()));
      break;
  }
  // Without backup semantics a folder does not open; the type check leaves out pipes and
  // character devices.
  if (GetFileType(reinterpret_cast<HANDLE>(file.get())) != FILE_TYPE_DISK) {
    return fail(kErrorInvalidData, "not a regular file");
  }
  // A game never makes a second name for its file; another user who may write the folder can,
  // for one of this user's private files that they could not read themselves.
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(reinterpret_cast<HANDLE>(file.get()), &info)) {
    return std::unexpected(systemError(GetLastError()));
  }
  if (info.nNumberOfLinks > 1) return fail(kErrorInvalidData, "the file has more than one name (a hard link)");
  return file;
}

Result<FileVersion> fileVersion(const OpenFile& file) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(reinterpret_cast<HANDLE>(file.get()), &info)) {
    return std::unexpected(systemError(GetLastError()));
  }
  return FileVersion{(static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow,
                     fileTimeFromWindows(ticksOf(info.ftLastWriteTime))};
}

Result<size_t> readAt(const OpenFile& file, uint64_t offset, char* p, size_t n) {
  size_t got = 0;
  while (got < n) {
    // A synchronous handle reads at the offset the OVERLAPPED names.
    OVERLAPPED at{};
    const uint64_t from = offset + got;
    at.Offset = static_cast<DWORD>(from);
    at.OffsetHigh = static_cast<DWORD>(from >> 32);
    DWORD k = 0;
    const DWORD ask = static_cast<DWORD>(std::min<size_t>(n - got, 1u << 30));
    if (!ReadFile(reinterpret_cast<HANDLE>(file.get()), p + got, ask, &k, &at)) {
      const DWORD code = GetLastError();
      if (code == ERROR_HANDLE_EOF) break;
      return std::unexpected(systemError(code));
    }
    if (k == 0) break;
    got += k;
  }
  return got;
}

}  // namespace mirel
