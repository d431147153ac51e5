// Local time, remembered per thread by the hour. Within an hour of host
// time in which the zone's offset stays the same, the local fields are the
// civil date and time of t plus that offset; within an hour of local time
// that maps onto host time without a break, a local time is the hour's
// start plus its minutes and seconds. Both are checked for each hour at
// its two ends before it is remembered: an hour in which the offset
// changes is converted by the C library, call by call, as before.
#include "os2/zone.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace os2host {

namespace {

const int SLOTS = 64;      // hours remembered, each way
const size_t ZONETEXT = 128;

struct hostslot {
  int64_t hour;   // host time / 3600
  int64_t offset; // local minus host seconds
  bool used;
};

struct localslot {
  int64_t key;   // the local date and hour
  time_t start;  // host time of the hour's start
  bool used;
};

struct zonememo {
  char zone[ZONETEXT];  // TZ as it was when the slots were filled
  bool zoned;           // zone holds it (not when TZ is unset or too long)
  hostslot host[SLOTS];
  localslot local[SLOTS];
};

thread_local zonememo memo;

// Days since 1970-01-01 of a civil date, and back (proleptic Gregorian).
int64_t daysfromcivil(int64_t year, int month, int day) {
  year -= month <= 2;
  const int64_t era = (year >= 0 ? year : year - 399) / 400;
  const int64_t yoe = year - era * 400;
  const int64_t doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

void civilfromdays(int64_t days, int64_t *year, int *month, int *day) {
  days += 719468;
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const int64_t doe = days - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  *day = (int)(doy - (153 * mp + 2) / 5 + 1);
  *month = (int)(mp < 10 ? mp + 3 : mp - 9);
  *year = yoe + era * 400 + (*month <= 2);
}

int64_t floordiv(int64_t a, int64_t b) { return a / b - (a % b != 0 && (a < 0) != (b < 0)); }

// The seconds the fields of a local time stand for, read as host time.
int64_t fieldseconds(const struct tm &t) {
  return daysfromcivil(1900 + (int64_t)t.tm_year, t.tm_mon + 1, t.tm_mday) * 86400 +
         t.tm_hour * 3600 + t.tm_min * 60 + t.tm_sec;
}

// Where TZ was last found in the environment: the array, the slot and the
// slot's text, and how many slots the array had then. While the array and
// that slot still hold the same text the environment is not searched
// again (a search of it on every conversion was a good share of the
// restore's conversions); any change of TZ through setenv, putenv or
// unsetenv puts other text in the slot, or moves the array.
struct zoneplace {
  char **array;
  size_t slot;
  size_t slots;
  const char *text;  // "TZ=..." as the slot held it
};

thread_local zoneplace place;

// TZ's value, or NULL when it is unset.
const char *zonevalue() {
  char **array = environ;
  if (array != nullptr && array == place.array && place.slot < place.slots &&
      array[place.slot] == place.text) {
    return place.text + 3;
  }
  place = zoneplace{};
  if (array == nullptr) return nullptr;
  size_t slots = 0;
  const char *found = nullptr;
  size_t slot = 0;
  for (; array[slots] != nullptr; ++slots) {
    const char *entry = array[slots];
    if (found == nullptr && entry[0] == 'T' && entry[1] == 'Z' && entry[2] == '=') {
      found = entry;
      slot = slots;
    }
  }
  if (found == nullptr) return nullptr;
  place = zoneplace{array, slot, slots, found};
  return found + 3;
}

// The memo, emptied when TZ is not what it was when it was filled.
zonememo *current() {
  const char *zone = zonevalue();
  size_t length = zone != nullptr ? strlen(zone) : 0;
  bool fits = zone != nullptr && length < ZONETEXT;
  if (fits && memo.zoned && strcmp(memo.zone, zone) == 0) return &memo;
  memset(&memo, 0, sizeof memo);
  if (!fits) return nullptr;  // unset or unusual: the library each time
  memcpy(memo.zone, zone, length + 1);
  memo.zoned = true;
  return &memo;
}

size_t slotof(int64_t key) {
  return (size_t)(((uint64_t)key * 0x9E3779B97F4A7C15ull) >> 58) % SLOTS;
}

}  // namespace

bool localfields(time_t t, struct tm *local) {
  zonememo *m = current();
  const int64_t hour = floordiv((int64_t)t, 3600);
  hostslot *slot = m != nullptr ? &m->host[slotof(hour)] : nullptr;
  int64_t offset;
  if (slot != nullptr && slot->used && slot->hour == hour) {
    offset = slot->offset;
  } else {
    struct tm first;
    struct tm last;
    const time_t start = (time_t)(hour * 3600);
    const time_t end = start + 3599;
    if (slot == nullptr || localtime_r(&start, &first) == nullptr ||
        localtime_r(&end, &last) == nullptr ||
        fieldseconds(first) - start != fieldseconds(last) - end) {
      return localtime_r(&t, local) != nullptr;
    }
    offset = fieldseconds(first) - start;
    slot->hour = hour;
    slot->offset = offset;
    slot->used = true;
  }
  const int64_t seconds = (int64_t)t + offset;
  const int64_t days = floordiv(seconds, 86400);
  const int64_t within = seconds - days * 86400;
  int64_t year;
  int month;
  int day;
  civilfromdays(days, &year, &month, &day);
  memset(local, 0, sizeof *local);
  local->tm_year = (int)(year - 1900);
  local->tm_mon = month - 1;
  local->tm_mday = day;
  local->tm_hour = (int)(within / 3600);
  local->tm_min = (int)(within % 3600 / 60);
  local->tm_sec = (int)(within % 60);
  return true;
}

time_t localseconds(int year, int month, int day, int hours, int minutes, int seconds) {
  auto library = [&](int m, int s) {
    struct tm local = {};
    local.tm_year = year - 1900;
    local.tm_mon = month - 1;
    local.tm_mday = day;
    local.tm_hour = hours;
    local.tm_min = m;
    local.tm_sec = s;
    local.tm_isdst = -1;
    return mktime(&local);
  };
  zonememo *m = current();
  if (m == nullptr) return library(minutes, seconds);
  const int64_t key = (((int64_t)year * 13 + month) * 32 + day) * 24 + hours;
  localslot *slot = &m->local[slotof(key)];
  if (!slot->used || slot->key != key) {
    const time_t start = library(0, 0);
    const time_t end = library(59, 59);
    if (start == (time_t)-1 || end == (time_t)-1 || end - start != 3599) {
      return library(minutes, seconds);
    }
    slot->key = key;
    slot->start = start;
    slot->used = true;
  }
  return slot->start + minutes * 60 + seconds;
}

}  // namespace os2host
