/*
 * Prints a finished vault listing, and the result of checking the directory against its manifest,
 * as text lines or as one JSON document. The text form takes two calls, the listing and then the
 * seal report; the JSON form takes both structures at once, since they share one enclosing object.
 * Either way each record is first looked up with recorditem: a manifest item behind it supplies
 * nanosecond times, mode, owners and link targets, otherwise the header's stamp and attributes are
 * shown. Counts are printed as they stand, so selecting and counting must be done beforehand.
 * Static text buffers make the item printers unfit for concurrent calls.
 */
#include "tools/vaultls/report.h"

#include <stdio.h>
#include <string.h>
#include <time.h>

#include "base/events.h"
#include "base/json.h"
#include "base/text.h"
#include "format/manifest.h"
#include "format/manifestreader.h"
#include "format/treeitem.h"
#include "tools/vaultls/treelisting.h"

// Prints the stored fields unchecked, so a month of 0 shows as "00" and the column keeps its
// place. Years count from 1980 and seconds in steps of two: year 21 gives 2001, twosecs 3 gives
// "06".
static void printstamp(FDATE date, FTIME time) {
  printf("%04u-%02u-%02u %02u:%02u:%02u", 1980u + date.year, (unsigned)date.month,
         (unsigned)date.day, (unsigned)time.hours, (unsigned)time.minutes,
         2u * time.twosecs);
}

// A stamp as ISO 8601 with the zone's offset at that local time, as the
// host reads it: "2001-02-03T04:05:06+01:00". A local time the zone skips
// is given where the host puts it; a stamp that is no day at all (a
// hostile header's), as its fields, with no offset.
static void printisostamp(FDATE date, FTIME time) {
  // February gets 29 here; the leap test in valid takes that day away again in common years.
  static const int monthdays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const int year = 1980 + (int)date.year;
  // The Gregorian rule matters within the stamp's range: a year field of 120 gives 2100, divisible
  // by 4 and by 100 but not by 400, so it has no 29 February.
  const int leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  // The month is tested before it indexes monthdays, and && stops there, so a month of 0 or 13
  // does not read outside the table. The last twosecs accepted, 29, stands for second 58.
  const int valid = date.month >= 1 && date.month <= 12 && date.day >= 1 &&
                    date.day <= monthdays[date.month - 1] &&
                    !(date.month == 2 && date.day == 29 && !leap) && time.hours <= 23 &&
                    time.minutes <= 59 && time.twosecs <= 29;
  struct tm local;
  memset(&local, 0, sizeof local);
  local.tm_year = year - 1900;
  local.tm_mon = (int)date.month - 1;
  local.tm_mday = (int)date.day;
  local.tm_hour = (int)time.hours;
  local.tm_min = (int)time.minutes;
  local.tm_sec = 2 * (int)time.twosecs;
  // A negative value makes mktime work out whether summer time applies; 0 would declare standard
  // time and shift summer stamps by an hour.
  local.tm_isdst = -1;
  // The validity test must come first, because mktime would quietly turn 31 April into 1 May
  // instead of failing. Its error value -1 is also a real instant, the last second of 1969 in UTC,
  // but no stamp from 1980 on can mean it.
  if (!valid || mktime(&local) == (time_t)-1) {
    printf("%04u-%02u-%02uT%02u:%02u:%02u", (unsigned)year, (unsigned)date.month,
           (unsigned)date.day, (unsigned)time.hours, (unsigned)time.minutes,
           2u * time.twosecs);
    return;
  }
  // mktime has filled in tm_gmtoff and normalised the other fields in place, so the print below
  // must read local and not the stamp.
  const long offset = local.tm_gmtoff / 60;  // minutes east of UTC
  // The sign is split off because / and % on a negative number would give negative minutes, and an
  // offset under an hour would lose its sign: -1800 seconds becomes -30, printed as "-00:30".
  const long magnitude = offset < 0 ? -offset : offset;
  printf("%04d-%02d-%02dT%02d:%02d:%02d%c%02ld:%02ld", local.tm_year + 1900, local.tm_mon + 1,
         local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, offset < 0 ? '-' : '+',
         magnitude / 60, magnitude % 60);
}

// An item's exact time as ISO 8601 with its nanoseconds and the zone's
// offset at that instant: "2023-11-14T23:13:41.000000020+01:00"; a time
// the host cannot convert, as "@seconds".
static void printisoseconds(int64_t seconds, uint32_t nanoseconds) {
  time_t t = (time_t)seconds;
  struct tm local;
  // The round trip through time_t catches seconds too large for a narrower time_t; localtime_r
  // returns NULL when the year does not fit in an int.
  if ((int64_t)t != seconds || localtime_r(&t, &local) == NULL) {
    printf("@%lld", (long long)seconds);
    return;
  }
  const long offset = local.tm_gmtoff / 60;
  const long magnitude = offset < 0 ? -offset : offset;
  printf("%04d-%02d-%02dT%02d:%02d:%02d.%09u%c%02ld:%02ld", local.tm_year + 1900,
         local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
         (unsigned)nanoseconds, offset < 0 ? '-' : '+', magnitude / 60, magnitude % 60);
}

static int isdirectoryentry(const listedrecord *e) {
  return (e->attributes & FILE_DIRECTORY) != 0;
}

static int isreadonly(const listedrecord *e) {
  return (e->attributes & FILE_READONLY) != 0;
}

// An item's time in local time, as the entries' stamps are shown.
static void printseconds(int64_t seconds) {
  // Guards against the same two failures as printisoseconds. The fraction is left to the caller,
  // which appends it after either form.
  time_t t = (time_t)seconds;
  struct tm local;
  if ((int64_t)t != seconds || localtime_r(&t, &local) == NULL) {
    printf("@%lld", (long long)seconds);
    return;
  }
  printf("%04d-%02d-%02d %02d:%02d:%02d", local.tm_year + 1900, local.tm_mon + 1,
         local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
}

// An item's bytes (a target, an owner's name) as a zero-terminated text in
// buffer, up to a zero byte or the buffer's room.
#define ITEMTEXT (TREEMAXPATH + 1)
// The bytes need not end in a zero, and NULL gives an empty text. The buffer must have room for
// the smaller of size and ITEMTEXT - 1, plus the ending zero.
static const char *itemtext(const unsigned char *bytes, size_t size, char *buffer) {
  if (size > ITEMTEXT - 1) size = ITEMTEXT - 1;
  size_t n = bytes != NULL ? strnlen((const char *)bytes, size) : 0;
  if (n > 0) memcpy(buffer, bytes, n);
  buffer[n] = '\0';
  return buffer;
}

// An owner or group as "name(id)", or "id" when no name was stored.
static const char *ownertext(const unsigned char *name, size_t size, uint32_t id,
                             char *buffer) {
  // The name is held to 255 bytes before itemtext sees it, since itemtext's own limit is ITEMTEXT
  // and not the size of this array. A name that begins with a zero byte counts as none. The result
  // buffer must have ITEMTEXT bytes.
  char text[256];
  itemtext(name, size < sizeof text ? size : sizeof text - 1, text);
  if (text[0] != '\0') {
    snprintf(buffer, ITEMTEXT, "%s(%u)", text, (unsigned)id);
  } else {
    snprintf(buffer, ITEMTEXT, "%u", (unsigned)id);
  }
  return buffer;
}

// The line of a record the manifest's items list:
//   <kind> <YYYY-MM-DD HH:MM:SS.nnnnnnnnn> <size> <r|-> <mode> <owner>:<group> <path>
// then " -> target" for a symbolic link, "  (hard link to PATH)", "  (N
// parts)" for a file packed in several, and the flags.
static void printitemline(const vaultlisting *listing, const listedrecord *e,
                          const treeitem *item) {
  // Owner and group need separate buffers: both texts are arguments of the same printnames call,
  // and a shared one would print the same text twice.
  static char target[ITEMTEXT], owner[ITEMTEXT], group[ITEMTEXT];
  printf("%c ", recordkind(listing, e));
  printseconds(item->mtime);
  printf(".%09u", (unsigned)item->mtimens);
  printnames(" %12llu %c %04o %s:%s %s", (unsigned long long)recordsize(listing, e),
             isreadonly(e) ? 'r' : '-', (unsigned)item->mode,
             ownertext(item->owner, item->ownersize, item->uid, owner),
             ownertext(item->group, item->groupsize, item->gid, group),
             recordpath(listing, e));
  itemtext(item->target, item->targetsize, target);
  if (item->kind == TREE_SYMLINK) printnames(" -> %s", target);
  if (item->kind == TREE_HARDLINK) printnames("  (hard link to %s)", target);
  if (item->kind == TREE_FILE && item->parts > 1) printf("  (%u parts)", (unsigned)item->parts);
  if (e->flags & LISTED_TRUNCATED) printf("  (truncated)");
  // The path verdict comes from checking the item afresh, not from LISTED_UNSAFE as on header
  // lines; other unsound items get their reason spelled out.
  int check = treeitemcheck(item);
  if (check == TREEITEM_BADPATH) {
    printf("  (unsafe path)");
  } else if (check != TREEITEM_SOUND) {
    printf("  (unsound: %s)", treeitemreason(check));
  }
  printf("\n");
}

// Records print in the order of the entries array, then the summary. A directory listed from its
// header shows size 0 whatever its record says.
void printlisting(const vaultlisting *listing, const char *crypteddir) {
  for (size_t i = 0; i < listing->count; i++) {
    const listedrecord *e = &listing->entries[i];
    const char *path = recordpath(listing, e);
    treeitem item;
    if (recorditem(listing, e, &item)) {
      printitemline(listing, e, &item);
      continue;
    }
    printf("%c ", isdirectoryentry(e) ? 'd' : 'f');
    printstamp(e->date, e->time);
    printnames(" %12lu %c %s", isdirectoryentry(e) ? 0ul : (unsigned long)e->size,
           isreadonly(e) ? 'r' : '-', path);
    if (e->flags & LISTED_TRUNCATED) printf("  (truncated)");
    if (e->flags & LISTED_UNSAFE) printf("  (unsafe path)");
    printf("\n");
  }
  printf("%lu directories, %lu files, ", listing->directories, listing->files);
  // The link counts appear only with a manifest's items; without them the summary keeps its
  // shorter form.
  if (listing->tree != NULL)
    printf("%lu links, %lu hard links, ", listing->links, listing->hardlinks);
  printf("%llu bytes; %lu of %lu hidden files not "
         "deciphered, %lu truncated, %lu with an unsafe path\n",
         listing->bytes,
         listing->undeciphered, listing->hidden, listing->truncated,
         listing->unsafe);
  // Requiring at least one hidden file keeps an empty directory from being blamed on a wrong key.
  // main tests the same condition for its exit status 3.
  if (listing->hidden > 0 && listing->undeciphered == listing->hidden) {
    printf("No crypted entry could be deciphered in %s: check the cipher, the "
           "key and the rounds.\n",
           crypteddir);
  }
}

// The bare words true and false, to be printed without quotes; any nonzero value counts as true.
static const char *jsonbool(int value) { return value ? "true" : "false"; }

// Problems come first, one line each, then a single closing line chosen by the result of opening
// the manifest.
void printseal(const sealreport *seal) {
  for (size_t i = 0; i < seal->count; i++) {
    const sealproblem *p = &seal->problems[i];
    const char *name = seal->names + p->name;
    if (p->kind == SEAL_MISSING) {
      printnames("missing: %s  (listed in " MANIFESTNAME ")\n", name);
    } else if (p->kind == SEAL_UNLISTED) {
      // What is left after missing and unlisted is a size mismatch, worded by direction: 100 bytes
      // found of 160 packed is truncated, 200 against 160 is a changed size. The closing line
      // counts both together as resized.
      printnames("unlisted: %s  (not in " MANIFESTNAME ")\n", name);
    } else if (p->size < p->packed) {
      printnames("truncated: %s  (%llu of %llu bytes)\n", name, (unsigned long long)p->size,
                 (unsigned long long)p->packed);
    } else {
      printnames("changed size: %s  (%llu bytes, packed %llu)\n", name,
                 (unsigned long long)p->size, (unsigned long long)p->packed);
    }
  }
  if (seal->result == MANIFEST_OPENED) {
    printf(MANIFESTNAME " opens: %lu entries listed, %lu missing, %lu unlisted, %lu "
           "truncated or of another size\n",
           seal->listed, seal->missing, seal->unlisted, seal->resized);
  } else if (seal->result == MANIFEST_ABSENT) {
    printf("No " MANIFESTNAME ": the pack may not have finished (or was made without "
           "one); nothing is verified.\n");
  } else {
    printf(MANIFESTNAME " %s: nothing is verified.\n", manifestresulttext(seal->result));
  }
}

// Fixed words for the JSON "state" field, apart from the text report's wording; a result without a
// case of its own falls to "no memory".
static const char *sealstate(int result) {
  switch (result) {
    case MANIFEST_OPENED: return "opens";
    case MANIFEST_ABSENT: return "absent";
    case MANIFEST_UNOPENED: return "unopened";
    case MANIFEST_VERSION: return "newer version";
    case MANIFEST_MALFORMED: return "malformed";
    case MANIFEST_READFAILED: return "unreadable";
    default: return "no memory";
  }
}

// One JSON array of the stored names of one kind of problem.
static void printsealnames(const sealreport *seal, int kind) {
  printf("[");
  // Stays empty until a name has been printed. The loop index could not decide on the comma,
  // because problems of other kinds are skipped. With no match the array is "[]".
  const char *separator = "";
  for (size_t i = 0; i < seal->count; i++) {
    const sealproblem *p = &seal->problems[i];
    if (p->kind != kind) continue;
    printf("%s", separator);
    // Resized entries are objects carrying both sizes; the other kinds are plain strings.
    if (kind == SEAL_RESIZED) printf("{\"name\": ");
    putjsonstring(seal->names + p->name);
    if (kind == SEAL_RESIZED)
      printf(", \"size\": %llu, \"packed\": %llu}", (unsigned long long)p->size,
             (unsigned long long)p->packed);
    separator = ", ";
  }
  printf("]");
}

// A JSON string of an item's bytes, and "<field>_bytes" in hex beside it
// when they are not UTF-8.
static void printitemstring(const char *field, const unsigned char *bytes, size_t size) {
  // The leading comma means another field must come before this one, and field goes out unescaped,
  // so it must be a plain literal. The hex covers the text as itemtext cut it, not bytes after a
  // zero byte.
  static char text[ITEMTEXT];
  itemtext(bytes, size, text);
  printf(", \"%s\": ", field);
  putjsonstring(text);
  if (!jsonwellformed(text)) {
    printf(", \"%s_bytes\": ", field);
    putjsonbytes(text);
  }
}

// The fields of an item beside those of every record.
static void printitemjson(const treeitem *item) {
  // The mode is a string because JSON numbers have no octal form: permission bits 0644 appear as
  // "0644", not 420.
  printf(", \"mode\": \"%04o\", \"mtime_sec\": %lld, \"mtime_nsec\": %u, \"uid\": %u, "
         "\"gid\": %u",
         (unsigned)item->mode, (long long)item->mtime, (unsigned)item->mtimens,
         (unsigned)item->uid, (unsigned)item->gid);
  printitemstring("owner", item->owner, item->ownersize);
  printitemstring("group", item->group, item->groupsize);
  // Given for single-part files too, unlike the text line, which mentions parts only above one.
  if (item->kind == TREE_FILE) printf(", \"parts\": %u", (unsigned)item->parts);
  if (item->kind == TREE_SYMLINK) printitemstring("target", item->target, item->targetsize);
  if (item->kind == TREE_HARDLINK)
    printitemstring("links_to", item->target, item->targetsize);
  // Names the reason for any unsound item, a bad path included; the "unsafe" field beside it comes
  // from the record's flags instead.
  int check = treeitemcheck(item);
  if (check != TREEITEM_SOUND) printf(", \"unsound\": \"%s\"", treeitemreason(check));
}

// The document is written piece by piece, so each part supplies its own commas and brackets, and
// their order must be kept for the result to parse.
void printjson(const vaultlisting *listing, const sealreport *seal) {
  printf("{\"version\": %d, \"entries\": [", EVENTSVERSION);
  for (size_t i = 0; i < listing->count; i++) {
    const listedrecord *e = &listing->entries[i];
    const char *path = recordpath(listing, e);
    treeitem item;
    // item is read further down only when this is nonzero; otherwise its contents are not to be
    // relied on.
    const int initem = recorditem(listing, e, &item);
    printf("%s\n  {\"kind\": \"%c\", \"modified\": \"", i == 0 ? "" : ",",
           recordkind(listing, e));
    if (initem) {
      printisoseconds(item.mtime, item.mtimens);
    } else {
      printisostamp(e->date, e->time);
    }
    printf("\", \"size\": %llu, \"readonly\": %s, \"path\": ",
           (unsigned long long)recordsize(listing, e), jsonbool(isreadonly(e)));
    putjsonstring(path);
    if (!jsonwellformed(path)) {
      printf(", \"path_bytes\": ");
      putjsonbytes(path);
    }
    printf(", \"truncated\": %s, \"unsafe\": %s",
           jsonbool((e->flags & LISTED_TRUNCATED) != 0),
           jsonbool((e->flags & LISTED_UNSAFE) != 0));
    if (initem) printitemjson(&item);
    printf("}");
  }
  // The line break before the bracket is dropped for an empty listing, which gives "entries": [].
  printf("%s],\n \"summary\": {\"directories\": %lu, \"files\": %lu, ",
         listing->count == 0 ? "" : "\n", listing->directories, listing->files);
  // These two keys are absent without a manifest's items, so a reader must not count on them.
  if (listing->tree != NULL)
    printf("\"links\": %lu, \"hardlinks\": %lu, ", listing->links, listing->hardlinks);
  printf("\"bytes\": %llu, "
         "\"hidden\": %lu, \"undeciphered\": %lu, \"truncated\": %lu, \"unsafe\": %lu},\n",
         listing->bytes, listing->hidden, listing->undeciphered, listing->truncated,
         listing->unsafe);
  printf(" \"manifest\": {\"state\": \"%s\", \"entries\": %lu, \"missing\": ",
         sealstate(seal->result), seal->listed);
  printsealnames(seal, SEAL_MISSING);
  printf(", \"unlisted\": ");
  printsealnames(seal, SEAL_UNLISTED);
  printf(", \"resized\": ");
  printsealnames(seal, SEAL_RESIZED);
  // The vault id, which tells this vault from another packed with the same
  // key (a script that keeps it can tell an older copy from the newest).
  if (seal->hasid) {
    printf(", \"id\": \"");
    // Two digits per byte, so that a byte of 7 gives "07" and the id's length does not depend on
    // its value.
    for (unsigned char b : seal->id) printf("%02x", b);
    printf("\"");
  }
  printf("}}\n");
}
