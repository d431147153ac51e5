// The steps of one crypted entry's restore, shared by the serial walk and
// the parallel one: what the header decides, the making of the directory or
// the output (with the missing levels, and the directory's deferred
// status), the report line and the entry's time reset.
#include "restore/entry.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "base/components.h"
#include "base/paths.h"
#include "base/progress.h"
#include "base/text.h"
#include "os2/hostcalls.h"
#include "restore/copy.h"
#include "restore/foresee.h"
#include "restore/largecopy.h"
#include "restore/outputpath.h"
#include "restore/treepass.h"

ULONG listingmask(const restorerun *run) {
  // The walks need the names and kinds only: each entry is looked at once
  // it is opened. Listing the crypted directory leaves its access time as
  // it was, in a restore as in a dry run.
  (void)run;
  return ENTRYMASK | FILE_NAMESONLY | FILE_NOACCESSTIME;
}

void beginentry(entryrecord *e, HFILE entry) {
  e->entry = entry;
  e->kind = ENTRY_SKIP;
  e->relativepath[0] = '\0';
  e->outputpath = NULL;
  e->result = COPY_DONE;
  e->outcome = OUTCOME_NONE;
  e->difference = DIFFERS_NONE;
  e->dryrun = 0;
  e->datashort = 0;
  e->identified = 0;
  e->exact = 0;
  sealnone(&e->seal);
}

void decideentry(restorerun *run, entryrecord *e, const FILESTATUS3 *record) {
  e->relativepath[NAMEFIELDSIZE] = '\0';
  run->deciphered++;
  e->dryrun = run->dryrun;
  // Left out: its header alone was read, nothing more of it is.
  if (run->selection != NULL &&
      !chosenbyitem(run, e, (record->attrFile & FILE_DIRECTORY) != 0)) {
    e->kind = ENTRY_SKIP;
    return;
  }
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
  if (e->kind == ENTRY_FILE) exactitem(run, e);
  // Once the run is interrupted nothing more is begun: the entry is left
  // as it is, for a rerun.
  if (DosQueryInterrupt() != 0) e->kind = ENTRY_SKIP;
}

int makedirectory(entryrecord *e) {
  int made = createdirectory(e->relativepath, e->outputpath);
  if (made == PATH_LINKED) {
    e->kind = ENTRY_UNSAFE;
    return 1;
  }
  // Not made by this call: it was there already, or something else has the
  // name, or it could not be made.
  FILESTATUS3 there;
  e->result = made == 0 || (DosQueryPathInfo(e->outputpath, FIL_STANDARD, &there,
                                             sizeof there) == NO_ERROR &&
                            (there.attrFile & FILE_DIRECTORY) != 0)
                  ? COPY_DONE
                  : COPY_CREATEFAILED;
  // The directory it is, now, before the walk goes on.
  e->identified = e->result == COPY_DONE &&
                  DosQueryPathInfo(e->outputpath, FIL_IDENTITY, &e->identity,
                                   sizeof e->identity) == NO_ERROR;
  return 0;
}

void deferstatus(restorerun *run, const entryrecord *e) {
  // Nothing there when it was made or looked for: nothing to give a status
  // to at the end.
  if (!e->identified) return;
  // The tree pass gives it its item's exact status, last of all.
  if (itemdatesdirectory(run, e)) return;
  if (deferdirectory(&run->directories, e->relativepath, &e->status, &e->identity) != 0) {
    FILESTATUS3 status = e->status;
    applydirectory(run->decodeddir, e->relativepath, &status);
  }
}

void markunsafe(entryrecord *e) {
  if (e->result == COPY_UNSAFEPATH) e->kind = ENTRY_UNSAFE;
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
  e->result = result;
  markunsafe(e);
  return result;
}

int createfile(entryrecord *e, HFILE *output) {
  return withparent(e, [&] { return createoutput(e->outputpath, &e->status, output); });
}

int createfileinhand(entryrecord *e, HFILE *output) {
  return withparent(e, [&] { return createoutputinhand(e->outputpath, &e->status, output); });
}

int outputtaken(const entryrecord *e) {
  FILESTATUS3 there;
  return DosQueryPathInfo(e->outputpath, FIL_STANDARD, &there, sizeof there) == NO_ERROR;
}

int copyfile(const cipherbinding *binding, entryrecord *e, int large) {
  int (*copy)(const cipherbinding *, HFILE, const char *, FILESTATUS3 *, entryseal *) =
      large ? decryptcopylargesealed : decryptcopysealed;
  e->seal.exact = exactof(e);
  int result =
      withparent(e, [&] { return copy(binding, e->entry, e->outputpath, &e->status, &e->seal); });
  // Only a copy that read the data to its end checked it.
  sealdrop(&e->seal);
  return result;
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

char *runline(const restorerun *run, const entryrecord *e) {
  if (run->quiet && (e->outcome == OUTCOME_RESTORED || e->outcome == OUTCOME_KEPT)) return NULL;
  if (run->dryrun && e->kind == ENTRY_FILE && e->result == COPY_DONE) {
    return formattext("Restoring file %s ... would be restored.\n", e->relativepath);
  }
  return reportline(e);
}

void foreseedata(const cipherbinding *binding, entryrecord *e) {
  if (e->kind != ENTRY_FILE) return;
  // The copy fails where the data area ends before byte cbFile - 1; an
  // incomplete last block behind it is copied as stored. The length comes
  // from the end of the entry (its size as 64 bits); nothing reads the
  // handle after this look.
  LONGLONG end = -1;
  e->datashort = DosSetFilePtrL(e->entry, 0, FILE_END, &end) != NO_ERROR || end < 0 ||
                 (uint64_t)end < (uint64_t)binding->headersize + e->status.cbFile;
}

void foreseeentry(entryrecord *e) {
  // A file path that ends as a directory fails before anything is looked
  // at, as withparent fails it.
  int result = e->kind == ENTRY_FILE && endsasdirectory(e->relativepath)
                   ? COPY_CREATEFAILED
                   : foreseeoutput(e->outputpath, e->kind == ENTRY_DIRECTORY);
  if (result == COPY_UNSAFEPATH) {
    e->kind = ENTRY_UNSAFE;
    return;
  }
  // The output would be created, and the copy would then come short.
  if (result == COPY_DONE && e->kind == ENTRY_FILE && e->datashort) result = COPY_READFAILED;
  e->result = result;
}

int resettimes(HFILE entry) {
  // The three stamps and nothing else: no query of what the entry holds is
  // needed, and no attribute or mode bit of it changes. An entry opened so
  // that its reads left its access time, and that had these stamps then
  // (reset by an earlier run), is left as it is: it has them still.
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
  status.attrFile = FILE_STAMPSONLY | FILE_STAMPSIFMOVED;
  return (int)DosSetFileInfo(entry, FIL_STANDARD, &status, sizeof status);
}

// A last-write stamp that the record leaves out (date and time all 0): the
// restore then leaves the file the time it was written at.
static int unrecorded(FDATE date, FTIME time) {
  return date.year == 0 && date.month == 0 && date.day == 0 && time.hours == 0 &&
         time.minutes == 0 && time.twosecs == 0;
}

// Looks at what the output path holds, not through a link, against the
// file a restore of the entry leaves: a regular file of the recorded size
// and of the last-write time a restore leaves, the recorded one as the host
// keeps it (to the two seconds the record holds; a local time the zone
// skips lands where the host puts it), or any when none is recorded. Such a
// file is kept: a restore that was interrupted after it, or one run again.
// Anything else there (a directory, a FIFO, a socket, a device) is looked
// at, never opened, and is not the file. DIFFERS_NONE when it is the file,
// else what differs, with e->there holding what was found; -1 when nothing
// can be looked at there.
static int differencefrom(entryrecord *e) {
  FILESTATUS3 *there = &e->there;
  if (DosQueryPathInfo(e->outputpath, FIL_STANDARDKIND, there, sizeof *there) != NO_ERROR) {
    return -1;
  }
  if ((there->attrFile & FILE_DIRECTORY) != 0) return DIFFERS_DIRECTORY;
  if ((there->attrFile & FILE_SPECIAL) != 0) return DIFFERS_KIND;
  if (there->cbFile != e->status.cbFile) return DIFFERS_SIZE;
  if (e->exact) return exactdiffers(e) ? DIFFERS_TIME : DIFFERS_NONE;
  if (unrecorded(e->status.fdateLastWrite, e->status.ftimeLastWrite)) return DIFFERS_NONE;
  // A stamp the host refuses was never applied: the file is not as
  // recorded.
  FDATE date;
  FTIME time;
  if (DosQueryAppliedStamp(e->status.fdateLastWrite, e->status.ftimeLastWrite, &date,
                           &time) != NO_ERROR) {
    return DIFFERS_STAMP;
  }
  return memcmp(&there->fdateLastWrite, &date, sizeof date) == 0 &&
                 memcmp(&there->ftimeLastWrite, &time, sizeof time) == 0
             ? DIFFERS_NONE
             : DIFFERS_TIME;
}

static int outcomeof(entryrecord *e) {
  // Bytes that are not the ones packed: nothing was made of them.
  if (sealfailed(&e->seal)) return OUTCOME_FAILED;
  switch (e->kind) {
    case ENTRY_UNSAFE:
      return OUTCOME_FAILED;
    case ENTRY_DIRECTORY:
      return e->result == COPY_DONE ? OUTCOME_RESTORED : OUTCOME_FAILED;
    case ENTRY_FILE:
      if (e->result == COPY_DONE) return OUTCOME_RESTORED;
      if (e->result == COPY_CREATEFAILED && e->outputpath != NULL) {
        int difference = differencefrom(e);
        if (difference == DIFFERS_NONE) return OUTCOME_KEPT;
        if (difference > 0) e->difference = difference;
      }
      return OUTCOME_FAILED;
    default:
      return OUTCOME_NONE;
  }
}

void settleentry(entryrecord *e) {
  // A copy the interrupt stopped made nothing: the entry is left as it
  // is, without a line, for a rerun.
  if (e->kind == ENTRY_FILE && e->result == COPY_INTERRUPTED) e->kind = ENTRY_SKIP;
  e->outcome = outcomeof(e);
}

void resetentry(const entryrecord *e) {
  if (e->dryrun) return;
  if (e->kind == ENTRY_DIRECTORY || e->kind == ENTRY_FILE) resettimes(e->entry);
}

void finishentry(entryrecord *e) {
  settleentry(e);
  resetentry(e);
}

// A last-write stamp as "2001-02-03 04:05:06", into text (20 bytes).
static void formatstamp(FDATE date, FTIME time, char *text, size_t size) {
  snprintf(text, size, "%04u-%02u-%02u %02u:%02u:%02u", 1980u + date.year, (unsigned)date.month,
           (unsigned)date.day, (unsigned)time.hours, (unsigned)time.minutes,
           2u * time.twosecs);
}

char *differenceline(const entryrecord *e) {
  if (e->kind != ENTRY_FILE || e->outcome != OUTCOME_FAILED) return NULL;
  const char *path = e->relativepath;
  const char *act = "move it away and run again to restore it";
  switch (e->difference) {
    case DIFFERS_DIRECTORY:
      return formattext("unvault: %s not restored: a directory has its name; %s\n", path, act);
    case DIFFERS_KIND:
      return formattext("unvault: %s not restored: a FIFO, socket or device has its name; %s\n",
                        path, act);
    case DIFFERS_SIZE:
      return formattext("unvault: %s not restored: the file there has %lu bytes, the entry "
                        "holds %lu; %s\n",
                        path, (unsigned long)e->there.cbFile, (unsigned long)e->status.cbFile,
                        act);
    case DIFFERS_TIME: {
      char there[32], recorded[32];
      formatstamp(e->there.fdateLastWrite, e->there.ftimeLastWrite, there, sizeof there);
      formatstamp(e->status.fdateLastWrite, e->status.ftimeLastWrite, recorded,
                  sizeof recorded);
      return formattext("unvault: %s not restored: the file there was last written %s, the "
                        "entry records %s; %s\n",
                        path, there, recorded, act);
    }
    case DIFFERS_STAMP:
      return formattext("unvault: %s not restored: a file of its size is there, and the "
                        "entry's last-write time cannot be set here; %s\n",
                        path, act);
    default:
      return NULL;
  }
}

void countentry(restorerun *run, const entryrecord *e) {
  restoretally *t = &run->tally;
  switch (e->outcome) {
    case OUTCOME_RESTORED:
      if (e->kind == ENTRY_DIRECTORY) {
        t->directories++;
      } else {
        t->files++;
        t->bytes += e->status.cbFile;
      }
      break;
    case OUTCOME_KEPT:
      t->kept++;
      break;
    case OUTCOME_FAILED:
      t->failed++;
      if (e->kind == ENTRY_UNSAFE) t->skipped++;
      break;
    default:
      break;
  }
  noteentry(run, e);
  progressdone(1);
}

int runstatus(const restorerun *run) {
  if (run->found > 0 && run->deciphered == 0) return RUN_NONEDECIPHERED;
  const runseal *s = &run->seal;
  const int unmatched = s->unlisted != 0 || s->missing != 0 || s->unnamed != 0 ||
                        s->treefailed != 0 ||
                        (s->result != MANIFEST_OPENED && s->result != MANIFEST_ABSENT);
  return run->tally.failed != 0 || unmatched ? RUN_INCOMPLETE : RUN_COMPLETE;
}

void endentry(entryrecord *e) {
  sealdrop(&e->seal);
  free(e->outputpath);
  e->outputpath = NULL;
}
