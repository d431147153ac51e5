#include "tools/vaultpack/pack.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "os2/doscalls.h"
#include "restore/copy.h"
#include "restore/entry.h"

// Everything a directory listing may show: subdirectories and files of any
// attribute, and (marked FILE_SPECIAL) what cannot be packed, so that it is
// reported rather than passed over.
#define LISTMASK                                                            \
  (FILE_DIRECTORY | FILE_HIDDEN | FILE_SYSTEM | FILE_READONLY | FILE_ARCHIVED | \
   FILE_SPECIAL)

// Files from this size on cannot be described by the 32-bit cbFile.
#define SIZELIMIT 0x100000000ULL

// Results of packentry; each selects the end of the report line.
enum {
  PACK_DONE = 0,
  PACK_NOSTATUS,     // the source's status could not be read
  PACK_CHANGED,      // the source is no longer what the listing showed
  PACK_NOSOURCE,     // the source file could not be opened
  PACK_TOOLARGE,     // the source file is 4 GiB or larger
  PACK_NOENTRY,      // the crypted entry could not be created
  PACK_CIPHER,       // the plug-in's encrypt failed
  PACK_READFAILED,   // the source file ended early or a read failed
  PACK_WRITEFAILED,  // the crypted entry was not written in full
  PACK_NOMEMORY,
  PACK_RESIZED,      // the source file changed size while it was packed
};

// "a\\b", or a copy of b when a is NULL. NULL when memory is short.
static char *joinpath(const char *a, const char *b) {
  size_t length = (a != NULL ? strlen(a) + 1 : 0) + strlen(b) + 1;
  char *joined = (char *)malloc(length);
  if (joined == NULL) return NULL;
  if (a != NULL)
    snprintf(joined, length, "%s\\%s", a, b);
  else
    snprintf(joined, length, "%s", b);
  return joined;
}

static int appenditem(packlist *list, char *relative, int isdirectory) {
  if (list->count == list->capacity) {
    size_t capacity = list->capacity != 0 ? list->capacity * 2 : 64;
    packitem *grown =
        (packitem *)realloc(list->items, capacity * sizeof(packitem));
    if (grown == NULL) return 1;
    list->items = grown;
    list->capacity = capacity;
  }
  list->items[list->count].relative = relative;
  list->items[list->count].isdirectory = isdirectory;
  list->count++;
  return 0;
}

void freelist(packlist *list) {
  for (size_t i = 0; i < list->count; i++) free(list->items[i].relative);
  free(list->items);
  list->items = NULL;
  list->count = 0;
  list->capacity = 0;
}

// One name found in a directory.
struct foundname {
  char name[CCHMAXPATHCOMP + 1];
  int isdirectory;
  int isspecial;  // a link, FIFO, device or socket, or a name holding '\\'
};

static int comparefound(const void *a, const void *b) {
  return strcmp(((const foundname *)a)->name, ((const foundname *)b)->name);
}

// Reads the names in directory (a full path) into a sorted, malloc'd array.
// 0 on success (also for an empty directory), 1 when memory ran short, 2
// when the directory could not be listed.
static int readnames(const char *directory, foundname **names, size_t *count) {
  *names = NULL;
  *count = 0;
  char *pattern = joinpath(directory, "*");
  if (pattern == NULL) return 1;
  HDIR search = HDIR_CREATE;
  FILEFINDBUF3 found;
  ULONG wanted = 1;
  APIRET rc = DosFindFirst(pattern, &search, LISTMASK, &found, sizeof found,
                           &wanted, FIL_STANDARD);
  free(pattern);
  if (rc == ERROR_NO_MORE_FILES || rc == ERROR_FILE_NOT_FOUND) {
    DosFindClose(search);
    return 0;
  }
  if (rc != NO_ERROR) {
    DosFindClose(search);
    return 2;
  }
  int result = 0;
  size_t capacity = 0;
  foundname *list = NULL;
  while (rc == NO_ERROR && wanted == 1) {
    if (*count == capacity) {
      capacity = capacity != 0 ? capacity * 2 : 32;
      foundname *grown = (foundname *)realloc(list, capacity * sizeof *list);
      if (grown == NULL) {
        result = 1;
        break;
      }
      list = grown;
    }
    foundname *slot = &list[*count];
    memcpy(slot->name, found.achName, sizeof found.achName);
    slot->name[CCHMAXPATHCOMP] = '\0';
    slot->isdirectory = (found.attrFile & FILE_DIRECTORY) != 0;
    slot->isspecial = (found.attrFile & FILE_SPECIAL) != 0;
    (*count)++;
    wanted = 1;
    rc = DosFindNext(search, &found, sizeof found, &wanted);
  }
  DosFindClose(search);
  if (result == 0 && rc != NO_ERROR && rc != ERROR_NO_MORE_FILES) result = 2;
  if (list != NULL) qsort(list, *count, sizeof *list, comparefound);
  *names = list;
  return result;
}

static int hascontrolcharacter(const char *name) {
  for (const unsigned char *p = (const unsigned char *)name; *p != 0; p++)
    if (*p < 32 || *p == 127) return 1;
  return 0;
}

// Appends the contents of the directory at relative (NULL: the root) to
// list, recursing into subdirectories.
static int listdirectory(const char *sourcedir, const char *relative,
                         packlist *list, packtotals *totals) {
  char *directory =
      relative != NULL ? joinpath(sourcedir, relative) : joinpath(NULL, sourcedir);
  if (directory == NULL) return 1;
  foundname *names = NULL;
  size_t count = 0;
  int rc = readnames(directory, &names, &count);
  if (rc == 2) {
    printf("Can't list directory %s\n", relative != NULL ? relative : sourcedir);
    totals->failed++;
  }
  free(directory);
  int result = rc == 1 ? 1 : 0;
  for (size_t i = 0; i < count && result == 0; i++) {
    char *child = joinpath(relative, names[i].name);
    if (child == NULL) {
      result = 1;
      break;
    }
    const char *kind = names[i].isdirectory ? "directory" : "file";
    const char *why = NULL;
    if (strchr(names[i].name, '\\') != NULL) {
      // A restore would split the name at the backslash and put the data
      // somewhere else; the host cannot even reach such a name.
      why = "its name holds a backslash";
    } else if (names[i].isspecial) {
      // Links are never followed: what they point to may lie anywhere.
      printf("Skipping %s ... not a regular file or directory\n", child);
      totals->failed++;
      free(child);
      continue;
    } else if (hascontrolcharacter(names[i].name)) {
      // A restore takes such a name for the noise of a wrong key.
      why = "its name holds a control character";
    }
    if (why != NULL) {
      printf("Skipping %s %s ... %s\n", kind, child, why);
      totals->failed++;
      free(child);
      continue;
    }
    if (strlen(child) > MAXRELATIVEPATH) {
      printf("Skipping %s %s ... path longer than %d bytes\n", kind, child,
             MAXRELATIVEPATH);
      totals->failed++;
      free(child);
      continue;
    }
    if (appenditem(list, child, names[i].isdirectory) != 0) {
      free(child);
      result = 1;
      break;
    }
    // The list owns child now; the recursion only reads it.
    if (names[i].isdirectory)
      result = listdirectory(sourcedir, child, list, totals);
  }
  free(names);
  return result;
}

int listtree(const char *sourcedir, packlist *list, packtotals *totals) {
  return listdirectory(sourcedir, NULL, list, totals);
}

static APIRET writeall(HFILE file, const void *bytes, ULONG length) {
  ULONG written = 0;
  APIRET rc = DosWrite(file, bytes, length, &written);
  if (rc == NO_ERROR && written != length) rc = ERROR_WRITE_FAULT;
  return rc;
}

// Writes the enciphered name block and info block.
static int writeheader(const restorecontext *ctx, HFILE entry,
                       const char *relative, const FILESTATUS3 *status) {
  size_t nameblock = (size_t)ctx->nameblocksize;
  size_t infoblock = (size_t)ctx->infoblocksize;
  unsigned char *header = (unsigned char *)calloc(nameblock + infoblock, 1);
  if (header == NULL) return PACK_NOMEMORY;
  memcpy(header, relative, strlen(relative) + 1);
  memcpy(header + nameblock, status, STATUSSIZE);
  int result = PACK_DONE;
  if (cipherentries.encrypt(header, ctx->cipherctx, ctx->rounds,
                            (int32_t)nameblock) != 0 ||
      cipherentries.encrypt(header + nameblock, ctx->cipherctx, ctx->rounds,
                            (int32_t)infoblock) != 0)
    result = PACK_CIPHER;
  else if (writeall(entry, header, (ULONG)(nameblock + infoblock)) != NO_ERROR)
    result = PACK_WRITEFAILED;
  wipememory(header, nameblock + infoblock);
  free(header);
  return result;
}

// Writes the data area: the file's size bytes, zero-padded to whole blocks.
// The reader deciphers the chunk at p = 0, 4096, ... as the one run of whole
// blocks that holds bytes p .. p + c - 1; each run is enciphered here from
// the plain bytes in one call, so that it deciphers in that same one call.
// Where runs overlap by a block (the block size does not divide 4096) the
// shared block is written once, from the run that wrote it first: with a
// cipher whose runs decipher by themselves it is the same in both.
static int writedata(const restorecontext *ctx, HFILE source, HFILE entry,
                     uint64_t size) {
  const uint64_t block = (uint64_t)ctx->blocksize;
  size_t capacity = (size_t)(CHUNKSIZE + 2 * block);
  unsigned char *run = (unsigned char *)malloc(capacity);
  if (run == NULL) return PACK_NOMEMORY;
  int result = PACK_DONE;
  uint64_t written = 0;  // data-area bytes already in the entry
  for (uint64_t p = 0; p < size && result == PACK_DONE; p += CHUNKSIZE) {
    uint64_t c = size - p < CHUNKSIZE ? size - p : CHUNKSIZE;
    uint64_t s = (p / block) * block;
    uint64_t e = ((p + c + block - 1) / block) * block;
    if (e <= written) continue;  // every block of this run is written
    uint64_t plainend = e < size ? e : size;
    ULONG want = (ULONG)(plainend - s);
    LONGLONG at = 0;
    ULONG got = 0;
    if (DosSetFilePtrL(source, (LONGLONG)s, FILE_BEGIN, &at) != NO_ERROR ||
        at != (LONGLONG)s || DosRead(source, run, want, &got) != NO_ERROR ||
        got != want) {
      result = PACK_READFAILED;
      break;
    }
    memset(run + want, 0, (size_t)(e - plainend));
    if (cipherentries.encrypt(run, ctx->cipherctx, ctx->rounds,
                              (int32_t)(e - s)) != 0) {
      result = PACK_CIPHER;
      break;
    }
    if (writeall(entry, run + (written - s), (ULONG)(e - written)) !=
        NO_ERROR) {
      result = PACK_WRITEFAILED;
      break;
    }
    written = e;
  }
  wipememory(run, capacity);
  free(run);
  return result;
}


static void reportresult(int result, const char *entrypath) {
  switch (result) {
    case PACK_DONE: printf("done.\n"); break;
    case PACK_NOSTATUS: printf("can't read its file status\n"); break;
    case PACK_CHANGED: printf("changed since it was listed\n"); break;
    case PACK_NOSOURCE: printf("can't open source file\n"); break;
    case PACK_TOOLARGE: printf("skipped: 4 GiB or larger\n"); break;
    case PACK_NOENTRY: printf("can't create crypted entry %s\n", entrypath); break;
    case PACK_CIPHER: printf("cipher failed\n"); break;
    case PACK_READFAILED: printf("error reading source file\n"); break;
    case PACK_WRITEFAILED:
      printf("error writing crypted entry %s\n", entrypath);
      break;
    case PACK_RESIZED: printf("changed size while it was packed\n"); break;
    default: printf("not enough memory\n"); break;
  }
}

// The size of an open file, or -1 when it cannot be found.
static LONGLONG filesize(HFILE file) {
  LONGLONG end = 0;
  if (DosSetFilePtrL(file, 0, FILE_END, &end) != NO_ERROR) return -1;
  return end;
}

// Writes the entry of an item whose source (for a file, open as source) has
// the given status.
static int packopened(const restorecontext *ctx, const packitem *item,
                      HFILE source, const FILESTATUS3 *status,
                      const char *entrypath) {
  ULONG action = 0;
  if (!item->isdirectory) {
    // cbFile is 32 bits wide; the real size tells whether it could hold it.
    LONGLONG end = filesize(source);
    if (end < 0) return PACK_READFAILED;
    if ((unsigned long long)end >= SIZELIMIT) return PACK_TOOLARGE;
  }
  HFILE entry = 0;
  int result = PACK_DONE;
  if (DosOpen(entrypath, &entry, &action, 0, FILE_NORMAL,
              OPEN_ACTION_CREATE_IF_NEW | OPEN_ACTION_FAIL_IF_EXISTS,
              OPEN_SHARE_DENYREADWRITE | OPEN_ACCESS_WRITEONLY,
              NULL) != NO_ERROR ||
      action != FILE_CREATED) {
    result = PACK_NOENTRY;
  } else {
    result = writeheader(ctx, entry, item->relative, status);
    if (result == PACK_DONE && !item->isdirectory)
      result = writedata(ctx, source, entry, status->cbFile);
    // A file that grew meanwhile was packed at a size it no longer has.
    if (result == PACK_DONE && !item->isdirectory &&
        filesize(source) != (LONGLONG)status->cbFile)
      result = PACK_RESIZED;
    // A partly written entry is cut back to nothing through the handle
    // that wrote it: an entry shorter than its header is passed over by a
    // restore, where a header without its data would make a wrong file.
    if (result != PACK_DONE) DosSetFileSize(entry, 0);
    if (DosClose(entry) != NO_ERROR && result == PACK_DONE)
      result = PACK_WRITEFAILED;
  }
  return result;
}

// Reads the status of a file through its open handle, or of a directory by
// its path (below the confined source tree, so no link is followed), and
// packs it. A file is opened once: what is checked is what is read.
// *status receives the status recorded, *clamped which of its stamps the
// format could only hold clamped (STAMP_CLAMPED_*).
static int packsource(const restorecontext *ctx, const packitem *item,
                      const char *fullpath, const char *entrypath,
                      FILESTATUS3 *status, ULONG *clamped) {
  if (item->isdirectory) {
    if (DosQueryPathInfo(fullpath, FIL_STANDARD, status, sizeof *status) !=
            NO_ERROR ||
        DosQueryPathClamped(fullpath, clamped) != NO_ERROR)
      return PACK_NOSTATUS;
    if ((status->attrFile & FILE_DIRECTORY) == 0) return PACK_CHANGED;
    return packopened(ctx, item, 0, status, entrypath);
  }
  HFILE source = 0;
  ULONG action = 0;
  APIRET rc = DosOpen(fullpath, &source, &action, 0, FILE_NORMAL,
                      OPEN_ACTION_OPEN_IF_EXISTS | OPEN_ACTION_FAIL_IF_NEW,
                      OPEN_SHARE_DENYWRITE | OPEN_ACCESS_READONLY, NULL);
  if (rc != NO_ERROR) {
    // Something other than a file has the name now (a directory, a link).
    FILESTATUS3 now;
    if (rc == ERROR_CANT_RESOLVE_FILENAME ||
        (DosQueryPathInfo(fullpath, FIL_STANDARD, &now, sizeof now) == NO_ERROR &&
         (now.attrFile & FILE_DIRECTORY) != 0))
      return PACK_CHANGED;
    return PACK_NOSOURCE;
  }
  // The status is taken before the file is read: the entry records the
  // size it will hold.
  int result = DosQueryFileInfo(source, FIL_STANDARD, status, sizeof *status) !=
                           NO_ERROR ||
                       DosQueryFileClamped(source, clamped) != NO_ERROR
                   ? PACK_NOSTATUS
                   : packopened(ctx, item, source, status, entrypath);
  DosClose(source);
  return result;
}

// The end of the report line of an entry written with clamped dates: each
// stamp that lay outside 1980..2107, with what the entry holds instead.
static void reportclamped(const FILESTATUS3 *status, ULONG clamped) {
  struct stamp {
    ULONG bit;
    const char *name;
    FDATE date;
    FTIME time;
  } stamps[] = {
      {STAMP_CLAMPED_LASTWRITE, "last write", status->fdateLastWrite,
       status->ftimeLastWrite},
      {STAMP_CLAMPED_LASTACCESS, "last access", status->fdateLastAccess,
       status->ftimeLastAccess},
      {STAMP_CLAMPED_CREATION, "creation", status->fdateCreation,
       status->ftimeCreation},
  };
  printf("done. (clamped to 1980-2107:");
  const char *separator = " ";
  for (const stamp &s : stamps) {
    if ((clamped & s.bit) == 0) continue;
    printf("%s%s %04u-%02u-%02u %02u:%02u:%02u", separator, s.name,
           1980u + s.date.year, (unsigned)s.date.month, (unsigned)s.date.day,
           (unsigned)s.time.hours, (unsigned)s.time.minutes,
           2u * s.time.twosecs);
    separator = ", ";
  }
  printf(")\n");
}

int packentry(const restorecontext *ctx, const char *sourcedir,
              const packitem *item, const char *entrypath, int *clamped) {
  printf("Packing %s %s ... ", item->isdirectory ? "directory" : "file",
         item->relative);
  *clamped = 0;
  char *fullpath = joinpath(sourcedir, item->relative);
  int result = PACK_NOMEMORY;
  // The status is taken before the file is read: the entry records the
  // size it will hold.
  FILESTATUS3 status;
  memset(&status, 0, sizeof status);
  ULONG clampedstamps = 0;
  if (fullpath != NULL) {
    result = packsource(ctx, item, fullpath, entrypath, &status, &clampedstamps);
    free(fullpath);
  }
  if (result == PACK_DONE && clampedstamps != 0) {
    reportclamped(&status, clampedstamps);
    *clamped = 1;
  } else {
    reportresult(result, entrypath);
  }
  return result;
}

void packtree(const restorecontext *ctx, const char *sourcedir,
              const packlist *list, const char *crypteddir,
              packtotals *totals) {
  for (size_t i = 0; i < list->count; i++) {
    char name[32];
    snprintf(name, sizeof name, ".v%06lu", (unsigned long)(i + 1));
    char *entrypath = joinpath(crypteddir, name);
    int result;
    int clamped = 0;
    if (entrypath == NULL) {
      printf("Packing %s ... not enough memory\n", list->items[i].relative);
      result = PACK_NOMEMORY;
    } else {
      result = packentry(ctx, sourcedir, &list->items[i], entrypath, &clamped);
      free(entrypath);
    }
    if (result != PACK_DONE)
      totals->failed++;
    else if (list->items[i].isdirectory)
      totals->directories++;
    else
      totals->files++;
    if (clamped) totals->clamped++;
  }
}
