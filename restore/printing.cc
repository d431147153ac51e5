// The parallel restore's last stage: the lines printed, and the
// directories' status deferred, in listing order as the entries are
// finished and closed; their slots then free for the listing.
#include <stdlib.h>

#include <mutex>

#include "base/progress.h"
#include "restore/pipeline.h"
#include "restore/report.h"
#include "restore/seal.h"

// Prints, in listing order, every line that is ready, and defers the
// status of the directories made among them in that order.
void printready(pipeline *p) {
  size_t before;
  size_t at;
  {
    std::lock_guard<std::mutex> hold(p->printlock);
    before = p->h.retired.load();
    at = before;
    const size_t limit = p->h.handedon.load();
    while (at < limit && passed(&p->h, at, &stagemarks::finished) &&
           passed(&p->h, at, &stagemarks::closed)) {
      task *t = slot(p, at);
      if (t->e.kind == ENTRY_DIRECTORY && !p->run->dryrun && !sealfailed(&t->e.seal)) {
        deferstatus(p->run, &t->e);
      }
      countentry(p->run, &t->e);
      reportentry(p->run, &t->e, t->line);
      if (t->note != NULL) progressnote(t->note);
      tellseal(&t->e.seal, &p->run->seal, t->e.relativepath);
      free(t->line);
      free(t->note);
      t->line = NULL;
      t->note = NULL;
      at++;
    }
    if (at != before) retire(&p->h, at);
  }
  // The listing waits for room for a batch, the end of the run for every
  // entry: woken only once that is reached.
  if (at != before && at >= p->roomwanted.load()) wake(&p->h, p->room);
}
