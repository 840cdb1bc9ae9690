#include <windows.h>

#include "tray/local_time.h"
#include "winplat/filetime.h"

namespace mirel::tray {

CivilTime localTime(FileTime t) {
  // FileTime back to a FILETIME count; a time before 1601 (or past the year 30000) has none and
  // is shown in UTC.
  if (t.sec < -11'644'473'600 || t.sec > 900'000'000'000) return civilUtc(t);
  const uint64_t ticks = kWindowsTicksTo1970 + t.sec * 10'000'000 + t.nsec / 100;
  FILETIME ft{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
  SYSTEMTIME utc{}, local{};
  // SystemTimeToTzSpecificLocalTime with no zone uses the machine's zone and the daylight-saving
  // rule of that date, not of today.
  if (!FileTimeToSystemTime(&ft, &utc) || !SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local))
    return civilUtc(t);
  return CivilTime{local.wYear, local.wMonth, local.wDay, local.wHour, local.wMinute};
}

}  // namespace mirel::tray
