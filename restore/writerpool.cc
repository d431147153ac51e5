// The parallel restore's writer pool: how many writers claim work, from
// their own claims (see writerpool.h).
#include "restore/writerpool.h"

// A window is two claims of each writer claiming, and at least this many:
// enough turns to tell a state of the run from one claim's chance.
#define WINDOWLEAST 4

namespace {

unsigned windowof(int active) {
  const unsigned window = 2u * (unsigned)(active > 0 ? active : 1);
  return window < WINDOWLEAST ? WINDOWLEAST : window;
}

}  // namespace

int poolstep(const poolcounts *counts, int active, int most) {
  if (counts->claims < windowof(active)) return 0;
  // Entries waited for a writer at most turns and no writer for an entry:
  // the output holds the run back, and a writer more may take some of it.
  if (counts->idle == 0 && 2 * counts->behind >= counts->claims) {
    return active < most ? 1 : 0;
  }
  // Writers waited at three turns in four or more and no entry was left:
  // fewer of them keep up as well, with fewer threads to wake and run. A
  // writer is given up on firmer evidence than one is taken on: on a busy
  // machine a pool too small stalls whenever its writers are preempted.
  if (counts->behind == 0 && 4 * counts->idle >= 3 * counts->claims) {
    return active > 1 ? -1 : 0;
  }
  return 0;
}

void beginpool(writerpool *pool, int most, int adapting) {
  pool->most = most > 0 ? most : 1;
  pool->active = pool->most;
  pool->adapting = adapting;
  pool->counts = poolcounts{};
}

int countclaim(writerpool *pool, int idle, int behind) {
  if (!pool->adapting) return 0;
  poolcounts *counts = &pool->counts;
  counts->claims++;
  if (idle) counts->idle++;
  if (behind) counts->behind++;
  if (counts->claims < windowof(pool->active)) return 0;
  const int change = poolstep(counts, pool->active, pool->most);
  *counts = poolcounts{};
  pool->active += change;
  return change > 0;
}
