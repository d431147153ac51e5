#include "tools/vaultls/listing.h"

#include <stdlib.h>
#include <string.h>

#include "common/paths.h"
#include "format/entries.h"
#include "format/header.h"
#include "os2/hostcalls.h"

static int compareentries(const void *a, const void *b) {
  return strcmp(((const listedentry *)a)->path, ((const listedentry *)b)->path);
}

static listedentry *addentry(vaultlisting *listing) {
  if (listing->count == listing->capacity) {
    size_t capacity = listing->capacity != 0 ? listing->capacity * 2 : 64;
    listedentry *grown =
        (listedentry *)realloc(listing->entries, capacity * sizeof *grown);
    if (grown == NULL) return NULL;
    listing->entries = grown;
    listing->capacity = capacity;
  }
  return &listing->entries[listing->count++];
}

// Reads one hidden file's header and hands it to the visitor. 0, or 1 when
// memory ran short.
static int listentry(const cipherbinding *binding, const char *crypteddir,
                     const char *foundname, vaultlisting *listing,
                     entryvisitor visit, void *arg) {
  char *entrypath = joinpath(crypteddir, foundname);
  if (entrypath == NULL) return 1;
  HFILE entry = 0;
  ULONG action = 0;
  APIRET rc = DosOpen(entrypath, &entry, &action, 0, FILE_NORMAL,
                      OPEN_ACTION_OPEN_IF_EXISTS | OPEN_ACTION_FAIL_IF_NEW,
                      OPEN_SHARE_DENYNONE | OPEN_ACCESS_READONLY |
                          OPEN_FLAGS_NOACCESSTIME,
                      NULL);
  free(entrypath);
  if (rc != NO_ERROR) {
    listing->undeciphered++;
    return 0;
  }
  char name[NAMEBUFSIZE];
  FILESTATUS3 record;
  LONGLONG size = -1;
  int readable = action == FILE_EXISTED && readheader(entry, name, &record, binding) == 0;
  // Only the size of the entry is needed of its data area.
  if (readable && DosSetFilePtrL(entry, 0, FILE_END, &size) != NO_ERROR) size = -1;
  DosClose(entry);
  if (!readable) {
    listing->undeciphered++;
    return 0;
  }
  listedentry listed;
  name[NAMEFIELDSIZE] = '\0';
  copystatus(&record, &listed.status);
  listed.flags = 0;
  for (size_t i = 0; i < sizeof listed.path; i++) {
    listed.path[i] = name[i] == '\\' ? '/' : name[i];
  }
  if (isunsafepath(name)) {
    listed.flags |= LISTED_UNSAFE;
    listing->unsafe++;
  }
  if (record.attrFile & FILE_DIRECTORY) {
    listing->directories++;
  } else {
    listing->files++;
    listing->bytes += record.cbFile;
    // A restore needs every recorded byte; an incomplete last block is
    // written as stored, so the data area may end inside it.
    if (size < (LONGLONG)binding->headersize + (LONGLONG)record.cbFile) {
      listed.flags |= LISTED_TRUNCATED;
      listing->truncated++;
    }
  }
  return visit(arg, foundname, &listed);
}

// The visitor of listvault: a copy of each entry in the listing.
static int keepentry(void *arg, const char *foundname, const listedentry *entry) {
  (void)foundname;
  vaultlisting *listing = (vaultlisting *)arg;
  listedentry *kept = addentry(listing);
  if (kept == NULL) return 1;
  *kept = *entry;
  return 0;
}

int visitvault(const cipherbinding *binding, const char *crypteddir,
               vaultlisting *listing, entryvisitor visit, void *arg) {
  HCONFINE tree = 0;
  if (DosConfineTree(crypteddir, &tree) != NO_ERROR) return 0;
  char *pattern = joinpath(crypteddir, "*");
  int result = pattern == NULL ? 1 : 0;
  if (pattern != NULL) {
    entrylisting entries;
    beginentries(&entries, pattern, ENTRYMASK);
    const char *name = NULL;
    while (result == 0 && (name = nextentry(&entries)) != NULL) {
      listing->hidden++;
      result = listentry(binding, crypteddir, name, listing, visit, arg);
    }
    endentries(&entries);
    free(pattern);
  }
  DosReleaseTree(tree);
  return result;
}

int listvault(const cipherbinding *binding, const char *crypteddir,
              vaultlisting *listing) {
  memset(listing, 0, sizeof *listing);
  int result = visitvault(binding, crypteddir, listing, keepentry, listing);
  if (listing->count > 1) {
    qsort(listing->entries, listing->count, sizeof *listing->entries, compareentries);
  }
  return result;
}

void freelisting(vaultlisting *listing) {
  free(listing->entries);
  memset(listing, 0, sizeof *listing);
}

int listingclean(const vaultlisting *listing) {
  return listing->undeciphered == 0 && listing->truncated == 0 && listing->unsafe == 0;
}
