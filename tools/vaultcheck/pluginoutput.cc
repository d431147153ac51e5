/*
 * Gathers what each check's child wrote into a linked list, to be printed in one go later.
 * keepoutput appends up to two nodes a run, standard output first; printoutput walks them in that
 * order, frees them and leaves the list empty for further use. The list has no lock, so calls must
 * not overlap.
 */
#include "tools/vaultcheck/pluginoutput.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// One stream of one check's child.
struct keptoutput {
  char check[32];
  const char *stream;  // "standard output" or "standard error"
  capture bytes;
  keptoutput *next;
};

static keptoutput *first, *last;

static void keep(const char *check, const char *stream, capture *bytes) {
  // Bytes can be dropped with none kept, when the capture buffer found no memory; that is still
  // reported.
  if (bytes->length == 0 && bytes->dropped == 0) return;
  keptoutput *kept = static_cast<keptoutput *>(calloc(1, sizeof *kept));
  if (kept == NULL) {
    // No room to keep it: that there was some is said all the same.
    printf("INFO output: the plug-in wrote %zu bytes on %s during %s; there was no memory to "
           "keep them\n", bytes->length + bytes->dropped, stream, check);
    free(bytes->bytes);
    memset(bytes, 0, sizeof *bytes);
    return;
  }
  snprintf(kept->check, sizeof kept->check, "%s", check);
  kept->stream = stream;
  kept->bytes = *bytes;
  // The node owns the buffer now; clearing the caller's copy keeps freechildrun from freeing it
  // again.
  memset(bytes, 0, sizeof *bytes);
  if (last != NULL)
    last->next = kept;
  else
    first = kept;
  last = kept;
}

void keepoutput(const char *check, childrun *run) {
  keep(check, "standard output", &run->output);
  keep(check, "standard error", &run->errors);
}

static void printescaped(const char *bytes, size_t length) {
  for (size_t i = 0; i < length; ++i) {
    // Where char is signed, byte 0xe9 would otherwise print as \xffffffe9.
    unsigned char c = static_cast<unsigned char>(bytes[i]);
    if (c >= 0x20 && c < 0x7f && c != '\\')
      putchar(c);
    else
      printf("\\x%02x", c);
  }
}

void printoutput(void) {
  if (first == NULL) return;
  printf("Output of the plug-in, not part of the report (bytes that are not printable shown as "
         "\\xNN):\n");
  for (keptoutput *kept = first; kept != NULL;) {
    const char *p = kept->bytes.bytes;
    size_t left = kept->bytes.length;
    while (left > 0) {
      const char *end = static_cast<const char *>(memchr(p, '\n', left));
      // "ab\n\nc" gives the lines "ab", "" and "c"; a final newline adds no empty line, since left
      // is then 0.
      size_t n = end != NULL ? static_cast<size_t>(end - p) : left;
      printf("  %s, %s: ", kept->check, kept->stream);
      printescaped(p, n);
      printf("\n");
      p += n;
      left -= n;
      if (end != NULL) {
        ++p;
        --left;
      }
    }
    if (kept->bytes.dropped > 0)
      printf("  %s, %s: (%zu bytes more, not kept)\n", kept->check, kept->stream,
             kept->bytes.dropped);
    keptoutput *next = kept->next;
    free(kept->bytes.bytes);
    free(kept);
    kept = next;
  }
  first = last = NULL;
}
