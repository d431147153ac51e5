// Writing crypted entries: the inverse of the restore walk.
#ifndef TOOLS_VAULTPACK_PACK_H
#define TOOLS_VAULTPACK_PACK_H

#include "format/binding.h"
#include "format/manifestwriter.h"
#include "tools/vaultpack/resume.h"
#include "tools/vaultpack/sourcetree.h"
#include "tools/vaultpack/treerecord.h"

struct packtotals {
  unsigned long directories;  // directory entries written
  unsigned long files;        // file entries written
  unsigned long failed;       // entries skipped or not written
  unsigned long clamped;      // entries written with a date clamped to
                              // 1980..2107
  unsigned long kept;         // entries of an earlier run kept (counted in
                              // directories and files too)
  unsigned long links;        // symbolic and hard links recorded
};

// One run of vaultpack: the keyed plug-in, the two directories, the counts.
struct packrun {
  const cipherbinding *cipher;
  const char *sourcedir;
  const char *crypteddir;
  packtotals totals;
  manifestwriter *manifest;  // records every entry written; NULL: none
  int quiet;  // --quiet: only the lines of entries not written
  const resumeplan *resume;  // the entries an earlier run left; NULL: none
  unsigned long nextname;    // the number of the next fresh stored name
  treerecord *record;        // the tree the manifest's items record; NULL:
                             // entries alone, as the listing found them
  uint64_t lastsize;         // data bytes of the entry packentry wrote last
};

// Writes one crypted entry for item into entrypath, a file that must not
// exist yet. Prints the entry's report line (under run->quiet only when
// the entry was not written); when a date lay outside what
// the entry can record (1980..2107) and was clamped, the line says so and
// *clamped is set to 1, else 0. 0 when the entry was written in full;
// otherwise nonzero, and nothing is left under entrypath: the entry is
// named only once it is whole. With run->manifest, an entry written in full
// is recorded in it, tagged from the bytes as they were written.
int packentry(packrun *run, const packitem *item, const char *entrypath,
              int *clamped);

// Packs every item of list into the crypted data directory as entries named
// ".v000001", ".v000002", ... in list order, counting them in run->totals.
// With run->resume, an item that has an entry of the earlier run still
// whole and recording the source as it is now keeps that entry (its bytes
// are read once, for the manifest's tags); any other item is packed, under
// its own name when no entry found has it, else under a fresh one past the
// list's numbers, and then the entries found for its path that were not
// kept are removed.
// Once the run is interrupted (DosQueryInterrupt) no further entry is
// begun, and the one being written is dropped between its chunks, its
// report line ended as it stands.
// With run->record, each settled entry is told to it (recordsettled) and
// an ITEM_RECORDONLY item is recorded with its line instead of packed.
void packtree(packrun *run, const packlist *list);

#endif  // TOOLS_VAULTPACK_PACK_H
