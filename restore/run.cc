// A run of the restore. Both directories are confined trees for the whole
// run, so that nothing below them is reached through a symbolic link,
// whoever changes them meanwhile; the entries go through the serial walk
// (walk.h) or the parallel one (parallel.h), which alone this file knows
// both of.
#include "restore/run.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "base/events.h"
#include "base/paths.h"
#include "base/progress.h"
#include "base/strays.h"
#include "os2/hostcalls.h"
#include "restore/capacity.h"
#include "restore/census.h"
#include "restore/parallel.h"
#include "restore/report.h"
#include "restore/treepass.h"
#include "restore/walk.h"

int beginrun(restorerun *run, const char *crypteddir, const char *decodeddir) {
  memset(run, 0, sizeof *run);
  run->crypteddir = crypteddir;
  run->decodeddir = decodeddir;
  APIRET rc = DosConfineTree(crypteddir, &run->cryptedtree);
  if (rc == NO_ERROR) rc = DosConfineTree(decodeddir, &run->decodedtree);
  if (rc != NO_ERROR) {
    if (run->cryptedtree != 0) DosReleaseTree(run->cryptedtree);
    run->cryptedtree = 0;
    return (int)rc;
  }
  return 0;
}

void endrun(restorerun *run) {
  applydeferred(&run->directories, run->decodeddir);
  // Hidden files and not one entry among them: most likely the cipher, the
  // key or the rounds are not the vault's (unless the run was interrupted
  // before it got to one).
  // A --json run says it by its summary's status alone.
  if (run->found > 0 && run->deciphered == 0 && DosQueryInterrupt() == 0 && !run->json) {
    printf("No crypted entry could be deciphered in %s: check the cipher, the "
           "key and the rounds.\n",
           run->crypteddir);
  }
  if (run->decodedtree != 0) DosReleaseTree(run->decodedtree);
  if (run->cryptedtree != 0) DosReleaseTree(run->cryptedtree);
  run->decodedtree = 0;
  run->cryptedtree = 0;
}

// The end of an interrupted run, said whether or not a person watches, on
// standard error: what it did before it stopped, and that a rerun goes on
// from there (what was restored is kept by it).
static void tellinterrupted(const restorerun *run) {
  const restoretally *t = &run->tally;
  endprogress(NULL);
  if (run->dryrun) {
    fprintf(stderr,
            "unvault: interrupted: dry run, %lu files and %lu directories would be restored "
            "so far, %lu kept (already there), %lu would fail; a rerun looks at every "
            "entry\n",
            t->files, t->directories, t->kept, t->failed);
  } else {
    fprintf(stderr,
            "unvault: interrupted: %lu files and %lu directories restored, %lu kept (already "
            "there), %lu failed; a rerun finishes the restore\n",
            t->files, t->directories, t->kept, t->failed);
  }
  fflush(stderr);
}

// The closing summary for a person watching: what was restored, kept and
// failed, the bytes, the time.
static void summarize(const restorerun *run) {
  const restoretally *t = &run->tally;
  progresscounts counts;
  double seconds = 0;
  progressnow(&counts, &seconds);
  char bytes[32];
  formatbytes(t->bytes, bytes, sizeof bytes);
  char summary[256];
  if (run->dryrun) {
    snprintf(summary, sizeof summary,
             "dry run: %lu files and %lu directories would be restored, %lu kept (already "
             "there), %lu would fail, %s in %.1f s",
             t->files, t->directories, t->kept, t->failed, bytes, seconds);
  } else {
    snprintf(summary, sizeof summary,
             "%lu files and %lu directories restored, %lu kept (already there), %lu failed, "
             "%s in %.1f s",
             t->files, t->directories, t->kept, t->failed, bytes, seconds);
  }
  endprogress(summary);
}

int restoretree(cipherbinding *binding, const char *crypteddir, const char *decodeddir) {
  return restoretreewith(binding, crypteddir, decodeddir, NULL);
}

int restoretreewith(cipherbinding *binding, const char *crypteddir, const char *decodeddir,
                    const restoreoptions *options) {
  restorerun run;
  // Both directories were checked just before: a tree that cannot be
  // confined now is not restored into.
  if (beginrun(&run, crypteddir, decodeddir) != 0) return RUN_INCOMPLETE;
  restoreselection selection;
  int selecting = options != NULL && (options->onlycount > 0 || options->excludecount > 0);
  if (selecting && beginselection(&selection, options->only, options->onlycount,
                                  options->exclude, options->excludecount) != 0) {
    endrun(&run);
    return RUN_INCOMPLETE;
  }
  if (selecting) run.selection = &selection;
  if (options != NULL) {
    run.dryrun = options->dryrun;
    run.quiet = options->quiet;
    run.json = options->json;
    run.nomanifest = options->nomanifest;
  }
  // What reports beside the entries' lines (the manifest's stored names)
  // asks the writer itself.
  beginevents(run.json);
  // The manifest is opened once, before the first entry is listed.
  if (openseal(&run.seal, binding, crypteddir, options != NULL && options->nomanifest) != 0) {
    fprintf(stderr, "unvault: not enough memory to check the entries against "
                    "vault.manifest\n");
    if (selecting) endselection(&selection);
    endrun(&run);
    return RUN_INCOMPLETE;
  }
  reportstart(&run);
  if (run.json) progressstatuslines();
  if (run.seal.items > 0) beforeentries(&run);
  beginprogress("unvault");
  char *pattern = joinpath(crypteddir, "*");
  // The progress line's total, counted ahead of the walk's listing.
  entrycensus census;
  census.thread = NULL;
  if (pattern != NULL) begincensus(&census, crypteddir, listingmask(&run));
  int threads = restorethreads();
  int parallel = pattern != NULL && threads > 1
                     ? restoreparallel(binding, &run, pattern, threads)
                     : PARALLEL_NOTHREAD;
  if (pattern != NULL && threads > 1 && parallel != 0) {
    // Nothing was begun: the same entries go through the serial walk.
    fprintf(stderr, "unvault: the parallel restore could not start (%s); restoring with "
                    "one thread\n",
            parallel == PARALLEL_NOMEMORY ? "not enough memory" : "a thread would not start");
  }
  if (pattern != NULL && parallel != 0) restoreserial(binding, &run, pattern);
  endcensus(&census);
  // What the manifest's tree items bring back, once every entry is in.
  if (pattern != NULL && DosQueryInterrupt() == 0) treepass(&run, threads);
  free(pattern);
  endrun(&run);
  const ULONG interrupt = DosQueryInterrupt();
  if (interrupt != 0) {
    tellinterrupted(&run);
    const int status = interrupt == XCPT_SIGNAL_INTR ? RUN_INTERRUPTED : RUN_ENDED;
    reportsummary(&run, status);
    closeseal(&run.seal);
    if (selecting) endselection(&selection);
    return status;
  }
  // After the whole listing: the entries the manifest lists that were not
  // in it. A manifest that did not open is said once, unless no entry
  // deciphered either (the key is the likely cause, said above).
  if (pattern != NULL) tellmissing(&run.seal);
  if (run.deciphered > 0) tellunopened(&run.seal, crypteddir);
  summarize(&run);
  tellstrays("unvault");
  // Without memory for the listing pattern nothing was restored.
  int status = pattern == NULL ? RUN_INCOMPLETE : runstatus(&run);
  if (selecting) {
    if (tellunmatched(&selection, "unvault") != 0 && status == RUN_COMPLETE) {
      status = RUN_INCOMPLETE;
    }
    endselection(&selection);
  }
  reportsummary(&run, status);
  closeseal(&run.seal);
  return status;
}
