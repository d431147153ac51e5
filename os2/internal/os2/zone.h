// Internal helpers of the host layer: conversions between host time and
// the local time of the zone TZ names, remembered per thread. The C
// library's own conversions take one lock for the whole process on every
// call; files restored side by side by several threads convert two or
// three stamps each, mostly of the same few hours.
#ifndef OS2_ZONE_H
#define OS2_ZONE_H

#include <time.h>

namespace os2host {

// As localtime_r, for the fields tm_year, tm_mon, tm_mday, tm_hour, tm_min
// and tm_sec (the others are 0). False when the time has no local date.
bool localfields(time_t t, struct tm *local);

// As mktime with tm_isdst -1, of fields that are in range (tm_sec at most
// 59). (time_t)-1 when the local time has no host time.
time_t localseconds(int year, int month, int day, int hours, int minutes, int seconds);

}  // namespace os2host

#endif  // OS2_ZONE_H
