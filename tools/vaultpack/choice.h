// What a run of vaultpack takes from the listed source tree (--only,
// --exclude) and what a dry run (--dry-run) says it would write.
#ifndef TOOLS_VAULTPACK_CHOICE_H
#define TOOLS_VAULTPACK_CHOICE_H

#include <stddef.h>

#include "base/selection.h"
#include "tools/vaultpack/sourcetree.h"

// Keeps, in order, the items of list the selection chooses (as unvault
// chooses entries: base/selection.h), but a directory kept only as a
// level that may lie above a --only match with none below it; the others
// are released.
void keepchosen(packlist *list, restoreselection *selection);

// The dry run: the line of each item as a run would begin it, "would be
// packed." for "done.", and the closing line, "Would pack N directories
// and M files into PATH, F failed." (F: what the listing could not take).
// Nothing is read but the listing, nothing is written. Under quiet only
// the closing line: every entry would be written.
// With record, a link (ITEM_RECORDONLY) has its line too, "would be
// recorded." for "done.", counted as the run counts it.
struct treerecord;
void drypack(const packlist *list, const treerecord *record, const char *crypteddir,
             unsigned long failed, int quiet);

#endif  // TOOLS_VAULTPACK_CHOICE_H
