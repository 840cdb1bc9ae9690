#include "tray/local_time.h"

namespace mirel::tray {

CivilTime civilUtc(FileTime t) {
  // Days and seconds since 1970-01-01, floored, then the civil-from-days conversion of
  // Howard Hinnant's date algorithms (eras of 400 years, years starting on 1 March).
  int64_t days = t.sec / 86400, secs = t.sec % 86400;
  if (secs < 0) {
    secs += 86400;
    days -= 1;
  }
  const int64_t z = days + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  const int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  return CivilTime{year, month, day, static_cast<int>(secs / 3600),
                   static_cast<int>(secs % 3600 / 60)};
}

}  // namespace mirel::tray
