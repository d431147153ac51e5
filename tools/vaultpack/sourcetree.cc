// The walk of a source tree: every directory and file below the source
// root, a directory before its contents, each directory's names in byte
// order; what cannot be packed is reported and counted here.
#include "tools/vaultpack/sourcetree.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "base/paths.h"
#include "base/text.h"
#include "os2/doscalls.h"
#include "os2/hostcalls.h"
#include "tools/vaultpack/report.h"

// Everything a directory listing may show: subdirectories and files of any
// attribute, and (marked FILE_SPECIAL) what cannot be packed, so that it is
// reported rather than passed over.
#define SOURCEMASK                                                          \
  (FILE_DIRECTORY | FILE_HIDDEN | FILE_SYSTEM | FILE_READONLY | FILE_ARCHIVED | \
   FILE_SPECIAL)

int appenditem(packlist *list, char *relative, int isdirectory) {
  if (list->count == list->capacity) {
    size_t capacity = list->capacity != 0 ? list->capacity * 2 : 64;
    packitem *grown =
        (packitem *)realloc(list->items, capacity * sizeof(packitem));
    if (grown == NULL) {
      free(relative);
      return 1;
    }
    list->items = grown;
    list->capacity = capacity;
  }
  packitem *item = &list->items[list->count];
  memset(item, 0, sizeof *item);
  item->relative = relative;
  item->isdirectory = isdirectory;
  item->role = ITEM_ENTRY;
  item->node = NONODE;
  list->count++;
  return 0;
}

void freelist(packlist *list) {
  for (size_t i = 0; i < list->count; i++) {
    free(list->items[i].relative);
    free(list->items[i].shown);
  }
  free(list->items);
  list->items = NULL;
  list->count = 0;
  list->capacity = 0;
}

// One name found in a directory.
struct foundname {
  char name[CCHMAXPATHCOMP + 1];
  int isdirectory;
  int isspecial;  // a link, FIFO, device or socket, or a name holding '\\'
};

static int comparefound(const void *a, const void *b) {
  return strcmp(((const foundname *)a)->name, ((const foundname *)b)->name);
}

// Reads the names in directory (a full path) into a sorted, malloc'd array.
// 0 on success (also for an empty directory), 1 when memory ran short, 2
// when the directory could not be listed.
static int readnames(const char *directory, foundname **names, size_t *count) {
  *names = NULL;
  *count = 0;
  char *pattern = joinpath(directory, "*");
  if (pattern == NULL) return 1;
  HDIR search = HDIR_CREATE;
  FILEFINDBUF3 found;
  ULONG wanted = 1;
  APIRET rc = DosFindFirst(pattern, &search, SOURCEMASK, &found, sizeof found,
                           &wanted, FIL_STANDARD);
  free(pattern);
  if (rc == ERROR_NO_MORE_FILES || rc == ERROR_FILE_NOT_FOUND) {
    DosFindClose(search);
    return 0;
  }
  if (rc != NO_ERROR) {
    DosFindClose(search);
    return 2;
  }
  int result = 0;
  size_t capacity = 0;
  foundname *list = NULL;
  while (rc == NO_ERROR && wanted == 1) {
    if (*count == capacity) {
      capacity = capacity != 0 ? capacity * 2 : 32;
      foundname *grown = (foundname *)realloc(list, capacity * sizeof *list);
      if (grown == NULL) {
        result = 1;
        break;
      }
      list = grown;
    }
    foundname *slot = &list[*count];
    memcpy(slot->name, found.achName, sizeof found.achName);
    slot->name[CCHMAXPATHCOMP] = '\0';
    slot->isdirectory = (found.attrFile & FILE_DIRECTORY) != 0;
    slot->isspecial = (found.attrFile & FILE_SPECIAL) != 0;
    (*count)++;
    wanted = 1;
    rc = DosFindNext(search, &found, sizeof found, &wanted);
  }
  DosFindClose(search);
  if (result == 0 && rc != NO_ERROR && rc != ERROR_NO_MORE_FILES) result = 2;
  if (list != NULL) qsort(list, *count, sizeof *list, comparefound);
  *names = list;
  return result;
}

// Appends the contents of the directory at relative (NULL: the root) to
// list, recursing into subdirectories.
static int listdirectory(const char *sourcedir, const char *relative,
                         packlist *list, unsigned long *failed) {
  char *directory =
      relative != NULL ? joinpath(sourcedir, relative) : joinpath(NULL, sourcedir);
  if (directory == NULL) return 1;
  foundname *names = NULL;
  size_t count = 0;
  int rc = readnames(directory, &names, &count);
  if (rc == 2) {
    if (reportjson()) {
      reportitem("failed", 1, relative != NULL ? relative : ".", "can't list directory", NULL, 0);
    } else {
      printnames("Can't list directory %s\n", relative != NULL ? relative : sourcedir);
    }
    (*failed)++;
  }
  free(directory);
  int result = rc == 1 ? 1 : 0;
  for (size_t i = 0; i < count && result == 0; i++) {
    char *child = joinpath(relative, names[i].name);
    if (child == NULL) {
      result = 1;
      break;
    }
    const char *kind = names[i].isdirectory ? "directory" : "file";
    const char *why = NULL;
    // A line that refuses a name never shows the bytes it refuses.
    char *shown = escapecontrols(child);
    if (shown == NULL) {
      free(child);
      result = 1;
      break;
    }
    if (strchr(names[i].name, '\\') != NULL) {
      // A restore would split the name at the backslash and put the data
      // somewhere else; the host cannot even reach such a name.
      why = "its name holds a backslash";
    } else if (names[i].isspecial) {
      // Links are never followed: what they point to may lie anywhere.
      if (reportjson()) {
        reportitem("skipped", 2, child, "not a regular file or directory", NULL, 0);
      } else {
        printnames("Skipping %s ... not a regular file or directory\n", shown);
      }
      (*failed)++;
      free(shown);
      free(child);
      continue;
    } else if (hascontrol(names[i].name)) {
      // A restore takes such a name for the noise of a wrong key.
      why = "its name holds a control character";
    }
    if (why != NULL) {
      if (reportjson()) {
        reportitem("skipped", names[i].isdirectory, child, why, NULL, 0);
      } else {
        printnames("Skipping %s %s ... %s\n", kind, shown, why);
      }
      (*failed)++;
      free(shown);
      free(child);
      continue;
    }
    if (strlen(child) > MAXRELATIVEPATH) {
      if (reportjson()) {
        char why[48];
        snprintf(why, sizeof why, "path longer than %d bytes", MAXRELATIVEPATH);
        reportitem("skipped", names[i].isdirectory, child, why, NULL, 0);
      } else {
        printnames("Skipping %s %s ... path longer than %d bytes\n", kind, shown,
                   MAXRELATIVEPATH);
      }
      (*failed)++;
      free(shown);
      free(child);
      continue;
    }
    free(shown);
    if (appenditem(list, child, names[i].isdirectory) != 0) {
      result = 1;
      break;
    }
    // The list owns child now; the recursion only reads it.
    if (names[i].isdirectory)
      result = listdirectory(sourcedir, child, list, failed);
  }
  free(names);
  return result;
}

int listtree(const char *sourcedir, packlist *list, unsigned long *failed) {
  return listdirectory(sourcedir, NULL, list, failed);
}

