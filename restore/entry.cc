// The steps of one crypted entry's restore, shared by the serial walk and
// the parallel one: what the header decides, the making of the directory or
// the output (with the missing levels, and the directory's deferred
// status), the report line and the entry's time reset.
#include "restore/entry.h"

#include <stdlib.h>
#include <string.h>

#include "common/components.h"
#include "common/paths.h"
#include "common/text.h"
#include "os2/hostcalls.h"
#include "restore/copy.h"
#include "restore/largecopy.h"
#include "restore/outputpath.h"

void beginentry(entryrecord *e, HFILE entry) {
  e->entry = entry;
  e->kind = ENTRY_SKIP;
  e->relativepath[0] = '\0';
  e->outputpath = NULL;
  e->result = COPY_DONE;
}

void decideentry(restorerun *run, entryrecord *e, const FILESTATUS3 *record) {
  e->relativepath[NAMEFIELDSIZE] = '\0';
  run->deciphered++;
  // The name block is data from the crypted entry: a path that climbs out
  // of the decoded data directory, or starts at a root, is refused whole.
  if (isunsafepath(e->relativepath)) {
    e->kind = ENTRY_UNSAFE;
    return;
  }
  e->outputpath = joinpath(run->decodeddir, e->relativepath);
  if (e->outputpath == NULL) {
    e->kind = ENTRY_SKIP;
    return;
  }
  copystatus(record, &e->status);
  e->kind = (record->attrFile & FILE_DIRECTORY) ? ENTRY_DIRECTORY : ENTRY_FILE;
}

int makedirectory(entryrecord *e) {
  if (createdirectory(e->relativepath, e->outputpath) == PATH_LINKED) {
    e->kind = ENTRY_UNSAFE;
    return 1;
  }
  return 0;
}

void deferstatus(restorerun *run, const entryrecord *e) {
  if (deferdirectory(&run->directories, e->relativepath, &e->status) != 0) {
    FILESTATUS3 status = e->status;
    applydirectory(run->decodeddir, e->relativepath, &status);
  }
}

// Runs make, which creates the file entry's output; most files go into a
// directory that is there already: the missing levels are made, and make
// run again, only when it found the output's directory missing.
template <class Make>
static int withparent(entryrecord *e, Make make) {
  // A path that ends in a separator (or in ".") names a directory: no file
  // is made there, and no level either.
  if (endsasdirectory(e->relativepath)) {
    e->result = COPY_CREATEFAILED;
    return e->result;
  }
  int result = make();
  if (result == COPY_NOPARENT) {
    if (createparent(e->relativepath, e->outputpath) == PATH_LINKED) {
      result = COPY_UNSAFEPATH;
    } else {
      result = make();
      if (result == COPY_NOPARENT) result = COPY_CREATEFAILED;
    }
  }
  if (result == COPY_UNSAFEPATH) e->kind = ENTRY_UNSAFE;
  e->result = result;
  return result;
}

int createfile(entryrecord *e, HFILE *output) {
  return withparent(e, [&] { return createoutput(e->outputpath, &e->status, output); });
}

int copyfile(const cipherbinding *binding, entryrecord *e, int large) {
  int (*copy)(const cipherbinding *, HFILE, const char *, FILESTATUS3 *) =
      large ? decryptcopylarge : decryptcopy;
  return withparent(e, [&] { return copy(binding, e->entry, e->outputpath, &e->status); });
}

char *unsafeline(const char *relativepath) {
  return formattext("Skipping unsafe path %s\n", relativepath);
}

char *directoryline(const char *relativepath) {
  return formattext("Restoring directory %s ... \n", relativepath);
}

char *fileline(const char *relativepath, const char *outputpath, int result) {
  switch (result) {
    case COPY_UNSAFEPATH:
      return unsafeline(relativepath);
    case COPY_DONE:
      return formattext("Restoring file %s ... done.\n", relativepath);
    case COPY_CREATEFAILED:
      return formattext("Restoring file %s ... can't create output file %s\n",
                        relativepath, outputpath);
    case COPY_READFAILED:
      return formattext("Restoring file %s ... error reading input file\n", relativepath);
    case COPY_WRITEFAILED:
      return formattext("Restoring file %s ... error writing to output file %s\n",
                        relativepath, outputpath);
    default:
      return formattext("Restoring file %s ... error restoring file info for %s\n",
                        relativepath, outputpath);
  }
}

char *reportline(const entryrecord *e) {
  switch (e->kind) {
    case ENTRY_UNSAFE:
      return unsafeline(e->relativepath);
    case ENTRY_DIRECTORY:
      return directoryline(e->relativepath);
    case ENTRY_FILE:
      return fileline(e->relativepath, e->outputpath, e->result);
    default:
      return NULL;
  }
}

int resettimes(HFILE entry) {
  // The three stamps and nothing else: no query of what the entry holds is
  // needed, and no attribute or mode bit of it changes.
  FILESTATUS3 status;
  memset(&status, 0, sizeof status);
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
  status.attrFile = FILE_STAMPSONLY;
  return (int)DosSetFileInfo(entry, FIL_STANDARD, &status, sizeof status);
}

void finishentry(entryrecord *e) {
  if (e->kind == ENTRY_DIRECTORY || e->kind == ENTRY_FILE) resettimes(e->entry);
}

void endentry(entryrecord *e) {
  free(e->outputpath);
  e->outputpath = NULL;
}
