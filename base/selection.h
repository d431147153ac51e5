// The entries a run takes when it is given patterns: with --only, each
// entry whose recorded path matches one of them or lies below a match, and
// the directory entries of the levels that may lie above a match, so that
// those levels get their recorded dates too; with --exclude, every entry
// but those an exclusion leaves out, and what lies below them. An entry an
// exclusion leaves out is never taken, whatever --only says. Paths and
// patterns are compared component by component (base/pathmatch.h).
#ifndef BASE_SELECTION_H
#define BASE_SELECTION_H

#include <stddef.h>

struct restoreselection {
  const char *const *paths;  // --only, as the user gave them
  size_t count;
  unsigned char *matched;    // for each path: MATCHED_ bits of the entries that
                             // match it or lie below a match
  const char *const *excluded;  // --exclude patterns
  size_t excludedcount;
};

// What the entries matching one --only pattern were: taken, or left out by
// an exclusion.
enum { MATCHED_TAKEN = 1, MATCHED_EXCLUDED = 2 };

// A selection of count --only patterns and excludedcount --exclude ones
// (kept, not copied). 0, or 1 when memory is short.
int beginselection(restoreselection *s, const char *const *paths, size_t count,
                   const char *const *excluded, size_t excludedcount);
void endselection(restoreselection *s);

// 1 when the entry of relativepath (a directory entry when directory is
// not 0) is taken: no exclusion leaves it out, and without --only
// patterns that is all; with them it matches one or lies below a match
// (which marks that pattern matched, by an entry taken or by one an
// exclusion leaves out), or it is a directory entry that may lie above a
// match.
int chosenentry(restoreselection *s, const char *relativepath, int directory);

// Says on standard error, one line for each, which --only patterns chose
// no entry: those that matched none, and those whose every match an
// exclusion left out; their number.
size_t tellunmatched(const restoreselection *s, const char *program);

#endif  // BASE_SELECTION_H
