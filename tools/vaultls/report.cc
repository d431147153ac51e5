#include "tools/vaultls/report.h"

#include <stdio.h>
#include <string.h>

#include "common/json.h"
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
    putjsonstring(seal->names + p->name);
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
    putjsonstring(path);
    if (!jsonwellformed(path)) {
      printf(", \"path_bytes\": ");
      putjsonbytes(path);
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
