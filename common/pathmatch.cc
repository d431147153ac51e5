/*
 * Walks both paths in step and stops at the first component of top that path lacks or spells
 * differently.
 */
#include "common/pathmatch.h"

#include <string.h>

#include "common/components.h"

int pathwithin(const char *path, const char *top) {
  size_t p = 0;
  size_t t = 0;
  pathcomponent want, have;
  while (nextcomponent(top, &t, &want)) {
    if (!nextcomponent(path, &p, &have) || have.length != want.length ||
        memcmp(have.text, want.text, want.length) != 0) {
      return 0;
    }
  }
  return 1;
}
