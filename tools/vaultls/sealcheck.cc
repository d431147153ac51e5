/*
 * Compares the names and sizes in a crypted directory with what its manifest lists. checkseal goes
 * through the directory once, marking the manifest positions it finds in a bitmap and recording
 * unlisted and resized files, then goes through the manifest for the positions left unmarked,
 * which are missing. Both passes record through addproblem, which keeps the names in one growing
 * block. The report must start zero-filled, and freeseal releases it whatever checkseal returned.
 */
#include "tools/vaultls/sealcheck.h"

#include <stdlib.h>
#include <string.h>

#include "base/paths.h"
#include "format/entries.h"
#include "format/header.h"
#include "format/manifestreader.h"
#include "os2/doscalls.h"

static int addproblem(sealreport *report, const char *name, size_t namesize, int kind,
                      uint64_t size, uint64_t packed) {
  if (report->count == report->capacity) {
    size_t capacity = report->capacity == 0 ? 64 : report->capacity * 2;
    sealproblem *grown =
        static_cast<sealproblem *>(realloc(report->problems, capacity * sizeof *grown));
    if (grown == NULL) return 1;
    // Stored before the names grow: realloc may have moved the block, and if the names then fail,
    // freeseal still needs the valid pointer.
    report->problems = grown;
    report->capacity = capacity;
  }
  if (report->namescapacity - report->namesused < namesize + 1) {
    // With 4090 of 4096 bytes used, a 10-byte name needs 11 with its zero byte, so the block
    // doubles to 8192.
    size_t capacity = report->namescapacity == 0 ? 4096 : report->namescapacity * 2;
    while (capacity - report->namesused < namesize + 1) capacity *= 2;
    // Names are kept as 32-bit offsets, which stay right when realloc moves the block.
    if (capacity > UINT32_MAX) return 1;
    char *grown = static_cast<char *>(realloc(report->names, capacity));
    if (grown == NULL) return 1;
    report->names = grown;
    report->namescapacity = capacity;
  }
  sealproblem *p = &report->problems[report->count++];
  p->name = static_cast<uint32_t>(report->namesused);
  p->kind = kind;
  p->size = size;
  p->packed = packed;
  memcpy(report->names + report->namesused, name, namesize);
  report->names[report->namesused + namesize] = '\0';
  report->namesused += namesize + 1;
  return 0;
}

// The size of the entry file named name in crypteddir, or -1.
static LONGLONG entrysize(const char *crypteddir, const char *name) {
  char *path = joinpath(crypteddir, name);
  if (path == NULL) return -1;
  HFILE file = 0;
  // A failed open or seek gives -1, which checkseal reports as resized with size 0.
  LONGLONG end = -1;
  if (openuntouched(path, &file) == NO_ERROR) {
    if (DosSetFilePtrL(file, 0, FILE_END, &end) != NO_ERROR) end = -1;
    DosClose(file);
  }
  free(path);
  return end;
}

int checkseal(const manifest *m, int result, const char *crypteddir, sealreport *report) {
  report->result = result;
  if (report->result == MANIFEST_NOMEMORY) return 1;
  if (m == NULL) return 0;
  report->hasid = 1;
  memcpy(report->id, manifestid(m), sizeof report->id);
  const size_t listed = manifestcount(m);
  report->listed = static_cast<unsigned long>(listed);
  // One bit per listed entry: 20 entries take 3 bytes. The added byte keeps an empty manifest from
  // asking for zero bytes, for which calloc may return NULL.
  unsigned char *seen = static_cast<unsigned char *>(calloc(listed / 8 + 1, 1));
  char *pattern = joinpath(crypteddir, "*");
  result = seen == NULL || pattern == NULL ? 1 : 0;
  if (result == 0) {
    entrylisting listing;
    beginentries(&listing, pattern, ENTRYMASK);
    const char *name;
    while (result == 0 && (name = nextentry(&listing)) != NULL) {
      size_t namesize = strlen(name);
      size_t position = 0;
      if (manifestfind(m, name, namesize, &position) != 0) {
        report->unlisted++;
        result = addproblem(report, name, namesize, SEAL_UNLISTED, 0, 0);
        continue;
      }
      // Position 10 is bit 2 of byte 1.
      seen[position / 8] |= static_cast<unsigned char>(1u << (position % 8));
      manifestentry e;
      manifestentryat(m, position, &e);
      LONGLONG size = entrysize(crypteddir, name);
      if (size < 0 || static_cast<uint64_t>(size) != e.storedsize) {
        report->resized++;
        result = addproblem(report, name, namesize, SEAL_RESIZED,
                            size < 0 ? 0 : static_cast<uint64_t>(size), e.storedsize);
      }
    }
    endentries(&listing);
  }
  // Skipped after a failure: names the first pass did not reach would look missing, and seen may
  // be NULL.
  for (size_t i = 0; result == 0 && i < listed; ++i) {
    if (seen[i / 8] & (1u << (i % 8))) continue;
    manifestentry e;
    manifestentryat(m, i, &e);
    report->missing++;
    result = addproblem(report, reinterpret_cast<const char *>(e.name), e.namesize,
                        SEAL_MISSING, 0, 0);
  }
  free(pattern);
  free(seen);
  return result;
}

void freeseal(sealreport *report) {
  free(report->problems);
  free(report->names);
  report->problems = NULL;
  report->names = NULL;
}

int sealclean(const sealreport *report) {
  return report->result == MANIFEST_OPENED && report->missing == 0 && report->unlisted == 0 &&
         report->resized == 0;
}
