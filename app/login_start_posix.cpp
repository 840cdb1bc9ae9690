#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "app/login_start.h"
#include "snapshots/snapshots.h"
#include "winplat/platform.h"
#include "winplat/unique.h"

namespace mirel {
namespace {

std::string unitDir(const UserFolders& f) { return joinPathPosix(f.configHome, "systemd/user"); }
std::string unitPath(const UserFolders& f) { return joinPathPosix(unitDir(f), kUnitName); }
std::string wantsLink(const UserFolders& f) {
  return joinPathPosix(joinPathPosix(unitDir(f), "default.target.wants"), kUnitName);
}

bool isLink(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// The unit's links from the user's *.wants folders.
std::vector<std::string> enabledLinks(const UserFolders& f) {
  std::vector<std::string> links;
  for (const std::string& name : listDirectory(unitDir(f)).value_or(std::vector<std::string>())) {
    if (!name.ends_with(".wants")) continue;
    const std::string link = joinPathPosix(joinPathPosix(unitDir(f), name), kUnitName);
    if (isLink(link)) links.push_back(link);
  }
  return links;
}

bool unitNames(const UserFolders& f, std::string_view binary) {
  const Result<std::string> want = systemdUnitText(binary);
  std::string have;
  return want && readWholeFile(unitPath(f), have) && have == *want;
}


}  // namespace

bool startsAtLogin(const UserFolders& folders, std::string_view binary) {
  return unitNames(folders, binary) && !enabledLinks(folders).empty();
}

Status setStartAtLogin(const UserFolders& folders, std::string_view binary, bool on) {
  if (!on) {
    for (const std::string& link : enabledLinks(folders)) {
      if (::unlink(link.c_str()) != 0 && errno != ENOENT) return std::unexpected(errnoError("cannot remove " + link, errno));
    }
    return ok();
  }
  if (!unitNames(folders, binary)) {
    // What installing says goes nowhere: the menu has no terminal.
    Unique<NullTraits<std::FILE*, std::fclose>> quiet(std::fopen("/dev/null", "w"));
    if (!quiet) return std::unexpected(errnoError("cannot open /dev/null", errno));
    if (Status s = installUser(binary, folders, quiet.get()); !s) return s;
  }
  const std::string link = wantsLink(folders);
  const std::string dir = link.substr(0, link.find_last_of('/'));
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return std::unexpected(errnoError("cannot create " + dir, errno));
  if (isLink(link)) ::unlink(link.c_str());
  if (::symlink(unitPath(folders).c_str(), link.c_str()) != 0) return std::unexpected(errnoError("cannot create " + link, errno));
  return ok();
}

}  // namespace mirel
