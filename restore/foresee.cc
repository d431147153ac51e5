#include "restore/foresee.h"

#include <stdlib.h>
#include <string.h>

#include "base/paths.h"
#include "os2/hostcalls.h"
#include "restore/copy.h"

// What the nearest level of path that is there says of a path below it
// that is missing: a directory takes it, anything else fails it.
static int foreseebelow(const char *path) {
  size_t length = strlen(path);
  char *level = (char *)malloc(length + 1);
  if (level == NULL) return COPY_CREATEFAILED;
  memcpy(level, path, length + 1);
  int result = COPY_CREATEFAILED;
  for (char *cut = lastseparator(level); cut != NULL; cut = lastseparator(level)) {
    *cut = '\0';
    FILESTATUS3 there;
    APIRET rc = DosQueryPathInfo(level, FIL_STANDARD, &there, sizeof there);
    if (rc == ERROR_FILE_NOT_FOUND || rc == ERROR_PATH_NOT_FOUND) continue;
    if (rc == ERROR_CANT_RESOLVE_FILENAME) {
      result = COPY_UNSAFEPATH;
    } else if (rc == NO_ERROR && (there.attrFile & FILE_DIRECTORY) != 0) {
      result = COPY_DONE;
    }
    break;
  }
  free(level);
  return result;
}

int foreseeoutput(const char *outputpath, int directory) {
  FILESTATUS3 there;
  APIRET rc = DosQueryPathInfo(outputpath, FIL_STANDARD, &there, sizeof there);
  switch (rc) {
    case NO_ERROR:
      // A restore never replaces a file; a directory there already is
      // taken as it is.
      return directory && (there.attrFile & FILE_DIRECTORY) != 0 ? COPY_DONE
                                                                 : COPY_CREATEFAILED;
    case ERROR_CANT_RESOLVE_FILENAME:
      return COPY_UNSAFEPATH;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return foreseebelow(outputpath);
    default:
      return COPY_CREATEFAILED;
  }
}
