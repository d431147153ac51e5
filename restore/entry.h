// One crypted entry's restore, as steps that the serial walk and the
// parallel one both call, in this order: decideentry once the header is
// read; makedirectory, then deferstatus, for a directory, createfile (with
// the walk's own write) or copyfile for a file; reportline; finishentry;
// endentry. Also the run record the steps count into and defer to.
#ifndef RESTORE_ENTRY_H
#define RESTORE_ENTRY_H

#include <stddef.h>
#include <stdint.h>

#include "format/binding.h"
#include "format/header.h"
#include "os2/hostcalls.h"
#include "base/selection.h"
#include "restore/deferred.h"
#include "restore/seal.h"

// What the entries of a run came to, counted as their lines are printed.
struct restoretally {
  unsigned long files;        // files restored now
  unsigned long directories;  // directories made or found there
  unsigned long kept;         // files already there as recorded
  unsigned long failed;       // entries not in the tree as recorded
  unsigned long skipped;      // of them, refused as an unsafe path
  uint64_t bytes;             // of the files restored now
};

// One run of the restore: its two directories, what it found and what it
// still owes.
struct restorerun {
  const char *crypteddir;
  const char *decodeddir;
  HCONFINE cryptedtree;       // 0 when not confined
  HCONFINE decodedtree;
  unsigned long found;        // hidden files listed
  unsigned long deciphered;   // of them, entries with a plausible header
  deferredlist directories;
  restoretally tally;
  // How the run goes (all 0: every entry restored, every line printed).
  restoreselection *selection;  // --only: the entries restored; NULL: all
  int dryrun;                   // --dry-run: headers only, nothing made
  int quiet;                    // --quiet: only the lines of entries
                                // neither restored nor kept
  int json;                     // --json: JSON lines for the text lines
  int nomanifest;               // --no-manifest: the manifest not read
  runseal seal;                 // the vault's manifest, when it opened
};

// The exit status a run ends with: 0 when every deciphered entry is in the
// decoded tree as recorded (restored now, or already there) and the
// directory matched its manifest (when it has one), 2 when some entry is
// not, or the manifest lists an entry missing, or does not list one found,
// or does not open; 3 when hidden files were found and none deciphered.
#define RUN_COMPLETE 0
#define RUN_INCOMPLETE 2
#define RUN_NONEDECIPHERED 3
int runstatus(const restorerun *run);
// A run interrupted (Ctrl-C), or asked to end (SIGTERM), stops between
// entries and between a file's batches, and ends with these.
#define RUN_INTERRUPTED 130
#define RUN_ENDED 143

// The attribute mask the run lists the crypted data directory with: the
// entries' (ENTRYMASK) with the host's bits that ask for names and kinds
// only and that leave the directory's access time as it is (in a restore
// as in a dry run).
ULONG listingmask(const restorerun *run);

// Whether an entry that was made or copied is in the tree as recorded.
enum entryoutcome {
  OUTCOME_NONE,      // passed over: no entry, nothing owed
  OUTCOME_RESTORED,  // made now, as recorded
  OUTCOME_KEPT,      // already there: a file of the recorded size and
                     // last-write time, or a directory
  OUTCOME_FAILED,    // not in the tree as recorded
};

// What differs between what is at a file entry's output path and the file
// a restore of the entry leaves there, for an entry whose output could not
// be created (see finishentry).
enum entrydifference {
  DIFFERS_NONE,       // nothing is there, or it is the file: kept
  DIFFERS_DIRECTORY,  // a directory is there
  DIFFERS_KIND,       // a FIFO, a socket or a device is there
  DIFFERS_SIZE,       // a regular file of another size
  DIFFERS_TIME,       // ... of the size, last written at another time
  DIFFERS_STAMP,      // ... of the size; the recorded last-write time is
                      // one the host refuses, so it was never applied
};

// What an entry comes to.
enum entrykind {
  ENTRY_SKIP,       // passed over without a word (also an entry left out
                    // by --only: read no further than its header, not
                    // counted, its dates kept)
  ENTRY_UNSAFE,     // "Skipping unsafe path": refused, or its path met a link
  ENTRY_DIRECTORY,  // a directory entry
  ENTRY_FILE,       // a file entry
};

// One crypted entry on its way through the steps.
struct entryrecord {
  HFILE entry;                     // the crypted entry, open (the walk's)
  int kind;                        // ENTRY_*
  char relativepath[NAMEBUFSIZE];  // the name block, as read
  FILESTATUS3 status;              // its file information, from copystatus
  char *outputpath;                // below the decoded data directory
  int result;                      // a file's COPY_* once made or copied;
                                   // a directory's COPY_DONE or
                                   // COPY_CREATEFAILED
  int outcome;                     // OUTCOME_*, from finishentry
  int difference;                  // DIFFERS_*, from finishentry
  FILESTATUS3 there;               // what is at the output path, when it
                                   // differs
  int dryrun;                      // from the run: nothing is made and
                                   // nothing reset
  int datashort;                   // a dry run's: the data area ends before
                                   // the recorded size (foreseedata)
  int identified;                  // a directory's: identity is the one
  FILEIDENTITY identity;           // made or found, as makedirectory saw it
  entryseal seal;                  // its check against the manifest
  // A file's, when a tree item records its exact last-write time (it is
  // set by the tree pass): a file there already is kept when it has that.
  int exact;
  HCONFINE tree;                   // the decoded tree, with exact
  POSIXSTATUS exactstatus;         // with exact: the item's mode, times and
                                   // owner, which the file is named with, and
                                   // the last-write time a kept file must have
};

// The status a file entry is named with in place of its header's stamps
// (its tree item's, when its own path names it), or NULL.
const POSIXSTATUS *exactof(const entryrecord *e);

// A record for the open crypted entry, before its header is read into
// relativepath.
void beginentry(entryrecord *e, HFILE entry);

// Decides, once the header was read and found plausible (its file
// information in record), what the entry comes to: counts it as
// deciphered; leaves it out (ENTRY_SKIP) when the run's selection does not
// choose it, or once the run is interrupted; refuses a path that climbs out of the decoded data directory
// or starts at a root (ENTRY_UNSAFE); joins the output path (ENTRY_SKIP
// when memory is short); and tells a directory from a file.
void decideentry(restorerun *run, entryrecord *e, const FILESTATUS3 *record);

// Makes a directory entry's directory and its missing levels: 0, or 1 when
// its path met a symbolic link (the entry is then ENTRY_UNSAFE). A path
// that is there but not a directory (or could not be made) keeps the entry
// a directory entry, with COPY_CREATEFAILED as its result. The directory
// made or found is noted (identity), so that only it gets its status at the
// end, whatever is put in its place meanwhile.
int makedirectory(entryrecord *e);

// Remembers a made directory's status for the end of the run (the files
// restored into it later would change its dates again); without memory to
// remember it, applies it at once.
void deferstatus(restorerun *run, const entryrecord *e);

// Creates a file entry's output, making the missing levels only when the
// output cannot be created without them: createoutput's result (COPY_DONE
// with *output open), COPY_CREATEFAILED when it cannot be created even
// then, COPY_UNSAFEPATH when a link was met (the entry is then
// ENTRY_UNSAFE). Kept in e->result.
int createfile(entryrecord *e, HFILE *output);
// createfile for bytes already deciphered: a taken name fails the commit
// (finishoutput) instead, and markunsafe after it gives the entry what the
// create would have.
int createfileinhand(entryrecord *e, HFILE *output);
// A result of COPY_UNSAFEPATH (the output path met a link) makes the entry
// ENTRY_UNSAFE: nothing is reset for it, as for any unsafe path.
void markunsafe(entryrecord *e);

// True when something that is no symbolic link has a file entry's output
// name already, so that creating the output will fail: its data need not
// be deciphered.
int outputtaken(const entryrecord *e);

// Restores a file entry whole, with the same making of missing levels:
// decryptcopy's result (decryptcopylarge's when large), COPY_UNSAFEPATH
// when a link was met (the entry is then ENTRY_UNSAFE). Kept in e->result.
// The data's stored bytes go on feeding e->seal, the header's having been
// fed: a file that fails its check is never committed (COPY_READFAILED).
int copyfile(const cipherbinding *binding, entryrecord *e, int large);

// The entry's report line, malloc'd; NULL for ENTRY_SKIP or when memory is
// short.
char *reportline(const entryrecord *e);

// The line the run prints for a finished entry (after finishentry),
// malloc'd, or NULL: reportline's, with "would be restored." in place of
// "done." in a dry run; none in a quiet run for an entry restored (or that
// would be), nor for a file kept (already there as recorded).
char *runline(const restorerun *run, const entryrecord *e);

// The line on standard error for a file entry that failed because
// something not as recorded has its name (e->difference): what is there
// and what differs, malloc'd; NULL for any other entry or when memory is
// short. It tells the one file apart among the lines of files kept.
char *differenceline(const entryrecord *e);

// A dry run's look at a file entry's data area, on a thread that may use
// the entry's handle, once the entry is decided: whether the entry holds
// the recorded size's bytes behind its header, as the copy would read them
// (e->datashort when not).
void foreseedata(const cipherbinding *binding, entryrecord *e);

// A dry run's making of an entry: what a restore would meet, seen without
// writing (see foresee.h): a file path that ends as a directory fails, as
// it does in a restore, and a file that would be created but whose data
// area is short (foreseedata) fails as its copy would. Sets e->result, or
// e->kind to ENTRY_UNSAFE.
void foreseeentry(entryrecord *e);

// The end of a directory's or file's restore: what it came to (e->outcome;
// a copy that an interrupt stopped, COPY_INTERRUPTED, makes it ENTRY_SKIP;
// a file that could not be created because its name is taken is KEPT when
// what has the name is a file of the recorded size and last-write time,
// and otherwise FAILED with e->difference saying what differs),
// and the crypted entry's dates and times reset (see resettimes). Nothing
// is reset for a skipped or unsafe entry, nor in a dry run.
void finishentry(entryrecord *e);
// finishentry's two halves, for a walk that resets the crypted entry on
// another thread than the one that made its output: what the entry came to,
// and the reset.
void settleentry(entryrecord *e);
void resetentry(const entryrecord *e);

// Counts a finished entry into the run's tally and the progress line.
void countentry(restorerun *run, const entryrecord *e);

// Releases what the record holds (not the entry's handle).
void endentry(entryrecord *e);

// The report lines: a refused path, a directory, a file with its result.
char *unsafeline(const char *relativepath);
char *directoryline(const char *relativepath);
char *fileline(const char *relativepath, const char *outputpath, int result);

// Sets the open entry's three dates and times to 1 January 1980, 00:00:00,
// and nothing else; an entry opened with openuntouched that had them when
// it was opened keeps them without a call. Returns the result of the last
// platform call made (NO_ERROR when none was needed).
int resettimes(HFILE entry);

#endif  // RESTORE_ENTRY_H
