// vaultls's output: the listing as lines of text or as one JSON document.
#ifndef TOOLS_VAULTLS_REPORT_H
#define TOOLS_VAULTLS_REPORT_H

#include "tools/vaultls/listing.h"
#include "tools/vaultls/sealcheck.h"

// One line per entry, sorted by path:
//   <d|f> <YYYY-MM-DD HH:MM:SS> <size> <r|-> <path>[  (truncated)][  (unsafe path)]
// then the summary line.
void printlisting(const vaultlisting *listing, const char *crypteddir);

// {"entries": [{"kind": "d", "modified": "...", "size": N, "readonly":
// false, "path": "...", "truncated": false, "unsafe": false}, ...],
//  "summary": {...}}. A path that is not well-formed UTF-8 is given with
// each bad byte as U+FFFD, and then also as "path_bytes": its bytes in hex.
// Then "manifest": {"state": "opens" | "absent" | "unopened" | "newer version"
// | "malformed" | "unreadable" | "no memory", "entries": N, "missing": [names],
// "unlisted": [names], "resized": [{"name": ..., "size": N, "packed": N}]}.
void printjson(const vaultlisting *listing, const sealreport *seal);

// The lines of the directory against its manifest, after the listing: one
// for each stored name that does not match, then one for the manifest.
void printseal(const sealreport *seal);

#endif  // TOOLS_VAULTLS_REPORT_H
