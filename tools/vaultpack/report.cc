#include "tools/vaultpack/report.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "base/events.h"
#include "base/text.h"

namespace {

int dry = 0;
unsigned long skipped = 0;
char *trouble = NULL;  // the first reason the run stopped, for the summary

}  // namespace

void reportbegin(int json, int dryrun, const char *sourcedir, const char *crypteddir) {
  beginevents(json);
  dry = dryrun;
  if (!json) return;
  openevent("start");
  eventtext("program", "vaultpack");
  eventname("source", sourcedir);
  eventname("crypted", crypteddir);
  eventbool("dry_run", dryrun);
  closeevent();
}

int reportjson(void) { return eventsjson(); }

void reportitem(const char *type, int isdirectory, const char *relative, const char *why,
                const char *const *clamped, unsigned clampedcount) {
  if (strcmp(type, "skipped") == 0) skipped++;
  openevent(type);
  eventpath("path", relative);
  eventtext("kind", isdirectory == 1   ? "directory"
                    : isdirectory == 0 ? "file"
                    : isdirectory == 3 ? "link"
                                       : "other");
  if (why != NULL) eventtext("reason", why);
  if (clampedcount > 0) eventtexts("clamped", clamped, clampedcount);
  if (dry) eventbool("dry_run", 1);
  closeevent();
}

void reportstored(const char *type, const char *stored, const char *why) {
  openevent(type);
  eventname("stored", stored);
  if (why != NULL) eventtext("reason", why);
  closeevent();
}

void reporttrouble(const char *format, ...) {
  va_list args;
  va_start(args, format);
  if (!eventsjson()) {
    vprintf(format, args);
    va_end(args);
    return;
  }
  char *text = formattextv(format, args);
  va_end(args);
  if (text == NULL || trouble != NULL) {
    free(text);
    return;
  }
  // The line's own newlines are the text report's layout.
  char *start = text;
  while (*start == '\n') start++;
  size_t length = strlen(start);
  while (length > 0 && start[length - 1] == '\n') start[--length] = '\0';
  memmove(text, start, length + 1);
  trouble = text;
}

void reportsummary(const packtotals *totals, unsigned long directories, unsigned long files,
                   int manifest, int status) {
  if (eventsjson()) {
    static const char *const manifestwords[] = {"written", "none", "failed"};
    openevent("summary");
    eventnumber("packed", directories + files);
    eventnumber("directories", directories);
    eventnumber("files", files);
    eventnumber("kept", totals->kept);
    eventnumber("failed", totals->failed);
    eventnumber("skipped", skipped);
    eventnumber("clamped", totals->clamped);
    eventtext("manifest", manifestwords[manifest]);
    if (trouble != NULL) eventtext("reason", trouble);
    eventbool("dry_run", dry);
    eventnumber("status", (unsigned long long)status);
    closeevent();
  }
  free(trouble);
  trouble = NULL;
}
