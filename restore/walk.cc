// The tree restore walk: lists the crypted data directory once, one level
// deep, and restores every hidden file in it as a crypted entry. Both
// directories are confined trees for the whole walk, so that nothing below
// them is reached through a symbolic link, whoever changes them meanwhile.
#include "restore/walk.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "common/paths.h"
#include "common/text.h"
#include "format/header.h"
#include "os2/hostcalls.h"
#include "restore/copy.h"
#include "restore/outputpath.h"
#include "restore/parallel.h"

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

// Writes a line made by one of the above and releases it.
static void printline(char *line) {
  if (line == NULL) return;
  fputs(line, stdout);
  free(line);
}

int makedirectory(restorewalk *walk, const char *relativepath,
                  const char *outputpath, FILESTATUS3 *status) {
  if (createpath(outputpath) == PATH_LINKED) return 1;
  // The files restored into the directory later in the walk would change
  // its dates again: its status waits for the end of the walk.
  if (deferdirectory(&walk->directories, relativepath, status) != 0) {
    applydirectory(walk->decodeddir, relativepath, status);
  }
  return 0;
}

int copyfile(const cipherbinding *ctx, const char *relativepath,
             const char *outputpath, HFILE entry, FILESTATUS3 *status, int overlapped) {
  int (*copy)(const cipherbinding *, HFILE, const char *, FILESTATUS3 *) =
      overlapped ? decryptcopyoverlapped : decryptcopy;
  // Most files go into a directory that is there already: the missing
  // levels are made only when the output cannot be created without them.
  int result = copy(ctx, entry, outputpath, status);
  if (result == COPY_NOPARENT) {
    if (createparent(relativepath, outputpath) == PATH_LINKED) return COPY_UNSAFEPATH;
    result = copy(ctx, entry, outputpath, status);
    if (result == COPY_NOPARENT) result = COPY_CREATEFAILED;
  }
  return result;
}

static int restoredirectory(restorewalk *walk, const char *relativepath,
                            const char *outputpath, HFILE entry,
                            FILESTATUS3 *status) {
  if (makedirectory(walk, relativepath, outputpath, status) != 0) {
    printline(unsafeline(relativepath));
    return 1;
  }
  printline(directoryline(relativepath));
  resettimes(entry);
  return 0;
}

static int restorefile(const cipherbinding *ctx, const char *relativepath,
                       const char *outputpath, HFILE entry, FILESTATUS3 *status) {
  // The copy prints nothing: its line is written once its result is known.
  int result = copyfile(ctx, relativepath, outputpath, entry, status, 0);
  printline(fileline(relativepath, outputpath, result));
  if (result == COPY_UNSAFEPATH) return 1;
  resettimes(entry);
  return result;
}

// Restores the entry open as entry, whose header has been read.
static int restoreopened(cipherbinding *ctx, restorewalk *walk, HFILE entry,
                         const char *relativepath, const FILESTATUS3 *record) {
  // The name block is data from the crypted entry: a path that climbs out
  // of the decoded data directory, or starts at a root, is refused whole.
  if (isunsafepath(relativepath)) {
    printline(unsafeline(relativepath));
    return 1;
  }
  char *outputpath = joinpath(walk->decodeddir, relativepath);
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

int restoreentry(const char *foundname, cipherbinding *ctx, restorewalk *walk) {
  char *entrypath = joinpath(walk->crypteddir, foundname);
  if (entrypath == NULL) return 1;

  // The entry is opened once: its header, its data and its time reset all
  // go through this handle. Below the confined crypted data directory only
  // a regular file opens, never through a link.
  HFILE entry = 0;
  APIRET rc = openexisting(entrypath, &entry);
  free(entrypath);
  if (rc != NO_ERROR) return 1;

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

int restoretree(cipherbinding *ctx, const char *crypteddir,
                const char *decodeddir) {
  restorewalk walk;
  if (beginwalk(&walk, crypteddir, decodeddir) != 0) return 0;
  char *pattern = joinpath(crypteddir, "*");
  int threads = restorethreads();
  if (pattern != NULL && threads > 1) {
    restoreparallel(ctx, &walk, pattern, threads);
  } else if (pattern != NULL) {
    HDIR search = HDIR_CREATE;
    FILEFINDBUF3 found;
    ULONG count = 1;
    APIRET rc = DosFindFirst(pattern, &search, ENTRYMASK, &found, sizeof found,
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
  }
  free(pattern);
  endwalk(&walk);
  return 0;
}
