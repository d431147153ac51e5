// The count runs on a thread of its own through the host's count of a
// directory's hidden files, which counts what the walk's listing will list
// by the names and kinds the directory read gives, many names a system
// call, none of them looked at further or opened.
#include "restore/census.h"

#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <new>
#include <thread>

#include "base/progress.h"
#include "os2/hostcalls.h"

struct censusthread {
  std::thread thread;
  std::atomic<int> stopping{0};
  char *directory;
  ULONG mask;
};

// After each read of the directory: the count so far to the line, and
// whether to stop.
static ULONG step(ULONG counted, PVOID arg) {
  const censusthread *c = (const censusthread *)arg;
  progressforecast(counted, 0);
  return c->stopping.load(std::memory_order_relaxed) ? 1 : 0;
}

static void countentries(censusthread *c) {
  ULONG counted = 0;
  // A count that failed or was stopped is no total.
  if (DosCountHiddenFiles(c->directory, c->mask, step, c, &counted) == NO_ERROR) {
    progressforecast(counted, 1);
  }
}

void begincensus(entrycensus *census, const char *crypteddir, ULONG mask) {
  census->thread = NULL;
  if (!progressshown()) return;
  censusthread *c = new (std::nothrow) censusthread;
  if (c == NULL) return;
  c->directory = strdup(crypteddir);
  c->mask = mask;
  if (c->directory == NULL) {
    delete c;
    return;
  }
  try {
    c->thread = std::thread(countentries, c);
  } catch (...) {
    free(c->directory);
    delete c;
    return;  // no thread: the line goes on with the listing's count
  }
  census->thread = c;
}

void endcensus(entrycensus *census) {
  censusthread *c = census->thread;
  if (c == NULL) return;
  c->stopping.store(1);
  c->thread.join();
  free(c->directory);
  delete c;
  census->thread = NULL;
}
