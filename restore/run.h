// A run of the restore over a crypted data directory: its beginning and
// end, and the choice between the serial walk and the parallel one.
#ifndef RESTORE_RUN_H
#define RESTORE_RUN_H

#include <stddef.h>

#include "format/binding.h"
#include "restore/entry.h"

// Begins a run over the two directories: from here on nothing below them
// is reached through a symbolic link. 0, or the host's error code (nothing
// is then confined and endrun needs not be called).
int beginrun(restorerun *run, const char *crypteddir, const char *decodeddir);

// Ends a run: gives the restored directories their recorded status,
// deepest first, says so when no hidden file could be deciphered, and
// releases what the run holds.
void endrun(restorerun *run);

// Lists the crypted data directory once, one level deep, and restores every
// hidden file in it into the decoded data directory, by the serial walk or
// the parallel one as restorethreads (capacity.h) decides. Returns the run's exit status
// (runstatus): RUN_COMPLETE, RUN_INCOMPLETE or RUN_NONEDECIPHERED.
int restoretree(cipherbinding *binding, const char *crypteddir, const char *decodeddir);

// How a run goes, from unvault's options: all 0 for a whole restore.
struct restoreoptions {
  const char *const *only;  // --only patterns: restore only the entries at
  size_t onlycount;         // or below a match (and the directory entries above)
  const char *const *exclude;  // --exclude patterns: leave out the entries
  size_t excludecount;         // they match, and what lies below them
  int dryrun;               // --dry-run: read the headers only, print what a
                            // restore would, make and re-date nothing
  int quiet;                // --quiet: print only the lines of entries
                            // neither restored nor kept (and the closing
                            // line)
  int nomanifest;           // --no-manifest: the vault's manifest is not
                            // read and nothing is checked against it
  int json;                 // --json: JSON lines on standard output in
                            // place of the text lines (restore/report.h)
};

// restoretree under options (NULL: none). With --only paths, each path
// that matched no entry is said on standard error and makes the run
// RUN_INCOMPLETE. Unless options say --no-manifest, a vault.manifest that
// opens with the binding's key text decides what is restored (see
// seal.h): the entries it lists, each checked as it is read; an unlisted,
// missing or failing entry, or a manifest that does not open, is said on
// standard error and makes the run RUN_INCOMPLETE. A manifest that holds
// tree items has the tree made whole after the entries (treepass.h); an
// item refused or not made, or an entry no item names, makes the run
// RUN_INCOMPLETE too.
int restoretreewith(cipherbinding *binding, const char *crypteddir, const char *decodeddir,
                    const restoreoptions *options);

#endif  // RESTORE_RUN_H
