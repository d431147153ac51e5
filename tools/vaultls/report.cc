#include "tools/vaultls/report.h"

#include <stdio.h>
#include <string.h>

#include "common/text.h"
#include "format/manifest.h"
#include "format/manifestreader.h"

static void printstamp(FDATE date, FTIME time) {
  printf("%04u-%02u-%02u %02u:%02u:%02u", 1980u + date.year, (unsigned)date.month,
         (unsigned)date.day, (unsigned)time.hours, (unsigned)time.minutes,
         2u * time.twosecs);
}

static int isdirectoryentry(const listedrecord *e) {
  return (e->attributes & FILE_DIRECTORY) != 0;
}

static int isreadonly(const listedrecord *e) {
  return (e->attributes & FILE_READONLY) != 0;
}

void printlisting(const vaultlisting *listing, const char *crypteddir) {
  for (size_t i = 0; i < listing->count; i++) {
    const listedrecord *e = &listing->entries[i];
    const char *path = recordpath(listing, e);
    printf("%c ", isdirectoryentry(e) ? 'd' : 'f');
    printstamp(e->date, e->time);
    printnames(" %12lu %c %s", isdirectoryentry(e) ? 0ul : (unsigned long)e->size,
           isreadonly(e) ? 'r' : '-', path);
    if (e->flags & LISTED_TRUNCATED) printf("  (truncated)");
    if (e->flags & LISTED_UNSAFE) printf("  (unsafe path)");
    printf("\n");
  }
  printf("%lu directories, %lu files, %llu bytes; %lu of %lu hidden files not "
         "deciphered, %lu truncated, %lu with an unsafe path\n",
         listing->directories, listing->files, listing->bytes,
         listing->undeciphered, listing->hidden, listing->truncated,
         listing->unsafe);
  if (listing->hidden > 0 && listing->undeciphered == listing->hidden) {
    printf("No crypted entry could be deciphered in %s: check the cipher, the "
           "key and the rounds.\n",
           crypteddir);
  }
}

// The length of the well-formed UTF-8 sequence at p (1 to 4), or 0: no
// overlong form, no surrogate, nothing above U+10FFFF.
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

static int iswellformed(const char *text) {
  const unsigned char *p = (const unsigned char *)text;
  while (*p != 0) {
    size_t n = utf8length(p);
    if (n == 0) return 0;
    p += n;
  }
  return 1;
}

// A JSON string of a path: '"' and '\\' escaped, control characters as
// \u escapes; a byte that is not part of well-formed UTF-8 becomes U+FFFD,
// so that the document stays valid whatever the name holds.
static void printjsonstring(const char *text) {
  putchar('"');
  const unsigned char *p = (const unsigned char *)text;
  while (*p != 0) {
    if (*p == '"' || *p == '\\') {
      printf("\\%c", *p);
      p++;
    } else if (*p < 0x20 || *p == 0x7F) {
      printf("\\u%04x", *p);
      p++;
    } else {
      size_t n = utf8length(p);
      if (n == 0) {
        printf("\\ufffd");
        p++;
      } else {
        fwrite(p, 1, n, stdout);
        p += n;
      }
    }
  }
  putchar('"');
}

// The path's bytes in lowercase hex, for a path that the string alone
// cannot give back.
static void printjsonbytes(const char *text) {
  putchar('"');
  for (const unsigned char *p = (const unsigned char *)text; *p != 0; p++) {
    printf("%02x", *p);
  }
  putchar('"');
}

static const char *jsonbool(int value) { return value ? "true" : "false"; }

void printseal(const sealreport *seal) {
  for (size_t i = 0; i < seal->count; i++) {
    const sealproblem *p = &seal->problems[i];
    const char *name = seal->names + p->name;
    if (p->kind == SEAL_MISSING) {
      printnames("missing: %s  (listed in " MANIFESTNAME ")\n", name);
    } else if (p->kind == SEAL_UNLISTED) {
      printnames("unlisted: %s  (not in " MANIFESTNAME ")\n", name);
    } else if (p->size < p->packed) {
      printnames("truncated: %s  (%llu of %llu bytes)\n", name, (unsigned long long)p->size,
                 (unsigned long long)p->packed);
    } else {
      printnames("changed size: %s  (%llu bytes, packed %llu)\n", name,
                 (unsigned long long)p->size, (unsigned long long)p->packed);
    }
  }
  if (seal->result == MANIFEST_OPENED) {
    printf(MANIFESTNAME " opens: %lu entries listed, %lu missing, %lu unlisted, %lu "
           "truncated or of another size\n",
           seal->listed, seal->missing, seal->unlisted, seal->resized);
  } else if (seal->result == MANIFEST_ABSENT) {
    printf("No " MANIFESTNAME ": the pack may not have finished (or was made without "
           "one); nothing is verified.\n");
  } else {
    printf(MANIFESTNAME " %s: nothing is verified.\n", manifestresulttext(seal->result));
  }
}

static const char *sealstate(int result) {
  switch (result) {
    case MANIFEST_OPENED: return "opens";
    case MANIFEST_ABSENT: return "absent";
    case MANIFEST_UNOPENED: return "unopened";
    case MANIFEST_VERSION: return "newer version";
    case MANIFEST_MALFORMED: return "malformed";
    case MANIFEST_READFAILED: return "unreadable";
    default: return "no memory";
  }
}

// One JSON array of the stored names of one kind of problem.
static void printsealnames(const sealreport *seal, int kind) {
  printf("[");
  const char *separator = "";
  for (size_t i = 0; i < seal->count; i++) {
    const sealproblem *p = &seal->problems[i];
    if (p->kind != kind) continue;
    printf("%s", separator);
    if (kind == SEAL_RESIZED) printf("{\"name\": ");
    printjsonstring(seal->names + p->name);
    if (kind == SEAL_RESIZED)
      printf(", \"size\": %llu, \"packed\": %llu}", (unsigned long long)p->size,
             (unsigned long long)p->packed);
    separator = ", ";
  }
  printf("]");
}

void printjson(const vaultlisting *listing, const sealreport *seal) {
  printf("{\"entries\": [");
  for (size_t i = 0; i < listing->count; i++) {
    const listedrecord *e = &listing->entries[i];
    const char *path = recordpath(listing, e);
    printf("%s\n  {\"kind\": \"%c\", \"modified\": \"", i == 0 ? "" : ",",
           isdirectoryentry(e) ? 'd' : 'f');
    printstamp(e->date, e->time);
    printf("\", \"size\": %lu, \"readonly\": %s, \"path\": ",
           isdirectoryentry(e) ? 0ul : (unsigned long)e->size,
           jsonbool(isreadonly(e)));
    printjsonstring(path);
    if (!iswellformed(path)) {
      printf(", \"path_bytes\": ");
      printjsonbytes(path);
    }
    printf(", \"truncated\": %s, \"unsafe\": %s}",
           jsonbool((e->flags & LISTED_TRUNCATED) != 0),
           jsonbool((e->flags & LISTED_UNSAFE) != 0));
  }
  printf("%s],\n \"summary\": {\"directories\": %lu, \"files\": %lu, \"bytes\": %llu, "
         "\"hidden\": %lu, \"undeciphered\": %lu, \"truncated\": %lu, \"unsafe\": %lu},\n",
         listing->count == 0 ? "" : "\n", listing->directories, listing->files,
         listing->bytes, listing->hidden, listing->undeciphered, listing->truncated,
         listing->unsafe);
  printf(" \"manifest\": {\"state\": \"%s\", \"entries\": %lu, \"missing\": ",
         sealstate(seal->result), seal->listed);
  printsealnames(seal, SEAL_MISSING);
  printf(", \"unlisted\": ");
  printsealnames(seal, SEAL_UNLISTED);
  printf(", \"resized\": ");
  printsealnames(seal, SEAL_RESIZED);
  printf("}}\n");
}
