// Reading FILESTATUS3 records from their 24 plain bytes, and what the host
// makes of their dates and times, for the fuzz targets' expectations.
#ifndef FUZZ_RECORDFIELDS_H
#define FUZZ_RECORDFIELDS_H

#include <stdint.h>
#include <time.h>

inline uint16_t le16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
inline uint32_t le32(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// Offsets of the record's fields.
enum {
  REC_CREATION = 0,
  REC_LASTACCESS = 4,
  REC_LASTWRITE = 8,
  REC_CBFILE = 12,
  REC_CBFILEALLOC = 16,
  REC_ATTRFILE = 20,
};

// A date and time pair as stored: FDATE word, FTIME word.
struct stamp {
  uint16_t date;
  uint16_t time;
};

inline stamp stampat(const uint8_t *record, int offset) {
  return {le16(record + offset), le16(record + offset + 2)};
}

// 0/0 asks the host to leave the stamp as it is.
inline bool isemptystamp(stamp s) { return s.date == 0 && s.time == 0; }

// A stamp the host accepts: empty, or a real calendar date and time of day.
inline bool isvalidstamp(stamp s) {
  if (isemptystamp(s)) return true;
  unsigned day = s.date & 0x1F, month = s.date >> 5 & 0x0F, year = 1980 + (s.date >> 9);
  unsigned twosecs = s.time & 0x1F, minutes = s.time >> 5 & 0x3F, hours = s.time >> 11;
  static const unsigned monthdays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12 || day < 1) return false;
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  unsigned last = monthdays[month - 1] + (month == 2 && leap ? 1 : 0);
  return day <= last && hours <= 23 && minutes <= 59 && twosecs <= 29;
}

// The instant of a valid, non-empty stamp, the process's time zone being UTC.
inline time_t stamptime(stamp s) {
  struct tm t = {};
  t.tm_mday = s.date & 0x1F;
  t.tm_mon = (s.date >> 5 & 0x0F) - 1;
  t.tm_year = 80 + (s.date >> 9);
  t.tm_sec = (s.time & 0x1F) * 2;
  t.tm_min = s.time >> 5 & 0x3F;
  t.tm_hour = s.time >> 11;
  return timegm(&t);
}

#endif  // FUZZ_RECORDFIELDS_H
