// Lexical path joins: the parts are glued with one separator and the result is normalised
// without touching the disk.
//
// Windows rules (joinPathWindows):
//   - Parts are joined with one backslash; none is added when the text so far ends in a
//     separator (the next part's leading separators are then dropped, so that "\" and
//     "\server\share" never make a UNC path) or in a colon (a bare drive: "D:" + "x" is the
//     drive-relative "D:x", and "D:" + "\x" keeps its root). Empty parts are skipped.
//   - The volume (a drive letter with its colon, or the "\\server\share" of a UNC path, with
//     either kind of slash) is copied untouched. After it, forward slashes become backslashes,
//     repeated separators collapse, "." parts go, ".." parts remove the part before them and are
//     dropped at the root; a relative path keeps the ".." parts it cannot resolve. A trailing
//     separator goes too, except the root itself; a relative path that resolves to nothing is
//     ".", and a bare volume stays as it is.
//   - A relative path whose resolution brings a part such as "c:x" to the front gets ".\" in
//     front, so that resolving never turns a relative path into a path on a drive.
//
// POSIX rules (joinPathPosix): the same with "/" as the only separator, no volumes and no
// colon rule. The native build uses them for its files, so that a folder such as /tmp/x (or a
// file name holding a backslash) means on Linux what it says.
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "snapshots/snapshots.h"

namespace mirel {
namespace {

enum class PathStyle { Windows, Posix };

bool isSeparator(char c, PathStyle style) {
  return c == '/' || (style == PathStyle::Windows && c == '\\');
}

char separatorOf(PathStyle style) { return style == PathStyle::Windows ? '\\' : '/'; }

bool isAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The length of the Windows volume at the start of `path`: 2 for "X:", the whole
// "\\server\share" of a UNC path (or "\\server" when no share follows), otherwise 0.
size_t volumeLength(std::string_view path) {
  constexpr PathStyle w = PathStyle::Windows;
  if (path.size() >= 2 && isAsciiLetter(path[0]) && path[1] == ':') return 2;
  if (path.size() >= 3 && isSeparator(path[0], w) && isSeparator(path[1], w) &&
      !isSeparator(path[2], w)) {
    size_t i = 2;
    while (i < path.size() && !isSeparator(path[i], w)) ++i;  // server
    if (i == path.size()) return i;
    ++i;
    while (i < path.size() && !isSeparator(path[i], w)) ++i;  // share
    return i;
  }
  return 0;
}

std::string normalise(std::string_view path, PathStyle style) {
  const size_t volume = style == PathStyle::Windows ? volumeLength(path) : 0;
  const std::string_view rest = path.substr(volume);
  const bool rooted = !rest.empty() && isSeparator(rest.front(), style);

  std::vector<std::string_view> parts;
  size_t unresolved = 0;  // leading ".." parts of a relative path
  size_t i = 0;
  while (i < rest.size()) {
    if (isSeparator(rest[i], style)) {
      ++i;
      continue;
    }
    size_t end = i;
    while (end < rest.size() && !isSeparator(rest[end], style)) ++end;
    const std::string_view part = rest.substr(i, end - i);
    i = end;
    if (part == ".") continue;
    if (part == "..") {
      if (parts.size() > unresolved) {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
        ++unresolved;
      }
      continue;
    }
    parts.push_back(part);
  }

  const char sep = separatorOf(style);
  std::string out(path.substr(0, volume));
  if (rooted) out += sep;
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += sep;
    out += parts[k];
  }
  if (style == PathStyle::Windows && volume == 0 && !rooted && volumeLength(out) != 0) {
    out.insert(0, ".\\");
  }
  if (out.empty()) out = ".";
  return out;
}

std::string join(std::initializer_list<std::string_view> parts, PathStyle style) {
  std::string joined;
  for (std::string_view part : parts) {
    if (part.empty()) continue;
    if (!joined.empty()) {
      const char last = joined.back();
      if (isSeparator(last, style)) {
        while (!part.empty() && isSeparator(part.front(), style)) part.remove_prefix(1);
      } else if (!(style == PathStyle::Windows && last == ':')) {
        joined += separatorOf(style);
      }
    }
    joined += part;
  }
  if (joined.empty()) return {};
  return normalise(joined, style);
}

#ifdef _WIN32
constexpr PathStyle kPlatformStyle = PathStyle::Windows;
#else
constexpr PathStyle kPlatformStyle = PathStyle::Posix;
#endif

}  // namespace

std::string joinPathWindows(std::string_view base, std::string_view name) {
  return join({base, name}, PathStyle::Windows);
}

std::string joinPathPosix(std::string_view base, std::string_view name) {
  return join({base, name}, PathStyle::Posix);
}

std::string platformJoin(std::initializer_list<std::string_view> parts) {
  return join(parts, kPlatformStyle);
}

}  // namespace mirel
