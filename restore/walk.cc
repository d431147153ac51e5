// The tree restore walk: lists the crypted data directory once, one level
// deep, and restores every hidden file in it as a crypted entry.
#include "restore/walk.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "restore/copy.h"
#include "restore/entry.h"

// Attributes that the listing accepts: every file, no directory.
#define LISTMASK (FILE_READONLY | FILE_HIDDEN | FILE_SYSTEM | FILE_ARCHIVED)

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
  if (made != 0) return 1;
  return DosCreateDir(path, NULL) == NO_ERROR ? 0 : 1;
}

int resettimes(const char *path) {
  FILESTATUS3 status;
  APIRET rc = DosQueryPathInfo(path, FIL_STANDARD, &status, sizeof status);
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
  return (int)DosSetPathInfo(path, FIL_STANDARD, &status, sizeof status, 0);
}

// Makes the parent directory of outputpath and its missing ancestors. A
// path without a separator lies in the current directory, which exists.
static void createparent(const char *outputpath) {
  size_t length = strlen(outputpath);
  char *parent = (char *)malloc(length + 1);
  if (parent == NULL) return;
  memcpy(parent, outputpath, length + 1);
  char *cut = lastseparator(parent);
  if (cut != NULL) {
    *cut = '\0';
    createpath(parent);
  }
  free(parent);
}

static int restoredirectory(const char *relativepath, const char *outputpath,
                            const char *entrypath, FILESTATUS3 *status) {
  printf("Restoring directory %s ... \n", relativepath);
  createpath(outputpath);
  // The recorded status goes to a directory only. Where a file already has
  // the directory's name, it is the user's and keeps its dates and
  // attributes: restoring never changes an existing file.
  FILESTATUS3 existing;
  if (DosQueryPathInfo(outputpath, FIL_STANDARD, &existing, sizeof existing) ==
          NO_ERROR &&
      (existing.attrFile & FILE_DIRECTORY) != 0) {
    DosSetPathInfo(outputpath, FIL_STANDARD, status, sizeof *status, 0);
  }
  resettimes(entrypath);
  return 0;
}

static int restorefile(const restorecontext *ctx, const char *relativepath,
                       const char *outputpath, const char *entrypath,
                       FILESTATUS3 *status) {
  createparent(outputpath);
  printf("Restoring file %s ... ", relativepath);
  int result = decryptcopy(ctx, entrypath, outputpath, status);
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
  resettimes(entrypath);
  return result;
}

int restoreentry(const char *foundname, restorecontext *ctx,
                 const char *crypteddir, const char *decodeddir) {
  char *entrypath = joinpath("%s\\%s", crypteddir, foundname);
  if (entrypath == NULL) return 1;

  HFILE entry = 0;
  ULONG action = 0;
  APIRET rc = DosOpen(entrypath, &entry, &action, 0, FILE_NORMAL,
                      OPEN_ACTION_OPEN_IF_EXISTS | OPEN_ACTION_FAIL_IF_NEW,
                      OPEN_SHARE_DENYNONE | OPEN_ACCESS_READONLY, NULL);
  if (rc != NO_ERROR || action != FILE_EXISTED) {
    if (rc == NO_ERROR) DosClose(entry);
    free(entrypath);
    return 1;
  }

  char relativepath[NAMEBUFSIZE];
  FILESTATUS3 record;
  int result = readheader(entry, relativepath, &record, ctx);
  DosClose(entry);
  if (result != 0) {
    free(entrypath);
    return 1;
  }
  relativepath[NAMEFIELDSIZE] = '\0';

  // The name block is data from the crypted entry: a path that climbs out
  // of the decoded data directory, or starts at a root, is refused whole.
  if (isunsafepath(relativepath)) {
    printf("Skipping unsafe path %s\n", relativepath);
    free(entrypath);
    return 1;
  }

  char *outputpath = joinpath("%s\\%s", decodeddir, relativepath);
  if (outputpath == NULL) {
    free(entrypath);
    return 1;
  }

  FILESTATUS3 status;
  copystatus(&record, &status);
  if (record.attrFile & FILE_DIRECTORY) {
    result = restoredirectory(relativepath, outputpath, entrypath, &status);
  } else {
    result = restorefile(ctx, relativepath, outputpath, entrypath, &status);
  }
  free(outputpath);
  free(entrypath);
  return result;
}

int restoretree(restorecontext *ctx, const char *crypteddir,
                const char *decodeddir) {
  char *pattern = joinpath("%s\\%s", crypteddir, "*");
  if (pattern == NULL) return 0;

  HDIR search = HDIR_CREATE;
  FILEFINDBUF3 found;
  ULONG count = 1;
  APIRET rc = DosFindFirst(pattern, &search, LISTMASK, &found, sizeof found,
                           &count, FIL_STANDARD);
  while (rc == NO_ERROR) {
    if (count == 1 && (found.attrFile & FILE_HIDDEN)) {
      restoreentry((const char *)found.achName, ctx, crypteddir, decodeddir);
    }
    count = 1;
    rc = DosFindNext(search, &found, sizeof found, &count);
  }
  DosFindClose(search);
  free(pattern);
  return 0;
}
