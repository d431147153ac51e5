// The serial walk: lists the crypted data directory once, one level deep,
// and restores every hidden file in it as a crypted entry, each through the
// entry steps before the next is opened.
#include "restore/walk.h"

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include "base/paths.h"
#include "base/progress.h"
#include "base/text.h"
#include "format/entries.h"
#include "format/header.h"
#include "restore/copy.h"
#include "restore/deciphers.h"
#include "restore/foresee.h"
#include "restore/report.h"

// Reports a finished entry by the line runline made for it (none: nothing
// to write), and releases the line.
static void printline(const restorerun *run, const entryrecord *e, char *line) {
  reportentry(run, e, line);
  free(line);
}

// Writes a line made by differenceline to standard error and releases it.
static void printnote(char *note) {
  if (note == NULL) return;
  progressnote(note);
  free(note);
}

// What restoreentry answers for an entry that went through the steps.
static int entryresult(const entryrecord *e) {
  switch (e->kind) {
    case ENTRY_DIRECTORY:
      return 0;
    case ENTRY_FILE:
      return e->result;
    default:
      return 1;
  }
}

// Makes what the header decided (in a dry run, looks at what making it
// would meet), resets the entry and prints the line.
static int restoredecided(cipherbinding *binding, restorerun *run, entryrecord *e) {
  if ((e->kind == ENTRY_DIRECTORY || e->kind == ENTRY_FILE) && run->dryrun) {
    foreseedata(binding, e);
    foreseeentry(e);
  } else if (e->kind == ENTRY_DIRECTORY) {
    // A directory's stored bytes are its header (and whatever follows):
    // all checked before it is made.
    sealfinish(&e->seal, e->entry);
    if (sealfailed(&e->seal)) {
      e->result = COPY_READFAILED;
    } else if (makedirectory(e) == 0) {
      deferstatus(run, e);
    }
  } else if (e->kind == ENTRY_FILE) {
    // The copy prints nothing: its line is written once its result is known.
    copyfile(binding, e, 0);
  }
  sealdrop(&e->seal);
  finishentry(e);
  printline(run, e, runline(run, e));
  printnote(differenceline(e));
  tellseal(&e->seal, &run->seal, e->relativepath);
  countentry(run, e);
  return entryresult(e);
}

// The header, as readheader reads it from the freshly opened entry; with a
// check begun, its stored bytes are fed to the check before they are
// deciphered.
static int readsealedheader(HFILE entry, entryrecord *e, FILESTATUS3 *record,
                            const cipherbinding *binding) {
  if (!sealchecking(&e->seal)) return readheader(entry, e->relativepath, record, binding);
  if (binding->nameblocksize < NAMEFIELDSIZE || binding->infoblocksize < STATUSSIZE) return 1;
  const ULONG headersize = (ULONG)binding->headersize;
  unsigned char *blocks = (unsigned char *)malloc(headersize);
  if (blocks == NULL) return 1;
  ULONG got = 0;
  int result = DosRead(entry, blocks, headersize, &got) == NO_ERROR && got == headersize ? 0 : 1;
  sealfeed(&e->seal, 0, blocks, got);
  if (result == 0) result = decipherheader(blocks, e->relativepath, record, binding);
  free(blocks);
  return result;
}

int restoreentry(const char *foundname, cipherbinding *binding, restorerun *run) {
  return restoreentryat(foundname, SIZE_MAX, binding, run);
}

int restoreentryat(const char *foundname, size_t position, cipherbinding *binding,
                   restorerun *run) {
  entryrecord e;
  beginentry(&e, 0);
  // A dry run reads no data: a listed entry is not checked, only named
  // when its header does not decipher.
  if (run->dryrun) {
    e.seal.position = position;
  } else {
    sealbegin(&e.seal, &run->seal, position);
  }
  char *entrypath = joinpath(run->crypteddir, foundname);
  // The entry is opened once: its header, its data and its time reset all
  // go through this handle. Below the confined crypted data directory only
  // a regular file opens, never through a link. Its reads leave its access
  // time where the host allows it, so that an entry whose times are reset
  // already needs no reset again.
  HFILE entry = 0;
  int opened = entrypath != NULL && openuntouched(entrypath, &entry) == NO_ERROR;
  free(entrypath);
  FILESTATUS3 record;
  int result = 1;
  if (opened && readsealedheader(entry, &e, &record, binding) == 0) {
    e.entry = entry;
    decideentry(run, &e, &record);
    result = restoredecided(binding, run, &e);
  } else {
    // Passed over: only the progress counts it, unless the manifest lists
    // it (an entry that cannot be opened or read included).
    sealnoheader(&e.seal);
    if (sealfailed(&e.seal)) e.outcome = OUTCOME_FAILED;
    tellseal(&e.seal, &run->seal, NULL);
    countentry(run, &e);
  }
  endentry(&e);
  if (opened) DosClose(entry);
  return result;
}

void restoreserial(cipherbinding *binding, restorerun *run, const char *pattern) {
  // Contexts for the threads that help decipher a large file, with a
  // plug-in whose contexts are independent.
  (void)keydeciphers(binding, 0);
  entrylisting listing;
  beginentries(&listing, pattern, listingmask(run));
  // An interrupted run lists no further.
  while (DosQueryInterrupt() == 0) {
    const char *name = nextentry(&listing);
    if (name == NULL) break;
    size_t position = SIZE_MAX;
    if (sealfound(&run->seal, name, &position) != 0) continue;  // not listed
    run->found++;
    progresslisted(1);
    restoreentryat(name, position, binding, run);
  }
  endentries(&listing);
  progresslistingcomplete();
}
