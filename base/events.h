// The JSON lines of a run (--json): one object a line on standard output,
// each with its "type" and the "version" of the lines, written whole under
// one lock, so that the status lines the progress clock writes from its own
// thread never split another line. The same writer serves every program,
// so that one event has one shape wherever it comes from.
#ifndef BASE_EVENTS_H
#define BASE_EVENTS_H

#include <stdint.h>

// The version of the JSON lines: a script may rely on the fields of one
// version; a field's meaning never changes within it.
#define EVENTSVERSION 1

// Whether the run writes JSON lines: set once, before anything is written
// (0: none; the programs write their text lines).
void beginevents(int json);
int eventsjson(void);

// One object: openevent takes the lock and writes its type and the
// version, the calls after it add one field each, closeevent ends the line
// and lets the lock go. The start and status lines are flushed at once (with
// what came before them); the others go out as the buffer fills.
void openevent(const char *type);
// "field": name as a JSON string, and "field_bytes": its bytes in hex when
// it is not well-formed UTF-8 (the string then cannot give them back).
void eventname(const char *field, const char *name);
// eventname for a recorded path, whose components '\\' or '/' separate:
// with '/' between them, as every program's events give a path.
void eventpath(const char *field, const char *path);
void eventtext(const char *field, const char *text);
void eventnumber(const char *field, unsigned long long number);
void eventseconds(const char *field, double seconds);
void eventbool(const char *field, int value);
void eventnull(const char *field);
// "field": [the texts], count of them.
void eventtexts(const char *field, const char *const *texts, unsigned count);
void closeevent(void);

// The opening line: the program, its two directories (either may be NULL)
// under the names it gives them.
void eventstart(const char *program, const char *firstfield, const char *first,
                const char *secondfield, const char *second);

// A status line: entries and bytes done, of those there are in all when
// known (else null), the seconds since the start and, when there is a
// total, an estimate of those left at the pace so far.
void eventstatus(uint64_t entriesdone, uint64_t entries, int entriesknown, uint64_t bytesdone,
                 uint64_t bytes, int bytesknown, double elapsed);

#endif  // BASE_EVENTS_H
