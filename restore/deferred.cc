#include "restore/deferred.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "base/paths.h"
#include "format/header.h"
#include "os2/hostcalls.h"

// Bytes of one record ahead of its path.
#define IDENTITYAT STATUSSIZE
#define DEPTHAT (IDENTITYAT + sizeof(FILEIDENTITY))
#define DEFERREDHEAD (DEPTHAT + 2 * sizeof(USHORT))

// Counts separators, not names: a path with two separators has depth 2, one without any has 0.
static USHORT pathdepth(const char *path) {
  USHORT depth = 0;
  for (const char *p = path; *p != '\0'; p++) depth += isseparator(*p) ? 1 : 0;
  return depth;
}

int deferdirectory(deferredlist *list, const char *relativepath, const FILESTATUS3 *status,
                   const FILEIDENTITY *identity) {
  size_t length = strlen(relativepath);
  size_t need = DEFERREDHEAD + length;
  if (list->used + need > list->capacity) {
    size_t capacity = list->capacity != 0 ? list->capacity * 2 : 4096;
    while (capacity < list->used + need) capacity *= 2;
    unsigned char *grown = (unsigned char *)realloc(list->records, capacity);
    if (grown == NULL) return 1;
    list->records = grown;
    list->capacity = capacity;
  }
  unsigned char *record = list->records + list->used;
  USHORT depth = pathdepth(relativepath);
  USHORT size = (USHORT)length;
  memcpy(record, status, STATUSSIZE);
  memcpy(record + IDENTITYAT, identity, sizeof *identity);
  memcpy(record + DEPTHAT, &depth, sizeof depth);
  memcpy(record + DEPTHAT + sizeof depth, &size, sizeof size);
  memcpy(record + DEFERREDHEAD, relativepath, length);
  list->used += need;
  list->count++;
  return 0;
}

// Best effort: a failure here isn't reported, so the remaining directories still get their turn.
void applydirectory(const char *decodeddir, const char *relativepath,
                    FILESTATUS3 *status) {
  char *outputpath = joinpath(decodeddir, relativepath);
  if (outputpath == NULL) return;
  DosSetPathInfo(outputpath, FIL_STANDARD, status, sizeof *status,
                 DSPI_DIRECTORYONLY);
  free(outputpath);
}

// Gives the directory its status only if the path still names the
// directory the entry found or made: one moved away meanwhile (out of the
// decoded tree, say) is not reached by its path any more, and whatever
// took its place is not it.
static void applyifsame(const char *decodeddir, const char *relativepath,
                        const unsigned char *record) {
  char *outputpath = joinpath(decodeddir, relativepath);
  if (outputpath == NULL) return;
  unsigned char info[sizeof(FILESTATUS3) + sizeof(FILEIDENTITY)];
  memcpy(info, record, STATUSSIZE);
  memcpy(info + sizeof(FILESTATUS3), record + IDENTITYAT, sizeof(FILEIDENTITY));
  DosSetPathInfo(outputpath, FIL_STANDARD, info, sizeof info,
                 DSPI_DIRECTORYONLY | DSPI_SAMEFILE);
  free(outputpath);
}

static USHORT recorddepth(const unsigned char *record) {
  USHORT depth;
  memcpy(&depth, record + DEPTHAT, sizeof depth);
  return depth;
}

static USHORT recordlength(const unsigned char *record) {
  USHORT length;
  memcpy(&length, record + DEPTHAT + sizeof(USHORT), sizeof length);
  return length;
}

void applydeferred(deferredlist *list, const char *decodeddir) {
  if (list->count == 0) return;
  // The order is one offset a record (32 bits while the records take less
  // than 4 GiB), deepest first: a counting sort by depth, which keeps the
  // listing order within a depth, in two passes over the records.
  const int narrow = list->used <= UINT32_MAX;
  void *order = malloc(list->count * (narrow ? sizeof(uint32_t) : sizeof(size_t)));
  uint32_t *order32 = (uint32_t *)order;
  size_t *order64 = (size_t *)order;
  if (order != NULL) {
    size_t counts[NAMEFIELDSIZE + 1] = {0};
    for (size_t i = 0, at = 0; i < list->count; i++) {
      const unsigned char *record = list->records + at;
      counts[recorddepth(record)]++;
      at += DEFERREDHEAD + recordlength(record);
    }
    size_t start[NAMEFIELDSIZE + 1];
    size_t next = 0;
    for (size_t d = NAMEFIELDSIZE + 1; d-- > 0;) {
      start[d] = next;
      next += counts[d];
    }
    for (size_t i = 0, at = 0; i < list->count; i++) {
      const unsigned char *record = list->records + at;
      size_t place = start[recorddepth(record)]++;
      if (narrow) {
        order32[place] = (uint32_t)at;
      } else {
        order64[place] = at;
      }
      at += DEFERREDHEAD + recordlength(record);
    }
  }
  char path[NAMEBUFSIZE];
  for (size_t i = 0, at = 0; i < list->count; i++) {
    const size_t offset = order == NULL ? at : narrow ? order32[i] : order64[i];
    const unsigned char *record = list->records + offset;
    USHORT length = recordlength(record);
    memcpy(path, record + DEFERREDHEAD, length);
    path[length] = '\0';
    applyifsame(decodeddir, path, record);
    at += DEFERREDHEAD + length;
  }
  free(order);
  free(list->records);
  memset(list, 0, sizeof *list);
}

