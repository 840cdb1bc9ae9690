/*
 * Switches start at sign-in on or off and reads the setting back from the registry. Writer and
 * reader build the entry with the same quoting helper, so an entry left by a copy at another path
 * reads as off.
 */
#include "winplat/sign_in.h"

#include "winplat/platform.h"

namespace mirel {
namespace {

std::string quoted(std::string_view path) {
  std::string s;
  s.reserve(path.size() + 2);
  s.append(1, '"').append(path).append(1, '"');
  return s;
}

// What the registry answers for a value that is not there (ERROR_FILE_NOT_FOUND).
constexpr ErrorCode kNoSuchValue = windowsCode(2);

}  // namespace

bool startsAtLogin() {
  const Result<RegKey> key = openKey(Hive::CurrentUser, kRunKey, KeyAccess::Query);
  if (!key) return false;
  const Result<std::string> entry = readText(*key, kRunValue);
  if (!entry) return false;
  const Result<std::string> path = executablePath();
  return path && *entry == quoted(*path);
}

Status setStartAtLogin(bool on) {
  const Result<RegKey> key = openKey(Hive::CurrentUser, kRunKey, KeyAccess::SetValue);
  if (!key) return std::unexpected(key.error());
  if (on) {
    const Result<std::string> path = executablePath();
    // Returning before the write leaves an earlier entry as it was.
    if (!path) return std::unexpected(path.error());
    return writeText(*key, kRunValue, quoted(*path));
  }
  Status deleted = deleteValue(*key, kRunValue);
  // The comparison covers the domain too, so a POSIX error 2 is still returned as a failure.
  if (!deleted && deleted.error().code == kNoSuchValue) return ok();
  return deleted;
}

}  // namespace mirel
