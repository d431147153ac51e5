// What a run reports on standard output: each finished entry's line, or,
// in a --json run, its event in its place, with the run's opening and
// closing objects around them (base/events.h). The walks call
// reportentry where they print a line; nothing else of them knows which.
#ifndef RESTORE_REPORT_H
#define RESTORE_REPORT_H

#include "restore/entry.h"

// A --json run's opening line (nothing in a run of text lines).
void reportstart(const restorerun *run);

// A finished entry, after finishentry: line (runline's, may be NULL) as it
// is; in a --json run its event instead: restored, kept or failed (with
// why), or skipped for an unsafe path, none for an entry passed over, and
// in a quiet run none for an entry restored or kept, as for the lines.
void reportentry(const restorerun *run, const entryrecord *e, const char *line);

// A --json run's closing line: the counts and the exit status.
void reportsummary(const restorerun *run, int status);

#endif  // RESTORE_REPORT_H
