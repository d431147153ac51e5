// The crypted data directory against its vault.manifest: whether there is
// one, whether it opens with the key, and which entries it lists are
// missing, which hidden files it does not list, and which entry files are
// not the size they were packed at. Names and sizes only: no entry's data
// is read.
#ifndef TOOLS_VAULTLS_SEALCHECK_H
#define TOOLS_VAULTLS_SEALCHECK_H

#include <stddef.h>
#include <stdint.h>


// What is wrong with one stored name.
enum { SEAL_MISSING, SEAL_UNLISTED, SEAL_RESIZED };

struct sealproblem {
  uint32_t name;    // offset of the stored name in sealreport::names
  int kind;         // SEAL_*
  uint64_t size;    // SEAL_RESIZED: the entry file's size now
  uint64_t packed;  // SEAL_RESIZED: its size as packed
};

struct sealreport {
  int result;            // manifestopen's result (MANIFEST_*)
  unsigned long listed;  // entries the manifest lists
  unsigned long missing, unlisted, resized;
  sealproblem *problems;  // unlisted and resized in listing order, then missing
  size_t count, capacity;
  char *names;  // stored names, each ended by a zero byte
  size_t namesused, namescapacity;
  int hasid;     // the manifest opened: id is its vault id
  unsigned char id[16];
};

// Fills report (zero-filled by the caller) for crypteddir against m, its
// manifest as manifestopen gave it with result (m NULL unless it opened).
// 0, or 1 when memory ran short (the report is then partial and must still
// be released).
struct manifest;
int checkseal(const manifest *m, int result, const char *crypteddir, sealreport *report);
void freeseal(sealreport *report);

// 1 when the manifest opened and the directory matches it.
int sealclean(const sealreport *report);

#endif  // TOOLS_VAULTLS_SEALCHECK_H
