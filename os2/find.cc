// Directory listing: DosFindFirst, DosFindNext, DosFindClose. Open searches
// live in a table; a search handle is its slot number plus 2.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <stdlib.h>
#include <string.h>
#include <stdint.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <mutex>

#include "os2/confine.h"
#include "os2/doscalls.h"
#include "os2/hostcalls.h"
#include "os2/hostpath.h"
#include "os2/quietlisting.h"
#include "os2/unnamed.h"
#include "os2/stamps.h"

namespace {

struct Search {
  DIR *dir;       // NULL once a restart of this handle failed: nothing left
  char *pattern;  // the name pattern, '*' and '?' as wildcards
  ULONG attr;     // attribute mask, must-have bits in the second byte
  bool keepatime;            // FILE_NOACCESSTIME: the access time to put back
  struct timespec atime;     // the directory's access time before the listing
};

const HDIR FIRSTHANDLE = 2;
const ULONG MASKABLE = FILE_HIDDEN | FILE_SYSTEM | FILE_DIRECTORY | FILE_SPECIAL;
const ULONG MUSTBITS = FILE_READONLY | FILE_HIDDEN | FILE_SYSTEM |
                        FILE_DIRECTORY | FILE_ARCHIVED;

// The lock guards the table alone: a search is its caller's, used by one
// thread at a time (every caller here lists on one thread), so that two
// searches on two threads read their directories at once, neither waiting
// for the other's reads.
std::mutex tablelock;
Search **table = nullptr;  // slot i holds handle i + FIRSTHANDLE
size_t tablesize = 0;

// Ends the directory read of search. With FILE_NOACCESSTIME, where the
// listing moved the directory's access time after all (O_NOATIME refused
// to a caller who does not own it, or a file system that does not honour
// it), the time it had is put back through the listing's own handle, the
// modification time left alone; where the host refuses that too, the
// access time stays as the listing left it.
void closelisting(Search *search) {
  if (search->dir == nullptr) return;
  if (search->keepatime) os2host::putbackaccesstime(dirfd(search->dir), search->atime);
  closedir(search->dir);
  search->dir = nullptr;
}

void freesearch(Search *search) {
  if (search == nullptr) return;
  closelisting(search);
  free(search->pattern);
  free(search);
}

Search **slotof(HDIR handle) {
  if (handle < FIRSTHANDLE || handle - FIRSTHANDLE >= tablesize) return nullptr;
  Search **slot = &table[handle - FIRSTHANDLE];
  return *slot != nullptr ? slot : nullptr;
}

// Stores search in a free slot; returns its handle, or 0 when out of memory.
HDIR addsearch(Search *search) {
  for (size_t i = 0; i < tablesize; ++i) {
    if (table[i] == nullptr) {
      table[i] = search;
      return i + FIRSTHANDLE;
    }
  }
  size_t grown = tablesize == 0 ? 8 : tablesize * 2;
  Search **bigger = static_cast<Search **>(realloc(table, grown * sizeof *table));
  if (bigger == nullptr) return 0;
  for (size_t i = tablesize; i < grown; ++i) bigger[i] = nullptr;
  table = bigger;
  size_t slot = tablesize;
  tablesize = grown;
  table[slot] = search;
  return slot + FIRSTHANDLE;
}

// Opens the directory at dirpath (a host path) to be read, beneath its
// confined tree's handle where one holds it, with FILE_NOACCESSTIME in attr
// where the host allows it.
APIRET opendirectory(const char *dirpath, ULONG attr, int *out) {
  int rootfd = -1;
  const char *rest = nullptr;
  const bool confined = os2host::confinedpath(dirpath, &rootfd, &rest);
  // O_NOATIME is the owner's (or a privileged caller's) to ask for; on
  // anyone else's directory the listing goes on without it (and its
  // access time is put back at the end where the host lets us).
  int extra = (attr & FILE_NOACCESSTIME) != 0 ? O_NOATIME : 0;
  int fd = -1;
  for (;;) {
    fd = confined ? os2host::openbeneath(rootfd, rest, O_RDONLY | O_DIRECTORY | extra, 0)
                  : open(dirpath, O_RDONLY | O_DIRECTORY | O_CLOEXEC | extra);
    if (fd >= 0 || errno != EPERM || extra == 0) break;
    extra = 0;
  }
  if (fd < 0) {
    int err = errno;
    if (os2host::linkerror(err)) return ERROR_CANT_RESOLVE_FILENAME;
    if (err == ENOENT || err == ENOTDIR) return ERROR_PATH_NOT_FOUND;
    return os2host::errnocode(err, ERROR_ACCESS_DENIED);
  }
  *out = fd;
  return NO_ERROR;
}

// Opens a search for a "dir\pattern" pattern (no separator: the current
// directory).
APIRET opensearch(const char *filespec, ULONG attr, Search **out) {
  os2host::HostPath path(filespec);
  if (!path.ok()) return ERROR_NOT_ENOUGH_MEMORY;
  const char *text = path.c_str();
  const char *cut = strrchr(text, '/');
  char *dirpath;
  const char *pattern;
  if (cut == nullptr) {
    dirpath = strdup(".");
    pattern = text;
  } else {
    size_t length = cut == text ? 1 : static_cast<size_t>(cut - text);
    dirpath = strndup(text, length);
    pattern = cut + 1;
  }
  if (dirpath == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  int fd = -1;
  APIRET opened = opendirectory(dirpath, attr, &fd);
  free(dirpath);
  if (opened != NO_ERROR) return opened;
  Search *search = static_cast<Search *>(calloc(1, sizeof(Search)));
  struct stat before;
  if (search != nullptr && (attr & FILE_NOACCESSTIME) != 0 && fstat(fd, &before) == 0) {
    search->keepatime = true;
    search->atime = before.st_atim;
  }
  // Only '*' and '?' are wildcards; a '[' stands for itself. (No '\\' is
  // left in the pattern, so it is free to serve as the escape.)
  size_t brackets = 0;
  for (const char *p = pattern; *p != '\0'; ++p) brackets += *p == '[';
  char *patterncopy = static_cast<char *>(malloc(strlen(pattern) + brackets + 1));
  if (patterncopy != nullptr) {
    char *to = patterncopy;
    for (const char *p = pattern; *p != '\0'; ++p) {
      if (*p == '[') *to++ = '\\';
      *to++ = *p;
    }
    *to = '\0';
  }
  DIR *dir = search != nullptr && patterncopy != nullptr ? fdopendir(fd) : nullptr;
  if (dir == nullptr) {
    close(fd);
    free(search);
    free(patterncopy);
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  search->dir = dir;
  search->pattern = patterncopy;
  search->attr = attr;
  *out = search;
  return NO_ERROR;
}

// With FILE_NAMESONLY, the status of an entry whose kind the directory
// read tells: the name's and the kind's bits, nothing looked up. False when
// the entry must be looked at (an unknown kind, or a mask that asks for
// more than the kind).
bool kindonly(const Search *search, const struct dirent *entry, const char *name,
              FILESTATUS3 *status, bool *special) {
  const ULONG needsstatus = FILE_READONLY | FILE_SYSTEM | FILE_ARCHIVED;
  if ((search->attr & FILE_NAMESONLY) == 0 || ((search->attr >> 8) & needsstatus) != 0 ||
      entry->d_type == DT_UNKNOWN) {
    return false;
  }
  memset(status, 0, sizeof *status);
  if (entry->d_type == DT_DIR) status->attrFile |= FILE_DIRECTORY;
  if (os2host::hiddenname(name)) status->attrFile |= FILE_HIDDEN;
  *special = (entry->d_type != DT_REG && entry->d_type != DT_DIR) ||
             strchr(name, '\\') != nullptr;
  return true;
}

// Fills up to max records into buffer with the next entries that qualify.
ULONG fetch(Search *search, void *buffer, ULONG max) {
  if (search->dir == nullptr) return 0;
  const ULONG allowed = search->attr & MASKABLE;
  const ULONG musthave = (search->attr >> 8) & MUSTBITS;
  char *into = static_cast<char *>(buffer);
  ULONG count = 0;
  FILEFINDBUF3 previous;
  while (count < max) {
    errno = 0;
    struct dirent *entry = readdir(search->dir);
    if (entry == nullptr) break;
    const char *name = entry->d_name;
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
    size_t length = strlen(name);
    if (length >= CCHMAXPATHCOMP) continue;
    if (fnmatch(search->pattern, name, 0) != 0) continue;
    // A whole-file temporary, being written or left by a killed run, is
    // nobody's entry.
    if (os2host::istemporaryname(name)) continue;
    // Only files and directories are listed: a link is never followed to
    // what it points to, and neither it nor a FIFO, device or socket is
    // listed; nor is a name holding '\\', which no path here can reach.
    // FILE_SPECIAL in the mask shows them, marked, for reporting.
    FILESTATUS3 status;
    bool special;
    if (!kindonly(search, entry, name, &status, &special)) {
      os2host::HostStat st;
      if (os2host::hoststat(dirfd(search->dir), name, &st, false) != 0) continue;
      special = (!S_ISREG(st.mode) && !S_ISDIR(st.mode)) || strchr(name, '\\') != nullptr;
      os2host::fillstatus(st, os2host::hiddenname(name), &status);
    }
    if (special) status.attrFile = FILE_SPECIAL | (status.attrFile & FILE_HIDDEN);
    if ((status.attrFile & MASKABLE & ~allowed) != 0) continue;
    if ((status.attrFile & musthave) != musthave) continue;

    FILEFINDBUF3 record;
    memset(&record, 0, sizeof record);
    record.fdateCreation = status.fdateCreation;
    record.ftimeCreation = status.ftimeCreation;
    record.fdateLastAccess = status.fdateLastAccess;
    record.ftimeLastAccess = status.ftimeLastAccess;
    record.fdateLastWrite = status.fdateLastWrite;
    record.ftimeLastWrite = status.ftimeLastWrite;
    record.cbFile = status.cbFile;
    record.cbFileAlloc = status.cbFileAlloc;
    record.attrFile = status.attrFile;
    record.cchName = static_cast<UCHAR>(length);
    memcpy(record.achName, name, length + 1);
    if (count > 0) {
      // The one before is not the last after all.
      previous.oNextEntryOffset = sizeof(FILEFINDBUF3);
      memcpy(into + (count - 1) * sizeof(FILEFINDBUF3), &previous, sizeof previous);
    }
    record.oNextEntryOffset = 0;
    memcpy(into + count * sizeof(FILEFINDBUF3), &record, sizeof record);
    previous = record;
    ++count;
  }
  return count;
}

// The directory's records as the kernel gives them, many at a read.
struct direntry64 {
  uint64_t d_ino;
  int64_t d_off;
  unsigned short d_reclen;
  unsigned char d_type;
  char d_name[];
};

// Whether a record read from the directory at fd is a file a listing with
// ENTRYMASK lists as hidden: a regular file (its kind from the read, looked
// at without following it only where the read does not tell), named with a
// leading '.', the name neither a whole-file temporary's nor holding '\'.
bool countedname(int fd, const direntry64 *entry) {
  const char *name = entry->d_name;
  if (!os2host::hiddenname(name) || strcmp(name, ".") == 0 || strcmp(name, "..") == 0) {
    return false;
  }
  if (strlen(name) >= CCHMAXPATHCOMP || strchr(name, '\\') != nullptr ||
      os2host::istemporaryname(name)) {
    return false;
  }
  if (entry->d_type != DT_UNKNOWN) return entry->d_type == DT_REG;
  os2host::HostStat st;
  return os2host::hoststat(fd, name, &st, false) == 0 && S_ISREG(st.mode);
}

}  // namespace

namespace os2host {

int openquietlisting(int dirfd, struct timespec *before) {
  int fd = openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOATIME);
  if (fd < 0 && errno == EPERM) fd = openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st;
  if (fstat(fd, &st) != 0) {
    int err = errno;
    close(fd);
    errno = err;
    return -1;
  }
  *before = st.st_atim;
  return fd;
}

void putbackaccesstime(int fd, const struct timespec &before) {
  struct stat st;
  if (fstat(fd, &st) != 0) return;
  if (st.st_atim.tv_sec == before.tv_sec && st.st_atim.tv_nsec == before.tv_nsec) return;
  struct timespec times[2];
  times[0] = before;
  times[1].tv_sec = 0;
  times[1].tv_nsec = UTIME_OMIT;
  (void)futimens(fd, times);
}

}  // namespace os2host


extern "C" APIRET DosCountHiddenFiles(PCSZ pszDirName, ULONG flAttribute, PFNCOUNTSTEP pfnStep,
                                      PVOID pArg, PULONG pcFiles) {
  if (pszDirName == nullptr || pcFiles == nullptr) return ERROR_INVALID_PARAMETER;
  *pcFiles = 0;
  os2host::HostPath path(pszDirName);
  if (!path.ok()) return ERROR_NOT_ENOUGH_MEMORY;
  int fd = -1;
  APIRET rc = opendirectory(path.c_str(), flAttribute, &fd);
  if (rc != NO_ERROR) return rc;
  // FILE_NOACCESSTIME: the access time put back at the end, as a listing's.
  struct stat before;
  const bool keepatime = (flAttribute & FILE_NOACCESSTIME) != 0 && fstat(fd, &before) == 0;
  const size_t size = 256 * 1024;
  char *buffer = static_cast<char *>(malloc(size));
  if (buffer == nullptr) {
    close(fd);
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  ULONG counted = 0;
  for (;;) {
    long got = syscall(SYS_getdents64, fd, buffer, size);
    if (got == 0) break;
    if (got < 0) {
      rc = os2host::errnocode(errno, ERROR_READ_FAULT);
      break;
    }
    for (long at = 0; at < got;) {
      const direntry64 *entry = reinterpret_cast<const direntry64 *>(buffer + at);
      if (countedname(fd, entry)) counted++;
      at += entry->d_reclen;
    }
    *pcFiles = counted;
    if (pfnStep != nullptr && pfnStep(counted, pArg) != 0) {
      rc = ERROR_INTERRUPT;
      break;
    }
  }
  free(buffer);
  if (keepatime) os2host::putbackaccesstime(fd, before.st_atim);
  close(fd);
  return rc;
}

extern "C" APIRET DosFindFirst(PCSZ pszFileSpec, PHDIR phdir, ULONG flAttribute,
                               PVOID pfindbuf, ULONG cbBuf, PULONG pcFileNames,
                               ULONG ulInfoLevel) {
  if (pszFileSpec == nullptr || phdir == nullptr || pfindbuf == nullptr ||
      pcFileNames == nullptr) {
    return ERROR_INVALID_PARAMETER;
  }
  if (ulInfoLevel != FIL_STANDARD) return ERROR_INVALID_LEVEL;
  if (*pcFileNames == 0) return ERROR_INVALID_PARAMETER;
  if (cbBuf < sizeof(FILEFINDBUF3)) return ERROR_BUFFER_OVERFLOW;
  const ULONG fit = cbBuf / sizeof(FILEFINDBUF3);
  const ULONG max = *pcFileNames < fit ? *pcFileNames : fit;

  if (*phdir == HDIR_CREATE) {
    // A new search: the table is only needed for the handle.
    Search *search = nullptr;
    APIRET rc = opensearch(pszFileSpec, flAttribute, &search);
    if (rc != NO_ERROR) {
      *pcFileNames = 0;
      return rc;
    }
    ULONG count = fetch(search, pfindbuf, max);
    *pcFileNames = count;
    if (count == 0) {
      freesearch(search);
      return ERROR_NO_MORE_FILES;
    }
    HDIR handle = 0;
    {
      std::lock_guard<std::mutex> hold(tablelock);
      handle = addsearch(search);
    }
    if (handle == 0) {
      freesearch(search);
      *pcFileNames = 0;
      return ERROR_NOT_ENOUGH_MEMORY;
    }
    *phdir = handle;
    return NO_ERROR;
  }

  // A search begun again on its handle.
  std::lock_guard<std::mutex> hold(tablelock);
  Search **restart = slotof(*phdir);
  if (restart == nullptr) return ERROR_INVALID_HANDLE;
  // The old search ends here whatever becomes of the new one; the handle
  // stays the caller's until it closes it.
  closelisting(*restart);

  Search *search = nullptr;
  APIRET rc = opensearch(pszFileSpec, flAttribute, &search);
  if (rc != NO_ERROR) {
    *pcFileNames = 0;
    return rc;
  }
  ULONG count = fetch(search, pfindbuf, max);
  *pcFileNames = count;
  freesearch(*restart);
  *restart = search;
  return count == 0 ? ERROR_NO_MORE_FILES : NO_ERROR;
}

extern "C" APIRET DosFindNext(HDIR hDir, PVOID pfindbuf, ULONG cbfindbuf,
                              PULONG pcFilenames) {
  if (pfindbuf == nullptr || pcFilenames == nullptr) return ERROR_INVALID_PARAMETER;
  if (*pcFilenames == 0) return ERROR_INVALID_PARAMETER;
  if (cbfindbuf < sizeof(FILEFINDBUF3)) return ERROR_BUFFER_OVERFLOW;
  const ULONG fit = cbfindbuf / sizeof(FILEFINDBUF3);
  const ULONG max = *pcFilenames < fit ? *pcFilenames : fit;
  Search *search = nullptr;
  {
    std::lock_guard<std::mutex> hold(tablelock);
    Search **slot = slotof(hDir);
    if (slot == nullptr) return ERROR_INVALID_HANDLE;
    search = *slot;
  }
  ULONG count = fetch(search, pfindbuf, max);
  *pcFilenames = count;
  return count == 0 ? ERROR_NO_MORE_FILES : NO_ERROR;
}

extern "C" APIRET DosFindClose(HDIR hDir) {
  std::lock_guard<std::mutex> hold(tablelock);
  Search **slot = slotof(hDir);
  if (slot == nullptr) return ERROR_INVALID_HANDLE;
  freesearch(*slot);
  *slot = nullptr;
  return NO_ERROR;
}
