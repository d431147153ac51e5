#include "restore/outputpath.h"

#include <stdlib.h>
#include <string.h>

#include "base/components.h"
#include "base/paths.h"

// Makes the first levels components of relativepath below the decoded data
// directory, the part of outputpath before the joined relative path.
static int makelevels(const char *relativepath, const char *outputpath, size_t levels) {
  if (levels == 0) return 1;
  size_t length = strlen(outputpath);
  size_t relative = strlen(relativepath);
  if (length < relative + 1 || strcmp(outputpath + length - relative, relativepath) != 0) {
    return 1;
  }
  // The extra 1 drops the separator: "out/a/b" with "a/b" gives 7 - 3 - 1 = 3, leaving "out".
  size_t baselength = length - relative - 1;
  char *base = (char *)malloc(baselength + 1);
  if (base == NULL) return 1;
  memcpy(base, outputpath, baselength);
  base[baselength] = '\0';
  int made = createlevels(base, relativepath, levels);
  free(base);
  return made;
}

int createparent(const char *relativepath, const char *outputpath) {
  if (endsasdirectory(relativepath)) return 1;
  size_t levels = countcomponents(relativepath);
  // The last component is the file itself, so "a/b/c" makes two levels; with no components, the
  // test keeps the unsigned count from wrapping.
  return makelevels(relativepath, outputpath, levels > 0 ? levels - 1 : 0);
}

int createdirectory(const char *relativepath, const char *outputpath) {
  return makelevels(relativepath, outputpath, countcomponents(relativepath));
}
