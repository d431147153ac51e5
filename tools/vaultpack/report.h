// What vaultpack reports on standard output: each item's line, or, in a
// --json run, its event in its place (base/events.h), with the run's
// opening and closing objects around them. The places that print a line
// ask reportjson first and write the event instead.
#ifndef TOOLS_VAULTPACK_REPORT_H
#define TOOLS_VAULTPACK_REPORT_H

#include "tools/vaultpack/pack.h"

// Begins the report: JSON lines when json is set (the opening line then
// names the two directories), else the text lines.
void reportbegin(int json, int dryrun, const char *sourcedir, const char *crypteddir);
int reportjson(void);

// An item's event: type "packed", "kept", "failed" or "skipped", its kind
// (isdirectory 1, a file 0, 3 a link recorded, 2 anything else: a FIFO, a device), the item's
// recorded path (raw; '/' between its components in the event), why (NULL
// for none), and the clamped stamps' names (count of them).
void reportitem(const char *type, int isdirectory, const char *relative, const char *why,
                const char *const *clamped, unsigned clampedcount);
// An entry of an earlier run by its stored name: "removed", or "failed"
// with why.
void reportstored(const char *type, const char *stored, const char *why);

// What stopped the run or its manifest: in a run of text lines the line as
// it always was (format, printf's; it begins with a newline); in a --json
// run the reason the summary gives, without the newlines.
__attribute__((format(printf, 1, 2))) void reporttrouble(const char *format, ...);

// A --json run's closing line: the counts (directories and files of a dry
// run are those it would pack), what became of the manifest, the exit
// status.
void reportsummary(const packtotals *totals, unsigned long directories, unsigned long files,
                   int manifest, int status);
// What became of the manifest, for the summary.
enum { REPORT_MANIFEST_WRITTEN, REPORT_MANIFEST_NONE, REPORT_MANIFEST_FAILED };

#endif  // TOOLS_VAULTPACK_REPORT_H
