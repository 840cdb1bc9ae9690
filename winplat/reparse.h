// How a snapshot file's open treats an entry that is a reparse point, decided from the entry's
// attributes and reparse tag alone (as GetFileInformationByHandleEx gives them in
// FILE_ATTRIBUTE_TAG_INFO), so that every kind of entry can be tested without making one: a
// test machine cannot make most of them, and Wine makes none.
#pragma once

#include <cstdint>

namespace mirel {

// The values of the Windows SDK (winnt.h), checked against it in files_win.cpp.
inline constexpr uint32_t kAttributeReparsePoint = 0x400;  // FILE_ATTRIBUTE_REPARSE_POINT
inline constexpr uint32_t kReparseTagNameSurrogate = 0x20000000;  // IsReparseTagNameSurrogate's bit

enum class ReparseAction {
  Read,      // no reparse point: the entry opened is the file
  Reopen,    // a reparse point that is no link (a cloud file's placeholder, deduplication):
             // opened again the ordinary way, so that its data is read
  Refuse,    // a name surrogate (a symbolic link, a junction, a WSL link): a link to elsewhere
};

constexpr ReparseAction reparseAction(uint32_t attributes, uint32_t reparseTag) {
  // The tag means something only when the entry is a reparse point.
  if ((attributes & kAttributeReparsePoint) == 0) return ReparseAction::Read;
  return (reparseTag & kReparseTagNameSurrogate) != 0 ? ReparseAction::Refuse : ReparseAction::Reopen;
}

}  // namespace mirel
