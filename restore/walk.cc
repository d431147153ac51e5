// The serial walk: lists the crypted data directory once, one level deep,
// and restores every hidden file in it as a crypted entry, each through the
// entry steps before the next is opened.
#include "restore/walk.h"

#include <stdio.h>
#include <stdlib.h>

#include "common/paths.h"
#include "common/progress.h"
#include "common/text.h"
#include "format/entries.h"
#include "format/header.h"
#include "restore/foresee.h"

// Writes a line made by reportline and releases it.
static void printline(char *line) {
  if (line == NULL) return;
  putnames(line);
  free(line);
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
    if (makedirectory(e) == 0) deferstatus(run, e);
  } else if (e->kind == ENTRY_FILE) {
    // The copy prints nothing: its line is written once its result is known.
    copyfile(binding, e, 0);
  }
  finishentry(e);
  printline(runline(run, e));
  countentry(run, e);
  return entryresult(e);
}

int restoreentry(const char *foundname, cipherbinding *binding, restorerun *run) {
  entryrecord e;
  beginentry(&e, 0);
  char *entrypath = joinpath(run->crypteddir, foundname);
  // The entry is opened once: its header, its data and its time reset all
  // go through this handle. Below the confined crypted data directory only
  // a regular file opens, never through a link.
  HFILE entry = 0;
  int opened = entrypath != NULL &&
               (run->dryrun ? openuntouched(entrypath, &entry) : openexisting(entrypath, &entry)) ==
                   NO_ERROR;
  free(entrypath);
  FILESTATUS3 record;
  int result = 1;
  if (opened && readheader(entry, e.relativepath, &record, binding) == 0) {
    e.entry = entry;
    decideentry(run, &e, &record);
    result = restoredecided(binding, run, &e);
  } else {
    countentry(run, &e);  // passed over: only the progress counts it
  }
  endentry(&e);
  if (opened) DosClose(entry);
  return result;
}

void restoreserial(cipherbinding *binding, restorerun *run, const char *pattern) {
  entrylisting listing;
  beginentries(&listing, pattern, listingmask(run));
  // An interrupted run lists no further.
  while (DosQueryInterrupt() == 0) {
    const char *name = nextentry(&listing);
    if (name == NULL) break;
    run->found++;
    progresslisted(1);
    restoreentry(name, binding, run);
  }
  endentries(&listing);
  progresslistingcomplete();
}
