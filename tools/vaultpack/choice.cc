#include "tools/vaultpack/choice.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "base/pathmatch.h"
#include "base/text.h"
#include "os2/separator.h"
#include "tools/vaultpack/report.h"
#include "tools/vaultpack/treerecord.h"

// 1 when a --only pattern chose the item itself (not only as a level
// that may lie above a match).
static int matchedbyonly(const restoreselection *selection, const packitem *item) {
  for (size_t i = 0; i < selection->count; i++) {
    if (patternwithin(item->relative, selection->paths[i])) return 1;
  }
  return 0;
}

// 1 when the path of below lies below the directory of above.
static int liesbelow(const packitem *below, const packitem *above) {
  size_t length = strlen(above->relative);
  return strncmp(below->relative, above->relative, length) == 0 &&
         isseparator(below->relative[length]);
}

void keepchosen(packlist *list, restoreselection *selection) {
  size_t kept = 0;
  for (size_t i = 0; i < list->count; i++) {
    packitem *item = &list->items[i];
    if (!chosenentry(selection, item->relative, item->isdirectory)) {
      free(item->relative);
      free(item->shown);
      continue;
    }
    list->items[kept++] = *item;
  }
  list->count = kept;
  if (selection->count == 0) return;
  // A directory kept only as a level that may lie above a match, and above
  // which no match was found, is left out: the whole tree was listed, so
  // unlike a restore the pack knows. A directory comes before what lies
  // below it, so what is kept below it follows it at once; going from the
  // end, what follows is already settled.
  size_t at = list->count;
  size_t next = list->count;  // the first item kept after the one looked at
  kept = 0;
  while (at-- > 0) {
    packitem *item = &list->items[at];
    int keep = !item->isdirectory || matchedbyonly(selection, item) ||
               (next < list->count && liesbelow(&list->items[next], item));
    if (!keep) {
      free(item->relative);
      free(item->shown);
      item->relative = NULL;
      continue;
    }
    next = at;
  }
  for (size_t i = 0; i < list->count; i++) {
    if (list->items[i].relative != NULL) list->items[kept++] = list->items[i];
  }
  list->count = kept;
}

void drypack(const packlist *list, const treerecord *record, const char *crypteddir,
             unsigned long failed, int quiet) {
  unsigned long directories = 0, files = 0, links = 0;
  for (size_t i = 0; i < list->count; i++) {
    const packitem *item = &list->items[i];
    if (record != NULL && item->role == ITEM_RECORDONLY) {
      char *text = recordtext(record, item);
      if (!quiet && reportjson())
        reportitem("recorded", item->isdirectory ? 1 : 3, item->relative, NULL, NULL, 0);
      else if (!quiet)
        printnames("Recording %s ... would be recorded.\n", text != NULL ? text : "?");
      free(text);
      if (item->isdirectory)
        directories++;
      else
        links++;
      continue;
    }
    if (!quiet && reportjson()) {
      reportitem("packed", item->isdirectory, item->relative, NULL, NULL, 0);
    } else if (!quiet) {
      printnames("Packing %s %s ... would be packed.\n",
                 item->isdirectory ? "directory" : "file",
                 item->shown != NULL ? item->shown : item->relative);
    }
    if (item->isdirectory) {
      directories++;
    } else {
      files++;
    }
  }
  // A --json run's summary comes from the run, with its status.
  if (reportjson()) return;
  printnames("\nWould pack %lu directories and %lu files into %s, %lu failed", directories,
             files, crypteddir, failed);
  if (links != 0) printf(", %lu links recorded", links);
  printf(".\n");
}
