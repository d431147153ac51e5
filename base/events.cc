#include "base/events.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <mutex>

#include "base/json.h"

namespace {

int writing = 0;
std::mutex lock;

}  // namespace

void beginevents(int json) { writing = json != 0; }

int eventsjson(void) { return writing; }

void openevent(const char *type) {
  lock.lock();
  printf("{\"type\": ");
  putjsonstring(type);
  printf(", \"version\": %d", EVENTSVERSION);
}

void eventname(const char *field, const char *name) {
  printf(", \"%s\": ", field);
  putjsonstring(name);
  if (!jsonwellformed(name)) {
    printf(", \"%s_bytes\": ", field);
    putjsonbytes(name);
  }
}

void eventpath(const char *field, const char *path) {
  size_t size = strlen(path) + 1;
  char *slashed = (char *)malloc(size);
  if (slashed == NULL) {
    eventname(field, path);  // as recorded, rather than not at all
    return;
  }
  for (size_t i = 0; i < size; i++) slashed[i] = path[i] == '\\' ? '/' : path[i];
  eventname(field, slashed);
  free(slashed);
}

void eventtext(const char *field, const char *text) {
  printf(", \"%s\": ", field);
  putjsonstring(text);
}

void eventnumber(const char *field, unsigned long long number) {
  printf(", \"%s\": %llu", field, number);
}

void eventseconds(const char *field, double seconds) {
  printf(", \"%s\": %.1f", field, seconds < 0 ? 0.0 : seconds);
}

void eventbool(const char *field, int value) {
  printf(", \"%s\": %s", field, value ? "true" : "false");
}

void eventnull(const char *field) { printf(", \"%s\": null", field); }

void eventtexts(const char *field, const char *const *texts, unsigned count) {
  printf(", \"%s\": [", field);
  for (unsigned i = 0; i < count; i++) {
    if (i > 0) printf(", ");
    putjsonstring(texts[i]);
  }
  putchar(']');
}

void closeevent(void) {
  printf("}\n");
  lock.unlock();
}

// A line a script watching the run wants at once (the start, a status):
// written out with whatever came before it. The other lines go out as the
// output's buffer fills, as the text lines do.
static void closeeventnow(void) {
  printf("}\n");
  fflush(stdout);
  lock.unlock();
}

void eventstart(const char *program, const char *firstfield, const char *first,
                const char *secondfield, const char *second) {
  openevent("start");
  eventtext("program", program);
  if (first != NULL) eventname(firstfield, first);
  if (second != NULL) eventname(secondfield, second);
  closeeventnow();
}

void eventstatus(uint64_t entriesdone, uint64_t entries, int entriesknown, uint64_t bytesdone,
                 uint64_t bytes, int bytesknown, double elapsed) {
  openevent("status");
  eventnumber("entries_done", entriesdone);
  if (entriesknown) {
    eventnumber("entries", entries);
  } else {
    eventnull("entries");
  }
  eventnumber("bytes_done", bytesdone);
  if (bytesknown) {
    eventnumber("bytes", bytes);
  } else {
    eventnull("bytes");
  }
  eventseconds("elapsed", elapsed);
  // What is left, at the pace so far: by bytes when their total is known
  // and there are any, else by entries.
  double share = -1;
  if (bytesknown && bytes > 0) {
    share = (double)bytesdone / (double)bytes;
  } else if (entriesknown) {
    share = entries > 0 ? (double)entriesdone / (double)entries : 1.0;
  }
  if (share > 0) {
    eventseconds("left", elapsed / share - elapsed);
  } else {
    eventnull("left");
  }
  closeeventnow();
}
