#include "restore/outputpath.h"

#include <stdlib.h>
#include <string.h>

#include "common/paths.h"

int createparent(const char *relativepath, const char *outputpath) {
  if (strpbrk(relativepath, "\\/") == NULL) return 1;
  size_t length = strlen(outputpath);
  char *parent = (char *)malloc(length + 1);
  if (parent == NULL) return 1;
  memcpy(parent, outputpath, length + 1);
  int made = 1;
  char *cut = lastseparator(parent);
  if (cut != NULL) {
    *cut = '\0';
    made = createpath(parent);
  }
  free(parent);
  return made;
}
