// What a restored tree holds at a vault entry's path, against the entry's
// record: looked at through the confined tree (no link followed, nothing
// opened but regular files, opened so that the access time stays), as a
// restore of the entry would leave it.
#ifndef TOOLS_VAULTVERIFY_TREECOMPARE_H
#define TOOLS_VAULTVERIFY_TREECOMPARE_H

#include <stddef.h>

#include "os2/doscalls.h"
#include "tools/vaultverify/events.h"

// What is at a path of the tree.
enum {
  TREE_THERE,     // something is there: status and kind hold it
  TREE_ABSENT,    // nothing is
  TREE_LINKED,    // a symbolic link, at the path or on the way to it
  TREE_UNKNOWN,   // it could not be looked at (rc says why)
};

struct treelook {
  int state;           // TREE_*
  APIRET rc;           // the host's code when TREE_UNKNOWN
  FILESTATUS3 status;  // TREE_THERE
  int kind;            // KIND_*, TREE_THERE
};

void lookattree(const char *path, treelook *look);

// What differs (DIFF_SIZE, DIFF_TIME, DIFF_MODE, DIFF_KIND) between the
// recorded status of an entry (a directory entry when directory is set)
// and what is there. The content is the caller's to compare. The
// last-write time is the one a restore leaves: the recorded one as the
// host keeps it, any when none is recorded; the mode is the read-only bit.
unsigned comparestatus(const FILESTATUS3 *recorded, int directory, const treelook *look);

// The names in the tree's directory at relative (a path of the vault's,
// '/' between components; "" is the tree itself) that are no entry of the
// vault: each is an EVENT_EXTRA for which wanted(child path) holds. keys
// are the vault's paths, sorted (strcmp). 0, or 1 when memory ran short.
int listextras(const char *tree, const char *relative, const char *const *keys,
               size_t keycount, int (*wanted)(void *arg, const char *path), void *arg,
               eventlist *events);

#endif  // TOOLS_VAULTVERIFY_TREECOMPARE_H
