// The tree pass: after the entries, what a manifest's tree items bring
// back that the entries cannot hold (see format/treeitem.h). In record
// order: files packed under a stand-in path moved to their real path, files
// of several parts joined, hard links, then symbolic links once every file
// is there; then owners (by a privileged run), modes and exact times, the
// directories last and deepest first, and the stand-ins' directory removed
// when this run made it and it ended up empty. Each item refused, or whose
// making fails, is said on its own line and makes the run incomplete; the
// others go on. All through the decoded tree's confined handle: no symbolic
// link is followed, the ones made here included.
#ifndef RESTORE_TREEPASS_H
#define RESTORE_TREEPASS_H

#include "restore/entry.h"

// Before the entries: whether the stand-ins' directory is there already
// (then it is never removed).
void beforeentries(restorerun *run);

// Notes what the entry pass made of a listed entry, as it is counted (from
// one thread at a time): its path, its outcome and which file or directory
// it is. Nothing without tree items.
void noteentry(restorerun *run, const entryrecord *e);

// Whether the run's selection (--only, --exclude) takes the entry: by the
// real path of the item that names it when the manifest has tree items (a
// stand-in or a part is taken with its file; the stand-ins' directory
// always, it goes at the end when nothing is left in it), else by its
// header's path (chosenentry).
int chosenbyitem(restorerun *run, const entryrecord *e, int directory);

// For a file entry decided: when a tree item of one part at the entry's
// own path names it, its exact last-write time (e->exact), so that a rerun
// keeps the file the tree pass gave that time.
void exactitem(const restorerun *run, entryrecord *e);
// True when a directory entry's own path names a sound directory item: the
// tree pass gives the directory that item's status (the entry's stamps
// need not be put on it first).
int itemdatesdirectory(const restorerun *run, const entryrecord *e);
// True when what is at a file entry's path (e->exact set) was not last
// written at the item's exact time.
int exactdiffers(const entryrecord *e);

// The tree pass over the run's manifest, before endrun; it gives the
// entries' directories their deferred status itself, before the items'
// directories get theirs. Nothing without tree items. In a dry run it
// prints what it would make and makes nothing. The items' directories get
// their statuses on up to threads threads.
void treepass(restorerun *run, int threads);

#endif  // RESTORE_TREEPASS_H
