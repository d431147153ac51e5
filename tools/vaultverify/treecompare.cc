/*
 * Looks up what stands at one path of a restored tree, how it departs from a recorded status, and
 * which names in a directory the vault lacks. The look comes first: lookattree fills a treelook,
 * and comparestatus reads its kind and status, which are filled in only under TREE_THERE.
 * listextras works apart from these, one directory level a call, testing names against the
 * caller's sorted keys. Nothing is kept between calls: findings leave as DIFF_* bits or as events
 * in the caller's list.
 */
#include "tools/vaultverify/treecompare.h"

#include <stdlib.h>
#include <string.h>

#include "base/paths.h"
#include "base/text.h"
#include "os2/hostcalls.h"

void lookattree(const char *path, treelook *look) {
  memset(look, 0, sizeof *look);
  // Looked at, never opened: a FIFO is not waited on.
  APIRET rc = DosQueryPathInfo(path, FIL_STANDARDKIND, &look->status, sizeof look->status);
  if (rc == NO_ERROR) {
    look->state = TREE_THERE;
    // The special bit is tested first, so an entry with both bits set is KIND_OTHER, not a
    // directory.
    look->kind = (look->status.attrFile & FILE_SPECIAL)     ? KIND_OTHER
                 : (look->status.attrFile & FILE_DIRECTORY) ? KIND_DIRECTORY
                                                            : KIND_FILE;
  } else if (rc == ERROR_FILE_NOT_FOUND || rc == ERROR_PATH_NOT_FOUND) {
    look->state = TREE_ABSENT;
  } else if (rc == ERROR_CANT_RESOLVE_FILENAME) {
    look->state = TREE_LINKED;
  } else {
    look->state = TREE_UNKNOWN;
    look->rc = rc;
  }
}

// A last-write stamp the record leaves out (date and time all 0): the
// restore then leaves whatever time the file was written at.
static int unrecorded(FDATE date, FTIME time) {
  return date.year == 0 && date.month == 0 && date.day == 0 && time.hours == 0 &&
         time.minutes == 0 && time.twosecs == 0;
}

static int sametime(const FILESTATUS3 *recorded, const FILESTATUS3 *there) {
  if (unrecorded(recorded->fdateLastWrite, recorded->ftimeLastWrite)) return 1;
  // A stamp the host refuses was never applied: nothing there has it.
  FDATE date;
  FTIME time;
  if (DosQueryAppliedStamp(recorded->fdateLastWrite, recorded->ftimeLastWrite, &date,
                           &time) != NO_ERROR) {
    return 0;
  }
  return memcmp(&there->fdateLastWrite, &date, sizeof date) == 0 &&
         memcmp(&there->ftimeLastWrite, &time, sizeof time) == 0;
}

unsigned comparestatus(const FILESTATUS3 *recorded, int directory, const treelook *look) {
  // With another kind there, size, time and mode are not compared: DIFF_KIND is returned alone.
  if (look->kind != (directory ? KIND_DIRECTORY : KIND_FILE)) return DIFF_KIND;
  unsigned what = 0;
  if (!directory && look->status.cbFile != recorded->cbFile) what |= DIFF_SIZE;
  if (!sametime(recorded, &look->status)) what |= DIFF_TIME;
  // Masked on both sides, so that other attributes, such as hidden or archived, never count as a
  // difference.
  if ((look->status.attrFile & FILE_READONLY) != (recorded->attrFile & FILE_READONLY)) {
    what |= DIFF_MODE;
  }
  return what;
}

// Binary search over the half-open range low .. high - 1, so keys must be in strcmp order. With
// keys a, b, d and path c: middle 1 (b) moves low to 2, middle 2 (d) moves high to 2, and the
// empty range gives 0.
static int invault(const char *path, const char *const *keys, size_t keycount) {
  size_t low = 0, high = keycount;
  while (low < high) {
    size_t middle = low + (high - low) / 2;
    int order = strcmp(keys[middle], path);
    if (order == 0) return 1;
    if (order < 0) {
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  return 0;
}

// Everything a directory holds: files, directories, hidden ones, links and
// other special files alike; reading it leaves its access time.
#define EVERYTHING                                                                     \
  (FILE_READONLY | FILE_HIDDEN | FILE_SYSTEM | FILE_DIRECTORY | FILE_ARCHIVED |       \
   FILE_SPECIAL | FILE_NAMESONLY | FILE_NOACCESSTIME)

int listextras(const char *tree, const char *relative, const char *const *keys,
               size_t keycount, int (*wanted)(void *arg, const char *path), void *arg,
               eventlist *events) {
  char *directory = relative[0] == '\0' ? joinpath(NULL, tree) : joinpath(tree, relative);
  char *pattern = directory == NULL ? NULL : joinpath(directory, "*");
  free(directory);
  if (pattern == NULL) return 1;
  int result = 0;
  HDIR search = HDIR_CREATE;
  FILEFINDBUF3 found;
  ULONG count = 1;
  APIRET rc = DosFindFirst(pattern, &search, EVERYTHING, &found, sizeof found, &count,
                           FIL_STANDARD);
  free(pattern);
  if (rc != NO_ERROR) return 0;
  while (result == 0 && rc == NO_ERROR && count == 1) {
    // Built in the form of the keys, or invault would miss it: "docs" and "a.txt" give
    // "docs/a.txt".
    char *child = relative[0] == '\0' ? joinpath(NULL, found.achName)
                                      : formattext("%s/%s", relative, found.achName);
    if (child == NULL) {
      result = 1;
      break;
    }
    // An extra directory gets one event for itself; its contents are not descended into here.
    if (!invault(child, keys, keycount) && wanted(arg, child)) {
      int kind = (found.attrFile & FILE_SPECIAL)     ? KIND_OTHER
                 : (found.attrFile & FILE_DIRECTORY) ? KIND_DIRECTORY
                                                     : KIND_FILE;
      result = addevent(events, EVENT_EXTRA, 0, kind, 0, child, NULL);
    }
    free(child);
    // The call overwrites count with the number found, so the request for one entry is set anew
    // each time.
    count = 1;
    rc = DosFindNext(search, &found, sizeof found, &count);
  }
  DosFindClose(search);
  return result;
}
