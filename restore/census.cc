// The count runs on a thread of its own through the host's listing calls,
// with the walk's mask, so that it counts what the walk's listing will
// list: the hidden files, by their names and kinds as the directory read
// gives them, none of them looked at further or opened.
#include "restore/census.h"

#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <new>
#include <thread>

#include "common/progress.h"
#include "os2/hostcalls.h"

// Names fetched at a call. The host's search holds a lock that the walk's
// listing also takes, for each call: a batch keeps the listing waiting
// only for a moment.
#define CENSUSBATCH 256

struct censusthread {
  std::thread thread;
  std::atomic<int> stopping{0};
  char *pattern;
  ULONG mask;
};

// The hidden files among the count records of one batch.
static uint64_t hiddenamong(const FILEFINDBUF3 *records, ULONG count) {
  uint64_t hidden = 0;
  const char *at = (const char *)records;
  for (ULONG i = 0; i < count; i++) {
    const FILEFINDBUF3 *record = (const FILEFINDBUF3 *)at;
    if ((record->attrFile & FILE_HIDDEN) != 0) hidden++;
    at += record->oNextEntryOffset;
  }
  return hidden;
}

static void countentries(censusthread *c) {
  FILEFINDBUF3 *records = (FILEFINDBUF3 *)malloc(CENSUSBATCH * sizeof *records);
  if (records == NULL) return;
  const ULONG size = CENSUSBATCH * sizeof *records;
  HDIR search = HDIR_CREATE;
  ULONG count = CENSUSBATCH;
  APIRET rc = DosFindFirst(c->pattern, &search, c->mask, records, size, &count, FIL_STANDARD);
  const int opened = rc == NO_ERROR;
  uint64_t counted = 0;
  while (rc == NO_ERROR && !c->stopping.load(std::memory_order_relaxed)) {
    counted += hiddenamong(records, count);
    progressforecast(counted, 0);
    count = CENSUSBATCH;
    rc = DosFindNext(search, records, size, &count);
  }
  if (opened) DosFindClose(search);
  // A count that failed or was stopped is no total.
  if (rc == ERROR_NO_MORE_FILES) progressforecast(counted, 1);
  free(records);
}

void begincensus(entrycensus *census, const char *pattern, ULONG mask) {
  census->thread = NULL;
  if (!progressshown()) return;
  censusthread *c = new (std::nothrow) censusthread;
  if (c == NULL) return;
  c->pattern = strdup(pattern);
  c->mask = mask;
  if (c->pattern == NULL) {
    delete c;
    return;
  }
  try {
    c->thread = std::thread(countentries, c);
  } catch (...) {
    free(c->pattern);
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
  free(c->pattern);
  delete c;
  census->thread = NULL;
}
