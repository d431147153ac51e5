// The restore spread over threads around the one deciphering thread.
#ifndef RESTORE_PARALLEL_H
#define RESTORE_PARALLEL_H

#include "format/binding.h"
#include "restore/entry.h"

// Restores every hidden file of the listing pattern ("crypted\\*") within
// run, with a listing thread, threads readers and three times as many
// writers around the caller's thread, which alone calls the plug-in, in
// entry and chunk order. What it prints, creates, dates and resets is what
// the serial walk would, line by line in listing order: entries are read
// ahead in parallel; outputs are created side by side, never two out of
// listing order where the order could change the outcome (the first of two
// entries of one path wins); their bytes are written side by side while the
// disk surely has room for them, in listing order from the first that
// might not fit (a full disk fails the same entries); the directories'
// status is deferred in listing order.
//
// Returns 0 once the walk ran; PARALLEL_NOMEMORY or PARALLEL_NOTHREAD when
// it could not start (no memory for its ring, a thread the host would not
// start): then nothing was listed, read, made or printed, and the run may
// walk the entries serially instead.
#define PARALLEL_NOMEMORY 1
#define PARALLEL_NOTHREAD 2
int restoreparallel(cipherbinding *binding, restorerun *run, const char *pattern,
                    int threads);

#endif  // RESTORE_PARALLEL_H
