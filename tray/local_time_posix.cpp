/*
 * Converts with localtime_r, dropping the nanoseconds and adjusting tm's years since 1900 and its
 * zero-based month.
 */
#include <time.h>

#include "tray/local_time.h"

namespace mirel::tray {

CivilTime localTime(FileTime t) {
  const time_t secs = static_cast<time_t>(t.sec);
  struct tm tm {};
  if (localtime_r(&secs, &tm) == nullptr) return civilUtc(t);
  return CivilTime{tm.tm_year + int64_t{1900}, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min};
}

}  // namespace mirel::tray
