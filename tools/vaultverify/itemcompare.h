// What a restored tree holds at a manifest item's real path, against what
// the item records (format/treeitem.h): the kind, the mode, the exact
// last-write time, a link's target. Looked at through the confined tree
// with no link followed, on the way or at the path: a link there is
// compared as the link.
#ifndef TOOLS_VAULTVERIFY_ITEMCOMPARE_H
#define TOOLS_VAULTVERIFY_ITEMCOMPARE_H

#include "format/treeitem.h"
#include "os2/doscalls.h"
#include "os2/hostcalls.h"

struct itemlook {
  int state;   // TREE_THERE, TREE_ABSENT, TREE_LINKED (a link on the way),
               // TREE_UNKNOWN (treecompare.h)
  APIRET rc;   // the host's code when TREE_UNKNOWN
  POSIXLINKSTATUS there;  // with a link's target
};

// Looks at the tree path path below the confined tree htree, for item
// (a link's target is read for a link item only).
void lookatitem(HCONFINE htree, const char *path, const treeitem *item, itemlook *look);

// What differs (DIFF_*) between item and what is there (state TREE_THERE):
// DIFF_KIND alone when it is not of the item's kind; else DIFF_SIZE for a
// file, DIFF_MODE and DIFF_TIME (to the nanosecond) for all but a link,
// DIFF_TARGET for a link whose target is not the one stored. A hard link's
// file is the caller's to compare (DIFF_TARGET when it is another).
unsigned compareitem(const treeitem *item, const itemlook *look);

// The event kind (KIND_*) of an item.
int itemkind(const treeitem *item);

#endif  // TOOLS_VAULTVERIFY_ITEMCOMPARE_H
