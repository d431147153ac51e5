#include "common/pathmatch.h"

#include <stddef.h>
#include <string.h>

#include "os2/separator.h"

// The next component at or after *at, its length in *length; NULL when
// none is left. *at is moved past it.
static const char *nextcomponent(const char **at, size_t *length) {
  const char *p = *at;
  for (;;) {
    while (isseparator(*p)) p++;
    if (*p == '\0') {
      *at = p;
      return NULL;
    }
    const char *end = p;
    while (*end != '\0' && !isseparator(*end)) end++;
    size_t n = (size_t)(end - p);
    if (!(n == 1 && p[0] == '.')) {
      *at = end;
      *length = n;
      return p;
    }
    p = end;
  }
}

int pathwithin(const char *path, const char *top) {
  const char *p = path;
  const char *t = top;
  for (;;) {
    size_t toplength = 0;
    const char *want = nextcomponent(&t, &toplength);
    if (want == NULL) return 1;
    size_t pathlength = 0;
    const char *have = nextcomponent(&p, &pathlength);
    if (have == NULL || pathlength != toplength || memcmp(have, want, toplength) != 0) {
      return 0;
    }
  }
}
