#include "tools/vaultverify/itemcompare.h"

#include <string.h>

#include "tools/vaultverify/events.h"
#include "tools/vaultverify/treecompare.h"

void lookatitem(HCONFINE htree, const char *path, const treeitem *item, itemlook *look) {
  look->state = TREE_THERE;
  look->rc = NO_ERROR;
  memset(&look->there.status, 0, sizeof look->there.status);
  look->there.cbTarget = 0;
  look->there.szTarget[0] = '\0';
  // A link's target is read only for a link item: for any other a link
  // there differs in kind, whatever it points at.
  APIRET rc = item->kind == TREE_SYMLINK
                  ? DosQueryTreeInfo(htree, path, FIL_POSIXLINK, &look->there,
                                     sizeof look->there)
                  : DosQueryTreeInfo(htree, path, FIL_POSIXSTATUS, &look->there.status,
                                     sizeof look->there.status);
  if (rc == NO_ERROR) return;
  if (rc == ERROR_FILE_NOT_FOUND || rc == ERROR_PATH_NOT_FOUND) {
    look->state = TREE_ABSENT;
  } else if (rc == ERROR_CANT_RESOLVE_FILENAME) {
    look->state = TREE_LINKED;
  } else {
    look->state = TREE_UNKNOWN;
    look->rc = rc;
  }
}

static ULONG kindthere(const treeitem *item) {
  switch (item->kind) {
    case TREE_DIRECTORY: return POSIX_KIND_DIRECTORY;
    case TREE_SYMLINK: return POSIX_KIND_SYMLINK;
    default: return POSIX_KIND_FILE;
  }
}

unsigned compareitem(const treeitem *item, const itemlook *look) {
  const POSIXSTATUS *there = &look->there.status;
  if (there->ulKind != kindthere(item)) return DIFF_KIND;
  unsigned what = 0;
  if (item->kind == TREE_SYMLINK) {
    // A link's own mode and times are not what it points at, and not
    // every host sets them: only its target counts.
    if (look->there.cbTarget != item->targetsize ||
        memcmp(look->there.szTarget, item->target, item->targetsize) != 0) {
      what |= DIFF_TARGET;
    }
    return what;
  }
  if (item->kind == TREE_FILE && (uint64_t)there->cbFile != item->size) what |= DIFF_SIZE;
  if (there->ulMode != item->mode) what |= DIFF_MODE;
  if (there->llWriteSeconds != item->mtime || there->ulWriteNanos != item->mtimens) {
    what |= DIFF_TIME;
  }
  return what;
}

int itemkind(const treeitem *item) {
  switch (item->kind) {
    case TREE_DIRECTORY: return KIND_DIRECTORY;
    case TREE_SYMLINK: return KIND_LINK;
    default: return KIND_FILE;
  }
}
