// A point in time as a calendar date and clock time.
#pragma once

#include <cstdint>

#include "winplat/platform.h"

namespace mirel::tray {

struct CivilTime {
  int64_t year = 1970;
  int month = 1;  // 1..12
  int day = 1;    // 1..31
  int hour = 0;   // 0..23
  int minute = 0;
};

// `t` as the calendar and clock of UTC (proleptic Gregorian calendar). Pure.
CivilTime civilUtc(FileTime t);

// `t` in the machine's time zone, with the daylight-saving rule in force at that time. Falls
// back to UTC when the system cannot convert it.
CivilTime localTime(FileTime t);

}  // namespace mirel::tray
