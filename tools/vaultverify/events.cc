/*
 * Collects the findings of a verify run in one growing array and writes them out as text or JSON
 * lines. addevent copies the strings it is given and counts the event by type; printevents sorts
 * the array in place before printing, while printsummary works from the counts alone. The list
 * must be zeroed before the first addevent, and freeevents zeroes it again, so both printing calls
 * have to come before it if the findings are to show. Types and kinds index the word tables
 * directly, so tables and enums must keep the same order.
 */
#include "tools/vaultverify/events.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "base/events.h"
#include "base/text.h"
#include "format/manifestreader.h"

// NULL comes back both for a NULL text and when memory is short; the caller tells them apart by
// what it passed in.
static char *copytext(const char *text) {
  if (text == NULL) return NULL;
  size_t n = strlen(text) + 1;
  char *copy = (char *)malloc(n);
  if (copy != NULL) memcpy(copy, text, n);
  return copy;
}

// The event is built in the slot past the end and counted only once its copies exist, so a failure
// leaves the listed events as they were. type indexes counts and must be below EVENTTYPES.
int addevent(eventlist *list, int type, int stored, int kind, unsigned what,
             const char *name, const char *reason) {
  if (list->count == list->capacity) {
    size_t capacity = list->capacity == 0 ? 256 : list->capacity * 2;
    verifyevent *grown = (verifyevent *)realloc(list->items, capacity * sizeof *grown);
    if (grown == NULL) return 1;
    // Replaced only after realloc succeeded; on failure the old array still belongs to the list
    // and freeevents can release it.
    list->items = grown;
    list->capacity = capacity;
  }
  verifyevent *e = &list->items[list->count];
  e->type = type;
  e->stored = stored;
  e->kind = kind;
  e->what = what;
  e->name = copytext(name);
  e->reason = copytext(reason);
  if (e->name == NULL || (reason != NULL && e->reason == NULL)) {
    free(e->name);
    free(e->reason);
    return 1;
  }
  list->count++;
  list->counts[type]++;
  return 0;
}

void freeevents(eventlist *list) {
  for (size_t i = 0; i < list->count; i++) {
    free(list->items[i].name);
    free(list->items[i].reason);
  }
  free(list->items);
  memset(list, 0, sizeof *list);
}

// Indexed by bit number, not by mask: DIFF_TIME is 0x04, bit 2, which gives "time".
static const char *const differences[] = {"content", "size", "time", "mode", "kind", "target"};
static const char *const typenames[] = {"same", "differs", "missing", "extra", "failed"};
static const char *const kindnames[] = {"file", "directory", "other", "unknown", "link"};
static const char signs[] = "=*-+!";

static void printjsonevent(const verifyevent *e) {
  openevent(typenames[e->type]);
  eventname(e->stored ? "stored" : "path", e->name);
  eventtext("kind", kindnames[e->kind]);
  if (e->type == EVENT_DIFFERS) {
    const char *what[sizeof differences / sizeof differences[0]];
    unsigned count = 0;
    for (unsigned bit = 0; bit < sizeof differences / sizeof differences[0]; bit++) {
      if (e->what & (1u << bit)) what[count++] = differences[bit];
    }
    eventtexts("what", what, count);
  }
  if (e->reason != NULL) eventtext("reason", e->reason);
  closeevent();
}

// "* path  (content, time)", "! path  (why)", "= path".
static void printtextevent(const verifyevent *e) {
  // All six words joined take 29 letters and five ", " separators, 39 characters and the
  // terminator, so 64 is enough; a new difference has to fit as well.
  char what[64] = "";
  if (e->type == EVENT_DIFFERS) {
    for (unsigned bit = 0; bit < sizeof differences / sizeof differences[0]; bit++) {
      if (e->what & (1u << bit)) {
        if (what[0] != '\0') strcat(what, ", ");
        strcat(what, differences[bit]);
      }
    }
  }
  // A differing path shows its list of differences here and not its reason; the JSON form writes
  // both.
  const char *note = e->type == EVENT_DIFFERS ? what : e->reason;
  if (note != NULL && note[0] != '\0') {
    printnames("%c %s  (%s)\n", signs[e->type], e->name, note);
  } else {
    printnames("%c %s\n", signs[e->type], e->name);
  }
}

void printevents(eventlist *list, const eventstyle *style) {
  // Stored names (stored 1) sort ahead of paths (stored 0), each group in strcmp's byte order;
  // events with equal names keep the order they were added in.
  std::stable_sort(list->items, list->items + list->count,
                   [](const verifyevent &a, const verifyevent &b) {
                     if (a.stored != b.stored) return a.stored > b.stored;
                     return strcmp(a.name, b.name) < 0;
                   });
  for (size_t i = 0; i < list->count; i++) {
    const verifyevent *e = &list->items[i];
    if (style->changed && e->type == EVENT_SAME) continue;
    if (style->json) {
      printjsonevent(e);
    } else {
      printtextevent(e);
    }
  }
}

static const char *manifestword(int result) {
  switch (result) {
    case MANIFEST_OPENED:
      return "checked";
    case MANIFEST_ABSENT:
      return "absent";
    default:
      return "unopened";
  }
}

void printsummary(const eventlist *list, const eventstyle *style, unsigned long entries,
                  int manifestresult, int status) {
  const unsigned long *c = list->counts;
  if (style->json) {
    openevent("summary");
    eventnumber("entries", entries);
    for (int type = 0; type < EVENTTYPES; type++) eventnumber(typenames[type], c[type]);
    eventtext("manifest", manifestword(manifestresult));
    eventnumber("status", (unsigned long long)status);
    closeevent();
    return;
  }
  printf("%lu entries: %lu same, %lu differ, %lu missing, %lu extra, %lu failed.\n", entries,
         c[EVENT_SAME], c[EVENT_DIFFERS], c[EVENT_MISSING], c[EVENT_EXTRA], c[EVENT_FAILED]);
  if (manifestresult == MANIFEST_ABSENT) {
    printf("No vault.manifest: the entries' pieces are not checked.\n");
  } else if (manifestresult != MANIFEST_OPENED) {
    printf("vault.manifest %s: the entries' pieces are not checked.\n",
           manifestresulttext(manifestresult));
  }
}
