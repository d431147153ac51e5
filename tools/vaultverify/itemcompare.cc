#include "tools/vaultverify/itemcompare.h"

#include <string.h>

#include "tools/vaultverify/events.h"
#include "tools/vaultverify/treecompare.h"

void lookatitem(const char *path, itemlook *look) {
  memset(&look->there, 0, sizeof look->there);
  look->state = TREE_THERE;
  look->rc = NO_ERROR;
  look->target[0] = '\0';
  look->targetsize = 0;
  APIRET rc = DosQueryPathItem(path, &look->there, look->target, sizeof look->target,
                               &look->targetsize);
  if (rc == NO_ERROR) return;
  if (rc == ERROR_FILE_NOT_FOUND || rc == ERROR_PATH_NOT_FOUND) {
    look->state = TREE_ABSENT;
  } else if (rc == ERROR_CANT_RESOLVE_FILENAME) {
    look->state = TREE_LINKED;
  } else if (rc == ERROR_BUFFER_OVERFLOW) {
    // A target longer than any stored one: not the one stored.
    look->there.kind = PATHITEM_SYMLINK;
    look->targetsize = sizeof look->target;
  } else {
    look->state = TREE_UNKNOWN;
    look->rc = rc;
  }
}

static ULONG kindthere(const treeitem *item) {
  switch (item->kind) {
    case TREE_DIRECTORY: return PATHITEM_DIRECTORY;
    case TREE_SYMLINK: return PATHITEM_SYMLINK;
    default: return PATHITEM_FILE;
  }
}

unsigned compareitem(const treeitem *item, const itemlook *look) {
  const PATHITEM *there = &look->there;
  if (there->kind != kindthere(item)) return DIFF_KIND;
  unsigned what = 0;
  if (item->kind == TREE_SYMLINK) {
    // A link's own mode and times are not what it points at, and not
    // every host sets them: only its target counts.
    if (look->targetsize != item->targetsize ||
        memcmp(look->target, item->target, item->targetsize) != 0) {
      what |= DIFF_TARGET;
    }
    return what;
  }
  if (item->kind == TREE_FILE && there->size != item->size) what |= DIFF_SIZE;
  if (there->mode != item->mode) what |= DIFF_MODE;
  if (there->mtime != item->mtime || there->mtimens != item->mtimens) what |= DIFF_TIME;
  return what;
}

int itemkind(const treeitem *item) {
  switch (item->kind) {
    case TREE_DIRECTORY: return KIND_DIRECTORY;
    case TREE_SYMLINK: return KIND_LINK;
    default: return KIND_FILE;
  }
}
