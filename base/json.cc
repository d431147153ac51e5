#include "base/json.h"

#include <stddef.h>
#include <stdio.h>

// The length of the well-formed UTF-8 sequence at p (1 to 4), or 0.
static size_t utf8length(const unsigned char *p) {
  if (p[0] < 0x80) return 1;
  size_t n = p[0] >= 0xC2 && p[0] <= 0xDF   ? 2
             : p[0] >= 0xE0 && p[0] <= 0xEF ? 3
             : p[0] >= 0xF0 && p[0] <= 0xF4 ? 4
                                            : 0;
  if (n == 0) return 0;
  // The second byte's range narrows after E0, ED, F0 and F4.
  unsigned char low = p[0] == 0xE0 ? 0xA0 : p[0] == 0xF0 ? 0x90 : 0x80;
  unsigned char high = p[0] == 0xED ? 0x9F : p[0] == 0xF4 ? 0x8F : 0xBF;
  if (p[1] < low || p[1] > high) return 0;
  for (size_t i = 2; i < n; i++) {
    if ((p[i] & 0xC0) != 0x80) return 0;
  }
  return n;
}

int jsonwellformed(const char *text) {
  for (const unsigned char *p = (const unsigned char *)text; *p != 0;) {
    size_t n = utf8length(p);
    if (n == 0) return 0;
    p += n;
  }
  return 1;
}

void putjsonstring(const char *text) {
  putchar('"');
  for (const unsigned char *p = (const unsigned char *)text; *p != 0;) {
    if (*p == '"' || *p == '\\') {
      printf("\\%c", *p++);
    } else if (*p < 0x20 || *p == 0x7F) {
      printf("\\u%04x", *p++);
    } else {
      size_t n = utf8length(p);
      if (n == 0) {
        printf("\\ufffd");
        p++;
      } else if (n == 2 && p[0] == 0xC2 && p[1] <= 0x9F) {
        // A C1 control, escaped too: no name reaches a terminal raw.
        printf("\\u%04x", p[1]);
        p += 2;
      } else {
        fwrite(p, 1, n, stdout);
        p += n;
      }
    }
  }
  putchar('"');
}

void putjsonbytes(const char *text) {
  putchar('"');
  for (const unsigned char *p = (const unsigned char *)text; *p != 0; p++) printf("%02x", *p);
  putchar('"');
}
