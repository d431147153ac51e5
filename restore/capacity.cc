// The sizing of the parallel restore: the threads, the entries in flight,
// the room to write out of order.
#include "restore/capacity.h"

#include <stdio.h>
#include <stdlib.h>

#define MAXTHREADS 8      // UNVAULT_THREADS at the most
#define DEFAULTTHREADS 4  // from the free processors at the most

// Handles the process holds besides the entries in flight: the standard
// streams, the two directories, the plug-in's, the listing's and a large
// file's copy.
#define HANDLEMARGIN 128
// Of the free space, what is kept back for what the estimate below does not
// see (the file system's own metadata, other writers): beyond it, the bytes
// are written in listing order.
#define SPACEMARGIN (8u * 1024u * 1024u)
// The same for the free files (inodes): each directory and file made takes
// one.
#define FILESMARGIN 64u

int restorethreads(void) {
  PCSZ value = NULL;
  if (DosScanEnv("UNVAULT_THREADS", &value) == NO_ERROR) {
    char *end = NULL;
    long wanted = strtol(value, &end, 10);
    if (end != value && *end == '\0' && wanted >= 1 && wanted <= MAXTHREADS) return (int)wanted;
    // A value the user meant but that cannot be taken: said, not ignored.
    fprintf(stderr,
            "unvault: UNVAULT_THREADS=%s is not a number from 1 to %d; it is ignored\n",
            value, MAXTHREADS);
  }
  // The processors this process may run on (its affinity, its control
  // group's quota) and how many of them are free now.
  ULONG processors[2] = {1, 1};
  if (DosQuerySysInfo(QSV_USABLEPROCESSORS, QSV_IDLEPROCESSORS, processors,
                      sizeof processors) != NO_ERROR) {
    processors[0] = processors[1] = 1;
  }
  const ULONG usable = processors[0];
  const ULONG idle = processors[1] < usable ? processors[1] : usable;
  // Each thread of the count stands for a reader and three writers (a
  // writer makes about twice the system calls of a reader) beside the
  // listing and the deciphering thread: about one for every four free
  // processors (on 15 idle ones, 4 was the fastest both on tmpfs and on
  // ext4, against 3 and 5). Threads the free processors cannot run only
  // contend: on a busy machine two (UNVAULT_THREADS=2 took 0.93 of the
  // time of a parallel cp where the default took 1.27); on one processor
  // the serial walk.
  if (usable <= 1) return 1;
  int threads = (int)((idle + 1) / 4);
  if (threads < 2) threads = 2;
  return threads > DEFAULTTHREADS ? DEFAULTTHREADS : threads;
}

namespace {

// Each entry in flight holds its handle open, from its read until it is
// closed, in the process's table: as many entries are let in as the
// process may hold handles (raised to what they need where the host
// allows), and the table is made that large while this thread alone uses
// it, for it never to grow under the threads.
void reservehandles(parallelsize *size) {
  const ULONG wanted = RINGSIZE + HANDLEMARGIN;
  LONG change = 0;
  ULONG most = 0;
  if (DosSetRelMaxFH(&change, &most) != NO_ERROR) return;
  if (most < wanted) {
    change = (LONG)(wanted - most);
    if (DosSetRelMaxFH(&change, &most) != NO_ERROR) return;
  }
  if (most < wanted) {
    size->inflight = most > 2 * HANDLEMARGIN ? most - HANDLEMARGIN : (most / 4 > 0 ? most / 4 : 1);
  }
  (void)DosReserveHandles(wanted);  // held to what the process may hold
}

// How the threads divide between reading and writing, by what a file
// costs to make where the tree is restored: on a disk file system (a
// journal behind it) a writer makes about twice the system calls of a
// reader and each costs more, and three writers a reader keep up (4 and
// 12 on 15 processors, against 6 and 9: 0.77 against 0.80 of the time of a
// parallel cp); on one kept in memory a file is made about as fast as an
// entry is read and closed, and the readers are the ones that hold the
// rest back (6 and 9: 0.63 of that time, against 0.76 with 4 and 12).
void splitthreads(HCONFINE decodedtree, parallelsize *size) {
  FSSTORAGE storage;
  if (decodedtree == 0 ||
      DosQueryTreeFSInfo(decodedtree, FSIL_STORAGE, &storage, sizeof storage) !=
          NO_ERROR ||
      storage.fsStorage != FSSTORAGE_MEMORY) {
    return;
  }
  const int threads = size->readers;
  size->readers = (3 * threads + 1) / 2;
  size->writers = (9 * threads + 3) / 4;
}

// The free space the bytes may take out of order.
void measurespace(HCONFINE decodedtree, parallelsize *size) {
  FSALLOCATE space;
  if (decodedtree == 0 ||
      DosQueryTreeFSInfo(decodedtree, FSIL_ALLOC, &space, sizeof space) != NO_ERROR) {
    return;  // unknown: everything in order
  }
  uint64_t unit = (uint64_t)space.cSectorUnit * space.cbSector;
  if (unit == 0) return;
  uint64_t avail = unit * space.cUnitAvail;
  size->spaceunit = unit;
  // Keep back a sixteenth besides the margin.
  uint64_t keep = SPACEMARGIN + avail / 16;
  // Out of files is a full disk too; a file system that counts none
  // (cFile 0) has no such limit.
  FSFILES files;
  if (DosQueryTreeFSInfo(decodedtree, FSIL_FILES, &files, sizeof files) != NO_ERROR) {
    return;
  }
  if (files.cFile == 0) {
    size->filesleft = UINT64_MAX;
  } else {
    uint64_t keepfiles = FILESMARGIN + files.cFileAvail / 16;
    size->filesleft = files.cFileAvail > keepfiles ? files.cFileAvail - keepfiles : 0;
  }
  size->spaceleft = avail > keep ? avail - keep : 0;
}

}  // namespace

void sizeparallel(HCONFINE decodedtree, int threads, parallelsize *size) {
  size->readers = threads;
  size->writers = 3 * threads;
  size->inflight = RINGSIZE;
  size->spaceleft = 0;
  size->spaceunit = 4096;
  size->filesleft = 0;
  measurespace(decodedtree, size);
  reservehandles(size);
  splitthreads(decodedtree, size);
}
