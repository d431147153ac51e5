#include "base/strays.h"

#include <stdio.h>
#include <stdlib.h>

#include "base/text.h"
#include "os2/hostcalls.h"

void tellstrays(const char *program) {
  // A host path is at most this long; a longer one is shown cut.
  char path[4096];
  for (;;) {
    APIRET rc = DosQueryStrayTemporary(path, sizeof path);
    if (rc != NO_ERROR && rc != ERROR_BUFFER_OVERFLOW) break;
    // Such a name always holds a control character: it never reaches the
    // terminal raw.
    char *shown = escapecontrols(path);
    fprintf(stderr,
            "%s: left in place: %s has the name of a temporary of ours, but nothing proves "
            "that a run of ours left it\n",
            program, shown != NULL ? shown : "a file");
    free(shown);
  }
}
