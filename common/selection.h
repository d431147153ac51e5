// The entries a run takes when it is given paths (--only): each entry
// whose recorded path is one of them or lies below one, and the directory
// entries of the levels above them, so that those levels get their
// recorded dates too. Paths are compared component by component
// (common/pathmatch.h).
#ifndef COMMON_SELECTION_H
#define COMMON_SELECTION_H

#include <stddef.h>

struct restoreselection {
  const char *const *paths;  // as the user gave them
  size_t count;
  unsigned char *matched;    // for each path: some entry is it or below it
};

// A selection of count paths (kept, not copied). 0, or 1 when memory is
// short.
int beginselection(restoreselection *s, const char *const *paths, size_t count);
void endselection(restoreselection *s);

// 1 when the entry of relativepath (a directory entry when directory is
// not 0) is restored: it is one of the paths or lies below one (which
// marks that path matched), or it is a directory entry above one of them.
int chosenentry(restoreselection *s, const char *relativepath, int directory);

// Says on standard error, one line for each, which paths matched no entry;
// their number.
size_t tellunmatched(const restoreselection *s, const char *program);

#endif  // COMMON_SELECTION_H
