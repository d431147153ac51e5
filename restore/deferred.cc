#include "restore/deferred.h"

#include <stdlib.h>
#include <string.h>

#include "common/paths.h"
#include "format/header.h"
#include "os2/hostcalls.h"

// Bytes of one record ahead of its path.
#define DEFERREDHEAD (STATUSSIZE + 2 * sizeof(USHORT))

static USHORT pathdepth(const char *path) {
  USHORT depth = 0;
  for (const char *p = path; *p != '\0'; p++) depth += isseparator(*p) ? 1 : 0;
  return depth;
}

int deferdirectory(deferredlist *list, const char *relativepath,
                          const FILESTATUS3 *status) {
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
  memcpy(record + STATUSSIZE, &depth, sizeof depth);
  memcpy(record + STATUSSIZE + sizeof depth, &size, sizeof size);
  memcpy(record + DEFERREDHEAD, relativepath, length);
  list->used += need;
  list->count++;
  return 0;
}

void applydirectory(const char *decodeddir, const char *relativepath,
                    FILESTATUS3 *status) {
  char *outputpath = joinpath(decodeddir, relativepath);
  if (outputpath == NULL) return;
  DosSetPathInfo(outputpath, FIL_STANDARD, status, sizeof *status,
                 DSPI_DIRECTORYONLY);
  free(outputpath);
}

static USHORT recorddepth(const unsigned char *record) {
  USHORT depth;
  memcpy(&depth, record + STATUSSIZE, sizeof depth);
  return depth;
}

void applydeferred(deferredlist *list, const char *decodeddir) {
  if (list->count == 0) return;
  size_t *offsets = (size_t *)malloc(list->count * sizeof *offsets);
  size_t *sorted = (size_t *)malloc(list->count * sizeof *sorted);
  if (offsets != NULL && sorted != NULL) {
    // A counting sort by depth keeps the listing order within a depth.
    size_t counts[NAMEFIELDSIZE + 1] = {0};
    size_t at = 0;
    for (size_t i = 0; i < list->count; i++) {
      const unsigned char *record = list->records + at;
      USHORT length;
      memcpy(&length, record + STATUSSIZE + sizeof(USHORT), sizeof length);
      offsets[i] = at;
      counts[recorddepth(record)]++;
      at += DEFERREDHEAD + length;
    }
    size_t start[NAMEFIELDSIZE + 1];
    size_t next = 0;
    for (size_t d = NAMEFIELDSIZE + 1; d-- > 0;) {
      start[d] = next;
      next += counts[d];
    }
    for (size_t i = 0; i < list->count; i++) {
      sorted[start[recorddepth(list->records + offsets[i])]++] = offsets[i];
    }
  }
  char path[NAMEBUFSIZE];
  for (size_t i = 0, at = 0; i < list->count; i++) {
    const unsigned char *record =
        list->records + (sorted != NULL && offsets != NULL ? sorted[i] : at);
    USHORT length;
    memcpy(&length, record + STATUSSIZE + sizeof(USHORT), sizeof length);
    memcpy(path, record + DEFERREDHEAD, length);
    path[length] = '\0';
    FILESTATUS3 status;
    memcpy(&status, record, STATUSSIZE);
    applydirectory(decodeddir, path, &status);
    at += DEFERREDHEAD + length;
  }
  free(sorted);
  free(offsets);
  free(list->records);
  memset(list, 0, sizeof *list);
}

