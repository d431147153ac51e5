#include "restore/outputpath.h"

#include <stdlib.h>
#include <string.h>

#include "common/paths.h"

int isunsafepath(const char *relativepath) {
  const char *p = relativepath;
  if (isseparator(p[0])) return 1;
  if (((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z')) &&
      p[1] == ':') {
    return 1;
  }
  // Look at every component between separators for exactly "..".
  while (*p != '\0') {
    const char *end = p;
    while (*end != '\0' && !isseparator(*end)) end++;
    if (end - p == 2 && p[0] == '.' && p[1] == '.') return 1;
    p = (*end != '\0') ? end + 1 : end;
  }
  return 0;
}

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
