#include "tools/vaultpack/choice.h"

#include <stdio.h>
#include <stdlib.h>

#include "common/text.h"

void keepchosen(packlist *list, restoreselection *selection) {
  size_t kept = 0;
  for (size_t i = 0; i < list->count; i++) {
    packitem *item = &list->items[i];
    if (!chosenentry(selection, item->relative, item->isdirectory)) {
      free(item->relative);
      continue;
    }
    list->items[kept++] = *item;
  }
  list->count = kept;
}

void drypack(const packlist *list, const char *crypteddir, unsigned long failed, int quiet) {
  unsigned long directories = 0, files = 0;
  for (size_t i = 0; i < list->count; i++) {
    const packitem *item = &list->items[i];
    if (!quiet) {
      printnames("Packing %s %s ... would be packed.\n",
                 item->isdirectory ? "directory" : "file", item->relative);
    }
    if (item->isdirectory) {
      directories++;
    } else {
      files++;
    }
  }
  printnames("\nWould pack %lu directories and %lu files into %s, %lu failed.\n",
             directories, files, crypteddir, failed);
}
