/*
 * Scans a path in place, the caller's offset carrying the position between calls; components point
 * into the path itself, so it must outlive them.
 */
#include "base/components.h"

#include "os2/separator.h"

int nextcomponent(const char *path, size_t *at, pathcomponent *component) {
  size_t i = *at;
  for (;;) {
    while (isseparator(path[i])) i++;
    if (path[i] == '\0') {
      *at = i;
      return 0;
    }
    size_t start = i;
    while (path[i] != '\0' && !isseparator(path[i])) i++;
    size_t length = i - start;
    // ".." has length 2, so it is given like any name.
    if (length == 1 && path[start] == '.') continue;
    component->text = path + start;
    component->length = length;
    *at = i;
    return 1;
  }
}

size_t countcomponents(const char *path) {
  size_t at = 0;
  size_t count = 0;
  pathcomponent component;
  while (nextcomponent(path, &at, &component)) count++;
  return count;
}

int endsasdirectory(const char *path) {
  const char *last = path;
  for (const char *p = path; *p != '\0'; p++) {
    if (isseparator(*p)) last = p + 1;
  }
  // "a/b" leaves last at "b" and gives 0; "a/." and an empty path give 1.
  return last[0] == '\0' || (last[0] == '.' && last[1] == '\0');
}
