// DosGetDateTime: the local date and time from the host clock.
#include "os2/doscalls.h"

#include <time.h>

extern "C" APIRET DosGetDateTime(PDATETIME pdt) {
  if (pdt == nullptr) return ERROR_INVALID_PARAMETER;
  struct timespec now;
  if (clock_gettime(CLOCK_REALTIME, &now) != 0) return ERROR_INVALID_FUNCTION;
  struct tm local;
  time_t seconds = now.tv_sec;
  if (localtime_r(&seconds, &local) == nullptr) return ERROR_INVALID_FUNCTION;
  pdt->hours = static_cast<UCHAR>(local.tm_hour);
  pdt->minutes = static_cast<UCHAR>(local.tm_min);
  // A leap second (tm_sec 60) is folded into 59 so that the fields stay in
  // their documented ranges.
  pdt->seconds = static_cast<UCHAR>(local.tm_sec > 59 ? 59 : local.tm_sec);
  pdt->hundredths = static_cast<UCHAR>(now.tv_nsec / 10000000L);
  pdt->day = static_cast<UCHAR>(local.tm_mday);
  pdt->month = static_cast<UCHAR>(local.tm_mon + 1);
  pdt->year = static_cast<USHORT>(local.tm_year + 1900);
  pdt->timezone = static_cast<SHORT>(-local.tm_gmtoff / 60);
  pdt->weekday = static_cast<UCHAR>(local.tm_wday);
  return NO_ERROR;
}
