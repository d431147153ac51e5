// Writing crypted entries: the inverse of the restore walk, enciphering
// exactly the runs a restore deciphers.
#include "tools/vaultpack/pack.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "base/paths.h"
#include "base/progress.h"
#include "base/text.h"
#include "format/header.h"
#include "format/manifest.h"
#include "format/span.h"
#include "os2/doscalls.h"
#include "os2/hostcalls.h"
#include "tools/vaultpack/report.h"
#include "tools/vaultpack/tagger.h"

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
  PACK_INTERRUPTED,  // the run was interrupted part way: nothing written
};

static APIRET writeall(HFILE file, const void *bytes, ULONG length) {
  ULONG written = 0;
  APIRET rc = DosWrite(file, bytes, length, &written);
  if (rc == NO_ERROR && written != length) rc = ERROR_WRITE_FAULT;
  return rc;
}

// Writes bytes of an entry and hands the same bytes to the manifest's
// piece tags (when there is one), through tags when its tagging thread
// runs: the tags are of what was written, with no second read. A failure
// of the manifest is kept by its writer and reported when it is finished.
static APIRET writeentry(HFILE entry, manifestwriter *manifest, tagger *tags,
                         const void *bytes, ULONG length) {
  APIRET rc = writeall(entry, bytes, length);
  if (rc != NO_ERROR || manifest == NULL) return rc;
  if (tags != NULL)
    taggerfeed(tags, bytes, length);
  else
    manifestentryfeed(manifest, bytes, length);
  return rc;
}

// Writes the enciphered name block and info block.
static int writeheader(const cipherbinding *binding, manifestwriter *manifest, HFILE entry,
                       const char *relative, const FILESTATUS3 *status) {
  size_t nameblock = (size_t)binding->nameblocksize;
  size_t infoblock = (size_t)binding->infoblocksize;
  unsigned char *header = (unsigned char *)calloc(nameblock + infoblock, 1);
  if (header == NULL) return PACK_NOMEMORY;
  memcpy(header, relative, strlen(relative) + 1);
  memcpy(header + nameblock, status, STATUSSIZE);
  int result = PACK_DONE;
  if (cipherfn.encrypt(header, binding->cipherctx, binding->rounds,
                            (int32_t)nameblock) != 0 ||
      cipherfn.encrypt(header + nameblock, binding->cipherctx, binding->rounds,
                            (int32_t)infoblock) != 0)
    result = PACK_CIPHER;
  else if (writeentry(entry, manifest, NULL, header, (ULONG)(nameblock + infoblock)) !=
           NO_ERROR)
    result = PACK_WRITEFAILED;
  wipememory(header, nameblock + infoblock);
  free(header);
  return result;
}

// Writes the data area: size bytes of the file from base (a part's offset,
// else 0), zero-padded to whole blocks.
// The reader deciphers the chunk at p = 0, 4096, ... as the one run of whole
// blocks that holds bytes p .. p + c - 1; each run is enciphered here from
// the plain bytes in one call, so that it deciphers in that same one call.
// Where runs overlap by a block (the block size does not divide 4096) the
// shared block is written once, from the run that wrote it first: with a
// cipher whose runs decipher by themselves it is the same in both.
static int writedata(const cipherbinding *binding, manifestwriter *manifest, HFILE source,
                     HFILE entry, uint64_t base, uint64_t size) {
  const uint64_t block = (uint64_t)binding->blocksize;
  size_t capacity = (size_t)(CHUNKSIZE + 2 * block);
  unsigned char *plain = (unsigned char *)malloc(capacity);
  if (plain == NULL) return PACK_NOMEMORY;
  // A large file's tags are made on a thread of their own while it is
  // enciphered here (without one, here after each write).
  tagger *tags = manifest != NULL && size >= TAGGERLEAST ? taggerstart(manifest) : NULL;
  int result = PACK_DONE;
  uint64_t written = 0;  // data-area bytes already in the entry
  for (uint64_t p = 0; p < size && result == PACK_DONE; p += CHUNKSIZE) {
    // An interrupted run stops between chunks: the entry is dropped.
    if (DosQueryInterrupt() != 0) {
      result = PACK_INTERRUPTED;
      break;
    }
    blockspan run = spanof(p, chunklength(p, size), block);
    uint64_t s = run.start;
    uint64_t e = run.start + run.span;
    if (e <= written) continue;  // every block of this run is written
    uint64_t plainend = e < size ? e : size;
    ULONG want = (ULONG)(plainend - s);
    LONGLONG at = 0;
    ULONG got = 0;
    if (DosSetFilePtrL(source, (LONGLONG)(base + s), FILE_BEGIN, &at) != NO_ERROR ||
        at != (LONGLONG)(base + s) || DosRead(source, plain, want, &got) != NO_ERROR ||
        got != want) {
      result = PACK_READFAILED;
      break;
    }
    memset(plain + want, 0, (size_t)(e - plainend));
    if (cipherfn.encrypt(plain, binding->cipherctx, binding->rounds, (int32_t)(e - s)) != 0) {
      result = PACK_CIPHER;
      break;
    }
    if (writeentry(entry, manifest, tags, plain + (written - s), (ULONG)(e - written)) !=
        NO_ERROR) {
      result = PACK_WRITEFAILED;
      break;
    }
    written = e;
  }
  // Every byte written is tagged before the entry is ended; a dropped
  // entry's bytes not tagged yet are let go.
  taggerstop(tags, result == PACK_DONE);
  wipememory(plain, capacity);
  free(plain);
  return result;
}


// Why an item was not packed, as its line says (the entry's own name left
// out), for its event.
static const char *resultwhy(int result) {
  switch (result) {
    case PACK_NOSTATUS: return "can't read its file status";
    case PACK_CHANGED: return "changed since it was listed";
    case PACK_NOSOURCE: return "can't open source file";
    case PACK_TOOLARGE: return "4 GiB or larger";
    case PACK_NOENTRY: return "can't create crypted entry";
    case PACK_CIPHER: return "cipher failed";
    case PACK_READFAILED: return "error reading source file";
    case PACK_WRITEFAILED: return "error writing crypted entry";
    case PACK_RESIZED: return "changed size while it was packed";
    default: return "not enough memory";
  }
}

// The event of an item packed (with the names of its clamped stamps) or
// not; none for one the interrupt stopped, whose line would only end.
static void reportevent(const packitem *item, int result, ULONG clamped) {
  if (result == PACK_INTERRUPTED) return;
  if (result != PACK_DONE) {
    reportitem(result == PACK_TOOLARGE ? "skipped" : "failed", item->isdirectory,
               item->relative, resultwhy(result), NULL, 0);
    return;
  }
  const char *names[3];
  unsigned count = 0;
  if (clamped & STAMP_CLAMPED_LASTWRITE) names[count++] = "last write";
  if (clamped & STAMP_CLAMPED_LASTACCESS) names[count++] = "last access";
  if (clamped & STAMP_CLAMPED_CREATION) names[count++] = "creation";
  reportitem("packed", item->isdirectory, item->relative, NULL, names, count);
}

static void reportresult(int result, const char *entrypath) {
  switch (result) {
    case PACK_DONE: printf("done.\n"); break;
    case PACK_NOSTATUS: printf("can't read its file status\n"); break;
    case PACK_CHANGED: printf("changed since it was listed\n"); break;
    case PACK_NOSOURCE: printf("can't open source file\n"); break;
    case PACK_TOOLARGE: printf("skipped: 4 GiB or larger\n"); break;
    case PACK_NOENTRY: printnames("can't create crypted entry %s\n", entrypath); break;
    case PACK_CIPHER: printf("cipher failed\n"); break;
    case PACK_READFAILED: printf("error reading source file\n"); break;
    case PACK_WRITEFAILED:
      printnames("error writing crypted entry %s\n", entrypath);
      break;
    case PACK_RESIZED: printf("changed size while it was packed\n"); break;
    // The line is ended; the interrupt is told once, at the end of the run.
    case PACK_INTERRUPTED: printf("\n"); break;
    default: printf("not enough memory\n"); break;
  }
}

// The size of an open file, or -1 when it cannot be found.
static LONGLONG filesize(HFILE file) {
  LONGLONG end = 0;
  if (DosSetFilePtrL(file, 0, FILE_END, &end) != NO_ERROR) return -1;
  return end;
}

// The entry file's name in entrypath: what follows its last separator.
static const char *storedname(const char *entrypath) {
  const char *name = entrypath;
  for (const char *p = entrypath; *p != '\0'; ++p)
    if (*p == '\\' || *p == '/') name = p + 1;
  return name;
}

// Writes the entry of an item whose source (for a file, open as source) has
// the given status; a part of a file records its own size.
static int packopened(const cipherbinding *binding, manifestwriter *manifest,
                      const packitem *item, HFILE source, FILESTATUS3 *status,
                      const char *entrypath) {
  ULONG action = 0;
  // The size the file must have when its data is written.
  LONGLONG wholesize = 0;
  uint64_t base = 0;
  if (!item->isdirectory) {
    // cbFile is 32 bits wide; the real size tells whether it could hold it.
    LONGLONG end = filesize(source);
    if (end < 0) return PACK_READFAILED;
    if (item->parts != 0) {
      if ((uint64_t)end != item->wholesize) return PACK_RESIZED;
      base = item->offset;
      status->cbFile = (ULONG)item->size;
      wholesize = end;
    } else {
      if ((unsigned long long)end >= SIZELIMIT) return PACK_TOOLARGE;
      wholesize = (LONGLONG)status->cbFile;
    }
  }
  HFILE entry = 0;
  int result = PACK_DONE;
  if (DosOpen(entrypath, &entry, &action, 0, FILE_NORMAL,
              OPEN_ACTION_CREATE_IF_NEW | OPEN_ACTION_FAIL_IF_EXISTS,
              OPEN_FLAGS_UNNAMED | OPEN_SHARE_DENYREADWRITE | OPEN_ACCESS_WRITEONLY,
              NULL) != NO_ERROR ||
      action != FILE_CREATED) {
    result = PACK_NOENTRY;
  } else {
    if (manifest != NULL) manifestentrybegin(manifest, storedname(entrypath), item->relative);
    result = writeheader(binding, manifest, entry, item->relative, status);
    if (result == PACK_DONE && !item->isdirectory)
      result = writedata(binding, manifest, source, entry, base, status->cbFile);
    if (result == PACK_DONE && !item->isdirectory) progressbytes(status->cbFile);
    // A file that grew meanwhile was packed at a size it no longer has.
    if (result == PACK_DONE && !item->isdirectory && filesize(source) != wholesize)
      result = PACK_RESIZED;
    // The entry gets its name only once it is written in full: a failed
    // one, or one whose writer is killed, leaves nothing in the crypted
    // data directory (a header without its data would make a wrong file).
    if (result == PACK_DONE && DosCommitFile(entry) != NO_ERROR) result = PACK_NOENTRY;
    if (DosClose(entry) != NO_ERROR && result == PACK_DONE)
      result = PACK_WRITEFAILED;
    // Only an entry reported done is recorded.
    if (manifest != NULL) {
      if (result == PACK_DONE)
        manifestentryend(manifest);
      else
        manifestentrydrop(manifest);
    }
  }
  return result;
}

// Reads the status of a file through its open handle, or of a directory by
// its path (below the confined source tree, so no link is followed), and
// packs it. A file is opened once: what is checked is what is read.
// *status receives the status recorded, *clamped which of its stamps the
// format could only hold clamped (STAMP_CLAMPED_*).
static int packsource(const cipherbinding *binding, manifestwriter *manifest,
                      treerecord *record, const packitem *item,
                      const char *fullpath, const char *entrypath,
                      FILESTATUS3 *status, ULONG *clamped) {
  if (record != NULL && (!item->isdirectory || item->role == ITEM_STANDINS)) {
    // A file of the tree record, opened beneath the root as the walk saw
    // it, or what the pack makes itself.
    HFILE source = 0;
    switch (recordsource(record, item, &source, status, clamped)) {
      case RECORDSOURCE_DONE: break;
      case RECORDSOURCE_NOSTATUS: return PACK_NOSTATUS;
      case RECORDSOURCE_CHANGED: return PACK_CHANGED;
      default: return PACK_NOSOURCE;
    }
    int result = packopened(binding, manifest, item, source, status, entrypath);
    if (source != 0) DosClose(source);
    return result;
  }
  if (item->isdirectory) {
    if (DosQueryPathInfo(fullpath, FIL_STANDARD, status, sizeof *status) !=
            NO_ERROR ||
        DosQueryPathClamped(fullpath, clamped) != NO_ERROR)
      return PACK_NOSTATUS;
    if ((status->attrFile & FILE_DIRECTORY) == 0) return PACK_CHANGED;
    return packopened(binding, manifest, item, 0, status, entrypath);
  }
  HFILE source = 0;
  APIRET rc = openexisting(fullpath, &source);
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
                   : packopened(binding, manifest, item, source, status, entrypath);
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

int packentry(packrun *run, const packitem *item, const char *entrypath,
              int *clamped) {
  const char *kind = item->isdirectory ? "directory" : "file";
  const char *shown = item->shown != NULL ? item->shown : item->relative;
  const int json = reportjson();
  if (!run->quiet && !json) printnames("Packing %s %s ... ", kind, shown);
  *clamped = 0;
  char *fullpath = joinpath(run->sourcedir, item->relative);
  int result = PACK_NOMEMORY;
  // The status is taken before the file is read: the entry records the
  // size it will hold.
  FILESTATUS3 status;
  memset(&status, 0, sizeof status);
  ULONG clampedstamps = 0;
  if (fullpath != NULL) {
    result = packsource(run->cipher, run->manifest, run->record, item, fullpath, entrypath,
                        &status, &clampedstamps);
    free(fullpath);
  }
  run->lastsize = status.cbFile;
  if (result == PACK_DONE && clampedstamps != 0) *clamped = 1;
  if (run->quiet && result == PACK_DONE) return result;
  if (json) {
    reportevent(item, result, clampedstamps);
    return result;
  }
  if (run->quiet) printnames("Packing %s %s ... ", kind, shown);
  if (*clamped) {
    reportclamped(&status, clampedstamps);
  } else {
    reportresult(result, entrypath);
  }
  return result;
}

// Whether a recorded status is what the pack would record for the source
// now: the same kind, size, attributes, last-write and creation stamps
// (to the two seconds the entry holds). The access stamp is not compared:
// the earlier run's own reading may have moved it.
static int samestatus(const FILESTATUS3 *recorded, const FILESTATUS3 *now) {
  return (recorded->attrFile & 0xFFFFu) == (now->attrFile & 0xFFFFu) &&
         recorded->cbFile == now->cbFile &&
         memcmp(&recorded->fdateLastWrite, &now->fdateLastWrite, sizeof now->fdateLastWrite) == 0 &&
         memcmp(&recorded->ftimeLastWrite, &now->ftimeLastWrite, sizeof now->ftimeLastWrite) == 0 &&
         memcmp(&recorded->fdateCreation, &now->fdateCreation, sizeof now->fdateCreation) == 0 &&
         memcmp(&recorded->ftimeCreation, &now->ftimeCreation, sizeof now->ftimeCreation) == 0;
}

// The length of a whole entry recording status: the header, and for a file
// its data in whole blocks, as writedata writes them.
static LONGLONG wholelength(const cipherbinding *binding, const FILESTATUS3 *status) {
  uint64_t length = (uint64_t)binding->headersize;
  if ((status->attrFile & FILE_DIRECTORY) == 0)
    length += wholeblocks(status->cbFile, (uint64_t)binding->blocksize);
  return (LONGLONG)length;
}

// Results of keepfound.
enum { KEEP_DONE, KEEP_NOT, KEEP_INTERRUPTED, KEEP_NOMEMORY };

// Reads the entry found through its open handle: its header must still
// decipher to what was found, its length be whole; with a manifest its
// bytes are fed to the entry's piece tags as they are read.
static int readfound(const cipherbinding *binding, manifestwriter *manifest,
                     const foundentry *found, HFILE entry) {
  const size_t buffersize = MANIFESTPIECE;
  unsigned char *buffer = (unsigned char *)malloc(buffersize);
  if (buffer == NULL) return KEEP_NOMEMORY;
  const ULONG headersize = (ULONG)binding->headersize;
  int result = KEEP_DONE;
  ULONG got = 0;
  LONGLONG at = 0;
  if (DosSetFilePtrL(entry, 0, FILE_BEGIN, &at) != NO_ERROR || at != 0 ||
      DosRead(entry, buffer, headersize, &got) != NO_ERROR || got != headersize) {
    result = KEEP_NOT;
  } else {
    // The header is checked on a copy: the bytes tagged are the bytes read.
    unsigned char *copy = (unsigned char *)malloc(headersize);
    char path[NAMEBUFSIZE];
    FILESTATUS3 status;
    if (copy == NULL) {
      result = KEEP_NOMEMORY;
    } else {
      memcpy(copy, buffer, headersize);
      if (decipherheader(copy, path, &status, binding) != 0 ||
          strcmp(path, found->path) != 0 ||
          memcmp(&status, &found->status, sizeof status) != 0)
        result = KEEP_NOT;
      wipememory(copy, headersize);
      free(copy);
    }
  }
  const LONGLONG whole = wholelength(binding, &found->status);
  if (result == KEEP_DONE && manifest != NULL) {
    manifestentrybegin(manifest, found->stored, found->path);
    manifestentryfeed(manifest, buffer, headersize);
    LONGLONG fed = headersize;
    while (result == KEEP_DONE) {
      if (DosQueryInterrupt() != 0) {
        result = KEEP_INTERRUPTED;
        break;
      }
      if (DosRead(entry, buffer, (ULONG)buffersize, &got) != NO_ERROR) {
        result = KEEP_NOT;
        break;
      }
      if (got == 0) break;
      fed += got;
      if (fed > whole) {
        result = KEEP_NOT;
        break;
      }
      manifestentryfeed(manifest, buffer, got);
    }
    if (result == KEEP_DONE && fed != whole) result = KEEP_NOT;
    if (result == KEEP_DONE)
      manifestentryend(manifest);
    else
      manifestentrydrop(manifest);
  } else if (result == KEEP_DONE) {
    LONGLONG end = 0;
    if (DosSetFilePtrL(entry, 0, FILE_END, &end) != NO_ERROR || end != whole)
      result = KEEP_NOT;
  }
  free(buffer);
  return result;
}

// Keeps the entry found for item when it is whole and records the source
// as the pack would record it now.
static int keepfound(packrun *run, const packitem *item, const foundentry *found) {
  const cipherbinding *binding = run->cipher;
  if (found->size != wholelength(binding, &found->status)) return KEEP_NOT;
  if (((found->status.attrFile & FILE_DIRECTORY) != 0) != (item->isdirectory != 0))
    return KEEP_NOT;
  char *fullpath = joinpath(run->sourcedir, item->relative);
  if (fullpath == NULL) return KEEP_NOMEMORY;
  // Below the confined source tree: a link now in the file's place is no
  // file of the same status.
  FILESTATUS3 now;
  APIRET rc = DosQueryPathInfo(fullpath, FIL_STANDARD, &now, sizeof now);
  free(fullpath);
  if (rc != NO_ERROR || !samestatus(&found->status, &now)) return KEEP_NOT;
  char *entrypath = joinpath(run->crypteddir, found->stored);
  if (entrypath == NULL) return KEEP_NOMEMORY;
  HFILE entry = 0;
  rc = openexisting(entrypath, &entry);
  free(entrypath);
  if (rc != NO_ERROR) return KEEP_NOT;
  int result = readfound(binding, run->manifest, found, entry);
  DosClose(entry);
  return result;
}

// Whether the file at entrypath is still the entry found: the very file
// read at the start, its header deciphering now as then to the same path.
// Its identity as it is now goes into *now, for the removal to compare.
// -1 when nothing is there any more.
static int stillfound(const cipherbinding *binding, const char *entrypath,
                      const foundentry *found, FILEIDENTITY *now) {
  HFILE entry = 0;
  APIRET rc = openexisting(entrypath, &entry);
  if (rc == ERROR_FILE_NOT_FOUND) return -1;
  if (rc != NO_ERROR) return 0;
  char path[NAMEBUFSIZE];
  FILESTATUS3 status;
  int same = DosQueryFileInfo(entry, FIL_IDENTITY, now, sizeof *now) == NO_ERROR &&
             now->idVolume == found->identity.idVolume &&
             now->idFile == found->identity.idFile &&
             readheader(entry, path, &status, binding) == 0;
  DosClose(entry);
  if (!same) return 0;
  path[NAMEFIELDSIZE] = '\0';
  return strcmp(path, found->path) == 0;
}

// Removes the entries found for an item that were not kept: each was made
// by a pack of this tree with this key (its header deciphers under it and
// records a path of the tree), and records the source as it no longer is.
// What is removed is proved so again first: only the file read at the
// start, still such an entry, and still that file when it is removed.
// 0, or the number that could not be removed.
static unsigned long removefound(const packrun *run, const foundentry *found, size_t count,
                                 const foundentry *kept) {
  unsigned long failed = 0;
  for (size_t k = 0; k < count; k++) {
    if (&found[k] == kept) continue;
    char *entrypath = joinpath(run->crypteddir, found[k].stored);
    const int json = reportjson();
    if (!json) printnames("Removing entry %s of an earlier run ... ", found[k].stored);
    FILEIDENTITY now;
    APIRET rc = ERROR_NOT_ENOUGH_MEMORY;
    int still = 0;
    if (entrypath != NULL) {
      still = stillfound(run->cipher, entrypath, &found[k], &now);
      rc = still > 0 ? DosDeleteSame(entrypath, &now) : ERROR_FILE_NOT_FOUND;
    }
    const char *why = NULL;
    if (still < 0) {
      // Removed by someone else meanwhile: nothing of it is left.
      if (!json) printf("gone already.\n");
    } else if (rc == NO_ERROR) {
      if (!json) printf("done.\n");
    } else if (rc == ERROR_FILE_NOT_FOUND) {
      // A file put in its place since is nobody's entry of this pack.
      why = "another file has its name now: left alone";
      failed++;
    } else {
      why = "can't remove it";
      failed++;
    }
    if (why != NULL && !json) printf("%s\n", why);
    if (json) reportstored(why != NULL ? "failed" : "removed", found[k].stored, why);
    free(entrypath);
  }
  return failed;
}

// The line, or the event, of an item that could not be packed for want of
// memory.
static void reportnomemory(const packitem *item) {
  if (reportjson()) {
    reportitem("failed", item->isdirectory, item->relative, "not enough memory", NULL, 0);
  } else {
    printnames("Packing %s ... not enough memory\n", item->relative);
  }
}

// The stored name of the entry of item number i: its own when no entry
// found has it, else the next fresh one no entry found has.
static void nameentry(packrun *run, size_t i, char *name, size_t size) {
  snprintf(name, size, ".v%06lu", (unsigned long)(i + 1));
  if (run->resume == NULL || !nametaken(run->resume, name)) return;
  do {
    snprintf(name, size, ".v%06lu", run->nextname++);
  } while (nametaken(run->resume, name));
}

void packtree(packrun *run, const packlist *list) {
  packtotals *totals = &run->totals;
  // Fresh names lie past every item's own.
  run->nextname = (unsigned long)list->count + 1;
  // The source was listed whole before the first entry is written.
  progresslisted(list->count);
  progresslistingcomplete();
  // An interrupted run begins no further entry.
  for (size_t i = 0; i < list->count && DosQueryInterrupt() == 0; i++) {
    const packitem *item = &list->items[i];
    size_t foundcount = 0;
    const foundentry *found =
        run->resume != NULL ? entriesof(run->resume, item->relative, &foundcount) : NULL;
    const foundentry *kept = NULL;
    int result = PACK_DONE;
    int clamped = 0;
    if (run->record != NULL && item->role == ITEM_RECORDONLY) {
      // A link, or a directory the entry format cannot name: an item of the
      // manifest, no entry. An earlier run's entry for its path goes.
      int failed = recordonly(run->record, run->manifest, item, run->quiet);
      if (foundcount != 0) totals->failed += removefound(run, found, foundcount, NULL);
      if (failed)
        totals->failed++;
      else if (item->isdirectory)
        totals->directories++;
      else
        totals->links++;
      progressdone(1);
      continue;
    }
    char name[32];
    name[0] = '\0';
    for (size_t k = 0; k < foundcount && kept == NULL; k++) {
      int keep = keepfound(run, item, &found[k]);
      if (keep == KEEP_DONE) {
        kept = &found[k];
      } else if (keep == KEEP_INTERRUPTED) {
        result = PACK_INTERRUPTED;
        break;
      } else if (keep == KEEP_NOMEMORY) {
        result = PACK_NOMEMORY;
        break;
      }
    }
    if (result == PACK_INTERRUPTED) break;
    if (kept != NULL) {
      if (reportjson()) {
        reportitem("kept", item->isdirectory, item->relative, NULL, NULL, 0);
      } else {
        printnames("Packing %s %s ... kept (packed by an earlier run).\n",
                   item->isdirectory ? "directory" : "file",
                   item->shown != NULL ? item->shown : item->relative);
      }
      snprintf(name, sizeof name, "%s", kept->stored);
      run->lastsize = kept->status.cbFile;
      if (!item->isdirectory) progressbytes(kept->status.cbFile);
      totals->kept++;
    } else if (result == PACK_NOMEMORY) {
      reportnomemory(item);
    } else {
      nameentry(run, i, name, sizeof name);
      char *entrypath = joinpath(run->crypteddir, name);
      if (entrypath == NULL) {
        reportnomemory(item);
        result = PACK_NOMEMORY;
      } else {
        result = packentry(run, item, entrypath, &clamped);
        free(entrypath);
      }
      if (result == PACK_INTERRUPTED) break;
    }
    // The entries of the earlier run for this path that were not kept go
    // now that the item is settled, whether or not it packed: a whole run
    // would hold none of them.
    if (foundcount != 0 && result != PACK_NOMEMORY)
      totals->failed += removefound(run, found, foundcount, kept);
    if (result != PACK_DONE)
      totals->failed++;
    else if (item->isdirectory)
      totals->directories++;
    else
      totals->files++;
    if (clamped) totals->clamped++;
    if (run->record != NULL)
      recordsettled(run->record, run->manifest, item, result == PACK_DONE, name, run->lastsize);
    progressdone(1);
  }
}
