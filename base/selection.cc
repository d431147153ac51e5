#include "base/selection.h"

#include <stdio.h>
#include <stdlib.h>

#include "base/pathmatch.h"

int beginselection(restoreselection *s, const char *const *paths, size_t count,
                   const char *const *excluded, size_t excludedcount) {
  s->paths = paths;
  s->count = count;
  s->excluded = excluded;
  s->excludedcount = excludedcount;
  s->matched = (unsigned char *)calloc(count != 0 ? count : 1, 1);
  return s->matched == NULL ? 1 : 0;
}

void endselection(restoreselection *s) {
  free(s->matched);
  s->matched = NULL;
  s->count = 0;
  s->excludedcount = 0;
}

int chosenentry(restoreselection *s, const char *relativepath, int directory) {
  int excluded = 0;
  for (size_t i = 0; !excluded && i < s->excludedcount; i++) {
    if (patternexcludes(relativepath, s->excluded[i])) excluded = 1;
  }
  int chosen = s->count == 0;
  // Every pattern is looked at: an entry may match more than one of them,
  // and each of those has matched. A match an exclusion leaves out is
  // noted apart: a pattern with no other match chose nothing.
  for (size_t i = 0; i < s->count; i++) {
    if (patternwithin(relativepath, s->paths[i])) {
      s->matched[i] |= excluded ? MATCHED_EXCLUDED : MATCHED_TAKEN;
      chosen = 1;
    } else if (directory && patternabove(relativepath, s->paths[i])) {
      chosen = 1;
    }
  }
  return chosen && !excluded;
}

size_t tellunmatched(const restoreselection *s, const char *program) {
  size_t unmatched = 0;
  for (size_t i = 0; i < s->count; i++) {
    if ((s->matched[i] & MATCHED_TAKEN) != 0) continue;
    if (s->matched[i] != 0) {
      fprintf(stderr, "%s: --only %s matches only entries --exclude leaves out\n", program,
              s->paths[i]);
    } else {
      fprintf(stderr, "%s: --only %s matches no entry\n", program, s->paths[i]);
    }
    unmatched++;
  }
  return unmatched;
}
