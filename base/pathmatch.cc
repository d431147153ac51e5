#include "base/pathmatch.h"

#include <string.h>

#include "base/components.h"
#include "os2/separator.h"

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

// 1 when the name matches the pattern component, '*' and '?' as wildcards.
// A '*' is retried only at the last one seen: linear in the name for each
// star, however many there are.
static int namematches(const pathcomponent *want, const pathcomponent *have) {
  size_t w = 0, h = 0;
  size_t starw = (size_t)-1, starh = 0;
  while (h < have->length) {
    if (w < want->length && want->text[w] == '*') {
      starw = w++;
      starh = h;
    } else if (w < want->length && (want->text[w] == '?' || want->text[w] == have->text[h])) {
      w++;
      h++;
    } else if (starw != (size_t)-1) {
      w = starw + 1;
      h = ++starh;
    } else {
      return 0;
    }
  }
  while (w < want->length && want->text[w] == '*') w++;
  return w == want->length;
}

static int isanydepth(const pathcomponent *c) {
  return c->length == 2 && c->text[0] == '*' && c->text[1] == '*';
}

// How a match ends: the pattern used up with path left over (below a
// match), or path used up with pattern left over (above one).
enum { WITHIN, ABOVE };

// The components of pattern from p on against those of path from h on.
static int matchfrom(const char *pattern, size_t p, const char *path, size_t h, int mode) {
  pathcomponent want, have;
  size_t pnext = p, hnext = h;
  if (!nextcomponent(pattern, &pnext, &want)) {
    return mode == WITHIN || !nextcomponent(path, &hnext, &have);
  }
  int more = nextcomponent(path, &hnext, &have);
  if (isanydepth(&want)) {
    // Nothing of path left: "**" may stand for all of it.
    if (!more) return mode == ABOVE || matchfrom(pattern, pnext, path, h, mode);
    return matchfrom(pattern, pnext, path, h, mode) ||
           matchfrom(pattern, p, path, hnext, mode);
  }
  if (!more) return mode == ABOVE;
  return namematches(&want, &have) && matchfrom(pattern, pnext, path, hnext, mode);
}

int patternwithin(const char *path, const char *pattern) {
  return matchfrom(pattern, 0, path, 0, WITHIN);
}

int patternabove(const char *path, const char *pattern) {
  return matchfrom(pattern, 0, path, 0, ABOVE);
}

int patternexcludes(const char *path, const char *pattern) {
  for (const char *c = pattern; *c != '\0'; c++) {
    if (isseparator(*c)) return patternwithin(path, pattern);
  }
  size_t n = 0;
  pathcomponent want;
  if (!nextcomponent(pattern, &n, &want)) return 0;
  if (isanydepth(&want)) return 1;
  size_t h = 0;
  pathcomponent have;
  while (nextcomponent(path, &h, &have)) {
    if (namematches(&want, &have)) return 1;
  }
  return 0;
}
