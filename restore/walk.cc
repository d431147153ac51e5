// The tree restore walk: lists the crypted data directory once, one level
// deep, and restores every hidden file in it as a crypted entry. Both
// directories are confined trees for the whole walk, so that nothing below
// them is reached through a symbolic link, whoever changes them meanwhile.
#include "restore/walk.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "restore/copy.h"
#include "restore/entry.h"

// Attributes that the listing accepts: every file, no directory.
#define LISTMASK (FILE_READONLY | FILE_HIDDEN | FILE_SYSTEM | FILE_ARCHIVED)

// createpath's answer for a path that met a symbolic link.
#define PATH_LINKED 2

static int isseparator(char c) { return c == '\\' || c == '/'; }

// "%s\\%s" (or another two-string format) in a fresh buffer of the size
// needed; NULL when memory is short. The caller frees it.
static char *joinpath(const char *format, const char *first,
                      const char *second) {
  int length = snprintf(NULL, 0, format, first, second);
  if (length < 0) return NULL;
  char *path = (char *)malloc((size_t)length + 1);
  if (path == NULL) return NULL;
  snprintf(path, (size_t)length + 1, format, first, second);
  return path;
}

// The position of the last separator in path, or NULL.
static char *lastseparator(char *path) {
  char *last = NULL;
  for (char *p = path; *p != '\0'; p++) {
    if (isseparator(*p)) last = p;
  }
  return last;
}

int isunsafepath(const char *relativepath) {
  const char *p = relativepath;
  if (isseparator(p[0])) return 1;
  if (((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z')) &&
      p[1] == ':') {
    return 1;
  }
  // Look at every component between separators for exactly "..".
  while (*p != '\0') {
    const char *end = p;
    while (*end != '\0' && !isseparator(*end)) end++;
    if (end - p == 2 && p[0] == '.' && p[1] == '.') return 1;
    p = (*end != '\0') ? end + 1 : end;
  }
  return 0;
}

int createpath(const char *path) {
  APIRET rc = DosCreateDir(path, NULL);
  if (rc == NO_ERROR) return 0;
  if (rc == ERROR_CANT_RESOLVE_FILENAME) return PATH_LINKED;
  if (rc != ERROR_PATH_NOT_FOUND) return 1;

  size_t length = strlen(path);
  char *parent = (char *)malloc(length + 1);
  if (parent == NULL) return 1;
  memcpy(parent, path, length + 1);
  char *cut = lastseparator(parent);
  if (cut == NULL) {
    free(parent);
    return 1;
  }
  *cut = '\0';
  int made = createpath(parent);
  free(parent);
  if (made != 0) return made;
  rc = DosCreateDir(path, NULL);
  if (rc == NO_ERROR) return 0;
  return rc == ERROR_CANT_RESOLVE_FILENAME ? PATH_LINKED : 1;
}

int resettimes(HFILE entry) {
  FILESTATUS3 status;
  APIRET rc = DosQueryFileInfo(entry, FIL_STANDARD, &status, sizeof status);
  if (rc != NO_ERROR) return (int)rc;
  status.fdateCreation.year = 0;  // 1980
  status.fdateCreation.month = 1;
  status.fdateCreation.day = 1;
  status.ftimeCreation.hours = 0;
  status.ftimeCreation.minutes = 0;
  status.ftimeCreation.twosecs = 0;
  status.fdateLastAccess = status.fdateCreation;
  status.fdateLastWrite = status.fdateCreation;
  status.ftimeLastAccess = status.ftimeCreation;
  status.ftimeLastWrite = status.ftimeCreation;
  // The attributes go back as they were read: the host changes no mode bit
  // for a read-only state that stays the same.
  return (int)DosSetFileInfo(entry, FIL_STANDARD, &status, sizeof status);
}

// ------------------------------------------------------ deferred directories

// Bytes of one record ahead of its path.
#define DEFERREDHEAD (STATUSSIZE + 2 * sizeof(USHORT))

static USHORT pathdepth(const char *path) {
  USHORT depth = 0;
  for (const char *p = path; *p != '\0'; p++) depth += isseparator(*p) ? 1 : 0;
  return depth;
}

// Remembers a directory and its status for endwalk. 1 when memory is short
// (the directory then gets its status at once, as the best that can be done).
static int deferdirectory(deferredlist *list, const char *relativepath,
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

// Gives the directory below the decoded data directory its recorded
// status, through one handle checked to be a directory: a directory that
// was replaced meanwhile by a file or a link gets nothing.
static void applydirectory(const char *decodeddir, const char *relativepath,
                           FILESTATUS3 *status) {
  char *outputpath = joinpath("%s\\%s", decodeddir, relativepath);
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

// Applies every deferred status, deepest directories first; among equally
// deep ones in listing order, so that of two entries of one directory the
// later one listed has the last word, as when each was applied at once.
static void applydeferred(deferredlist *list, const char *decodeddir) {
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
}

// ------------------------------------------------------------------ the walk

int beginwalk(restorewalk *walk, const char *crypteddir, const char *decodeddir) {
  memset(walk, 0, sizeof *walk);
  walk->crypteddir = crypteddir;
  walk->decodeddir = decodeddir;
  APIRET rc = DosConfineTree(crypteddir, &walk->cryptedtree);
  if (rc == NO_ERROR) rc = DosConfineTree(decodeddir, &walk->decodedtree);
  if (rc != NO_ERROR) {
    if (walk->cryptedtree != 0) DosReleaseTree(walk->cryptedtree);
    walk->cryptedtree = 0;
    return (int)rc;
  }
  return 0;
}

void endwalk(restorewalk *walk) {
  applydeferred(&walk->directories, walk->decodeddir);
  free(walk->directories.records);
  memset(&walk->directories, 0, sizeof walk->directories);
  // Hidden files and not one entry among them: most likely the cipher, the
  // key or the rounds are not the vault's.
  if (walk->found > 0 && walk->deciphered == 0) {
    printf("No crypted entry could be deciphered in %s: check the cipher, the "
           "key and the rounds.\n",
           walk->crypteddir);
  }
  if (walk->decodedtree != 0) DosReleaseTree(walk->decodedtree);
  if (walk->cryptedtree != 0) DosReleaseTree(walk->cryptedtree);
  walk->decodedtree = 0;
  walk->cryptedtree = 0;
}

// Makes the parent directory of a file's output and its missing ancestors;
// a path without a separator lies in the decoded data directory, which
// exists. Returns createpath's answer, 1 when there was nothing to make.
static int createparent(const char *relativepath, const char *outputpath) {
  if (strpbrk(relativepath, "\\/") == NULL) return 1;
  size_t length = strlen(outputpath);
  char *parent = (char *)malloc(length + 1);
  if (parent == NULL) return 1;
  memcpy(parent, outputpath, length + 1);
  int made = 1;
  char *cut = lastseparator(parent);
  if (cut != NULL) {
    *cut = '\0';
    made = createpath(parent);
  }
  free(parent);
  return made;
}

static void printunsafe(const char *relativepath) {
  printf("Skipping unsafe path %s\n", relativepath);
}

static int restoredirectory(restorewalk *walk, const char *relativepath,
                            const char *outputpath, HFILE entry,
                            FILESTATUS3 *status) {
  if (createpath(outputpath) == PATH_LINKED) {
    printunsafe(relativepath);
    return 1;
  }
  printf("Restoring directory %s ... \n", relativepath);
  // The files restored into the directory later in the walk would change
  // its dates again: its status waits for the end of the walk.
  if (deferdirectory(&walk->directories, relativepath, status) != 0) {
    applydirectory(walk->decodeddir, relativepath, status);
  }
  resettimes(entry);
  return 0;
}

static int restorefile(const restorecontext *ctx, const char *relativepath,
                       const char *outputpath, HFILE entry, FILESTATUS3 *status) {
  // The copy prints nothing: its line is written once its result is known.
  // Most files go into a directory that is there already: the missing
  // levels are made only when the output cannot be created without them.
  int result = decryptcopy(ctx, entry, outputpath, status);
  if (result == COPY_NOPARENT) {
    if (createparent(relativepath, outputpath) == PATH_LINKED) {
      printunsafe(relativepath);
      return 1;
    }
    result = decryptcopy(ctx, entry, outputpath, status);
    if (result == COPY_NOPARENT) result = COPY_CREATEFAILED;
  }
  if (result == COPY_UNSAFEPATH) {
    printunsafe(relativepath);
    return 1;
  }
  printf("Restoring file %s ... ", relativepath);
  switch (result) {
    case COPY_DONE:
      printf("done.\n");
      break;
    case COPY_OPENFAILED:
      printf("can't open input file\n");
      break;
    case COPY_CREATEFAILED:
      printf("can't create output file %s\n", outputpath);
      break;
    case COPY_READFAILED:
      printf("error reading input file\n");
      break;
    case COPY_WRITEFAILED:
      printf("error writing to output file %s\n", outputpath);
      break;
    case COPY_INFOFAILED:
      printf("error restoring file info for %s\n", outputpath);
      break;
  }
  resettimes(entry);
  return result;
}

// Restores the entry open as entry, whose header has been read.
static int restoreopened(restorecontext *ctx, restorewalk *walk, HFILE entry,
                         const char *relativepath, const FILESTATUS3 *record) {
  // The name block is data from the crypted entry: a path that climbs out
  // of the decoded data directory, or starts at a root, is refused whole.
  if (isunsafepath(relativepath)) {
    printunsafe(relativepath);
    return 1;
  }
  char *outputpath = joinpath("%s\\%s", walk->decodeddir, relativepath);
  if (outputpath == NULL) return 1;
  FILESTATUS3 status;
  copystatus(record, &status);
  int result;
  if (record->attrFile & FILE_DIRECTORY) {
    result = restoredirectory(walk, relativepath, outputpath, entry, &status);
  } else {
    result = restorefile(ctx, relativepath, outputpath, entry, &status);
  }
  free(outputpath);
  return result;
}

int restoreentry(const char *foundname, restorecontext *ctx, restorewalk *walk) {
  char *entrypath = joinpath("%s\\%s", walk->crypteddir, foundname);
  if (entrypath == NULL) return 1;

  // The entry is opened once: its header, its data and its time reset all
  // go through this handle. Below the confined crypted data directory only
  // a regular file opens, never through a link.
  HFILE entry = 0;
  ULONG action = 0;
  APIRET rc = DosOpen(entrypath, &entry, &action, 0, FILE_NORMAL,
                      OPEN_ACTION_OPEN_IF_EXISTS | OPEN_ACTION_FAIL_IF_NEW,
                      OPEN_SHARE_DENYNONE | OPEN_ACCESS_READONLY, NULL);
  free(entrypath);
  if (rc != NO_ERROR || action != FILE_EXISTED) {
    if (rc == NO_ERROR) DosClose(entry);
    return 1;
  }

  char relativepath[NAMEBUFSIZE];
  FILESTATUS3 record;
  int result = 1;
  if (readheader(entry, relativepath, &record, ctx) == 0) {
    relativepath[NAMEFIELDSIZE] = '\0';
    walk->deciphered++;
    result = restoreopened(ctx, walk, entry, relativepath, &record);
  }
  DosClose(entry);
  return result;
}

int restoretree(restorecontext *ctx, const char *crypteddir,
                const char *decodeddir) {
  restorewalk walk;
  if (beginwalk(&walk, crypteddir, decodeddir) != 0) return 0;
  char *pattern = joinpath("%s\\%s", crypteddir, "*");
  if (pattern != NULL) {
    HDIR search = HDIR_CREATE;
    FILEFINDBUF3 found;
    ULONG count = 1;
    APIRET rc = DosFindFirst(pattern, &search, LISTMASK, &found, sizeof found,
                             &count, FIL_STANDARD);
    while (rc == NO_ERROR) {
      if (count == 1 && (found.attrFile & FILE_HIDDEN)) {
        walk.found++;
        restoreentry((const char *)found.achName, ctx, &walk);
      }
      count = 1;
      rc = DosFindNext(search, &found, sizeof found, &count);
    }
    DosFindClose(search);
    free(pattern);
  }
  endwalk(&walk);
  return 0;
}
