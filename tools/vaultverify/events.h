// What vaultverify found, one event a path (or a stored name), and how it
// is written: one line a path in the manner of a combined diff, or one JSON
// object a line (--json), in path order, then the summary.
#ifndef TOOLS_VAULTVERIFY_EVENTS_H
#define TOOLS_VAULTVERIFY_EVENTS_H

#include <stddef.h>

// The events, and their signs in the text lines.
enum {
  EVENT_SAME,     // "=": as the vault holds it
  EVENT_DIFFERS,  // "*": there, but not as the vault holds it
  EVENT_MISSING,  // "-": in the vault, not in the tree (or, for a stored
                  // name, listed in vault.manifest, not in the directory)
  EVENT_EXTRA,    // "+": in the tree, not in the vault (or, for a stored
                  // name, in the directory, not listed in vault.manifest)
  EVENT_FAILED,   // "!": could not be read or checked
  EVENTTYPES
};

// What differs (EVENT_DIFFERS).
#define DIFF_CONTENT 0x01
#define DIFF_SIZE 0x02
#define DIFF_TIME 0x04
#define DIFF_MODE 0x08
#define DIFF_KIND 0x10
#define DIFF_TARGET 0x20  // a link's target, or the file a hard link names

// What a path names.
enum { KIND_FILE, KIND_DIRECTORY, KIND_OTHER, KIND_UNKNOWN, KIND_LINK };

struct verifyevent {
  int type;        // EVENT_*
  int stored;      // 1: name is a stored name in the crypted data
                   // directory, not a path of the vault
  int kind;        // KIND_*
  unsigned what;   // DIFF_* bits
  char *name;      // '/' between a path's components, malloc'd
  char *reason;    // EVENT_FAILED (and a stored name's events), malloc'd
};

struct eventlist {
  verifyevent *items;
  size_t count, capacity;
  unsigned long counts[EVENTTYPES];
};

// Adds an event (name and reason copied; reason may be NULL). 0, or 1 when
// memory is short.
int addevent(eventlist *list, int type, int stored, int kind, unsigned what,
             const char *name, const char *reason);
void freeevents(eventlist *list);

// How the events are written.
struct eventstyle {
  int json;     // --json
  int changed;  // --changed: no "=" lines (the summary still counts them)
};

// Writes the events, the stored names' first (by name), then the paths
// (by path); on a terminal the names are escaped.
void printevents(eventlist *list, const eventstyle *style);

// The closing summary: the counts, what the manifest came to (a
// manifestopen result), and the exit status.
void printsummary(const eventlist *list, const eventstyle *style, unsigned long entries,
                  int manifestresult, int status);

#endif  // TOOLS_VAULTVERIFY_EVENTS_H
