// The header of a crypted entry: the name block and the info block, each
// deciphered by one decrypt call, and what counts as a plausible header.
#include <stdlib.h>
#include <string.h>

#include "format/header.h"

#include "base/components.h"
#include "base/paths.h"

int decipherheader(unsigned char *blocks, char *name, FILESTATUS3 *status,
                   const cipherbinding *binding) {
  long namesize = binding->nameblocksize;
  long infosize = binding->infoblocksize;
  // Smaller blocks could not hold the name field or the record.
  if (namesize < NAMEFIELDSIZE || infosize < STATUSSIZE) return 1;
  unsigned char *nameblock = blocks;
  unsigned char *infoblock = blocks + namesize;
  int result = cipherfn.decrypt(nameblock, binding->cipherctx, binding->rounds,
                                (int32_t)namesize);
  if (result == 0) {
    result = cipherfn.decrypt(infoblock, binding->cipherctx, binding->rounds,
                              (int32_t)infosize);
  }
  // A name field without its terminating zero is no path; noise from a
  // wrong key or a file that is no entry is passed over the same way.
  if (result == 0) {
    FILESTATUS3 record;
    memcpy(&record, infoblock, STATUSSIZE);
    if (!plausibleheader(nameblock, &record)) result = 1;
  }
  if (result == 0) {
    size_t length = strlen((const char *)nameblock);
    memcpy(name, nameblock, length);
    memset(name + length, 0, NAMEFIELDSIZE - length);
    memcpy(status, infoblock, STATUSSIZE);
  }
  return result;
}

int readheader(HFILE entry, char *name, FILESTATUS3 *status,
               const cipherbinding *binding) {
  long namesize = binding->nameblocksize;
  long infosize = binding->infoblocksize;
  if (namesize < NAMEFIELDSIZE || infosize < STATUSSIZE) return 1;
  // One allocation holds both blocks: the name block, then the info block.
  const ULONG headersize = (ULONG)(namesize + infosize);
  unsigned char *blocks = (unsigned char *)malloc(headersize);
  if (blocks == NULL) return 1;
  int result = 0;
  ULONG position = 1;
  ULONG got = 0;
  if (DosSetFilePtr(entry, 0, FILE_BEGIN, &position) != NO_ERROR ||
      position != 0) {
    result = 1;
  }
  // The two blocks lie end to end: one read brings both.
  if (result == 0 &&
      (DosRead(entry, blocks, headersize, &got) != NO_ERROR || got != headersize)) {
    result = 1;
  }
  if (result == 0) result = decipherheader(blocks, name, status, binding);
  free(blocks);
  return result;
}

bool plausibleheader(const unsigned char *namefield, const FILESTATUS3 *status) {
  const unsigned char *end =
      (const unsigned char *)memchr(namefield, 0, NAMEFIELDSIZE);
  if (end == NULL) return false;
  for (const unsigned char *p = namefield; p < end; p++) {
    if (*p < 32 || *p == 127) return false;
    // A C1 control (U+0080 to U+009F) written as UTF-8. The raw bytes 0x80
    // to 0x9F alone stay allowed: names of the old code pages use them.
    if (*p == 0xC2 && p + 1 < end && p[1] >= 0x80 && p[1] <= 0x9F) return false;
  }
  return ((status->attrFile & 0xFFFFu) & ~(ULONG)RECORDEDATTRIBUTES) == 0;
}

int isunsafepath(const char *relativepath) {
  const char *p = relativepath;
  if (isseparator(p[0])) return 1;
  if (((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z')) &&
      p[1] == ':') {
    return 1;
  }
  // A path of nothing but separators and "." names the decoded data
  // directory itself, which no entry may set.
  if (countcomponents(relativepath) == 0) return 1;
  // Look at every component between separators for exactly "..".
  while (*p != '\0') {
    const char *end = p;
    while (*end != '\0' && !isseparator(*end)) end++;
    if (end - p == 2 && p[0] == '.' && p[1] == '.') return 1;
    p = (*end != '\0') ? end + 1 : end;
  }
  return 0;
}

void copystatus(const FILESTATUS3 *source, FILESTATUS3 *destination) {
  *destination = *source;
  destination->attrFile = source->attrFile & 0xFFFFu;
}
