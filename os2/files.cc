// The calls on open files: DosOpen, DosRead, DosWrite, DosSetFilePtr(L),
// DosClose, DosQueryFileInfo, DosSetFileInfo. A file handle is the host
// descriptor.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "os2/confine.h"
#include "os2/doscalls.h"
#include "os2/hostcalls.h"
#include "os2/hostpath.h"
#include "os2/hostsyscalls.h"
#include "os2/posixstatus.h"
#include "os2/retry.h"
#include "os2/stamps.h"
#include "os2/unnamed.h"

using os2host::handlefd;
using os2host::HostPath;

namespace {

// The size a regular file below a confined tree had when it was opened for
// reading, plus one (0: none known), by descriptor, until its first read:
// a first read from its start that brings that many bytes has met its end
// as it was then, and stops there instead of asking once more for the
// nothing that follows (a file grown since is read as one that grew just
// after the read). Any seek, and the close, forget it. Only for the
// process's handle table: a thread's own table gives the same numbers to
// other files.
const int SIZESLOTS = 1 << 16;
std::atomic<long long> sizeatopen[SIZESLOTS];

void notesize(int fd, off_t size) {
  if (fd < SIZESLOTS && !os2host::hasownrecords()) sizeatopen[fd].store(size + 1);
}

void forgetsize(int fd) {
  if (fd >= 0 && fd < SIZESLOTS && !os2host::hasownrecords() && sizeatopen[fd].load() != 0) {
    sizeatopen[fd].store(0);
  }
}

// The size noted for fd's first read, forgotten now; -1 for none.
long long takesize(int fd) {
  if (fd >= SIZESLOTS || os2host::hasownrecords() || sizeatopen[fd].load() == 0) return -1;
  return sizeatopen[fd].exchange(0) - 1;
}

// The last access and last write times (seconds) of a regular file below
// a confined tree that DosOpen opened for reading with O_NOATIME asked
// for, by descriptor, until the close or a status set through it: what
// FILE_STAMPSIFMOVED compares with. NOSTAMPS: none noted; REFUSED: the
// open could not have O_NOATIME; NOTWHOLE: a time with a fraction of a
// second, which no stamp asked for has. Only for the process's handle
// table, as the sizes above.
const long long NOSTAMPS = LLONG_MIN;
const long long REFUSED = LLONG_MIN + 1;
const long long NOTWHOLE = LLONG_MIN + 2;
struct OpenStamps {
  std::atomic<long long> access{NOSTAMPS};
  std::atomic<long long> write{NOSTAMPS};
};
OpenStamps stampsatopen[SIZESLOTS];

long long wholeseconds(const struct timespec &t) {
  return t.tv_nsec == 0 ? static_cast<long long>(t.tv_sec) : NOTWHOLE;
}

// Notes fd's stamps as its open found them; held: O_NOATIME was granted
// (otherwise st is unused).
void notestamps(int fd, bool held, const struct stat &st) {
  if (fd >= SIZESLOTS || os2host::hasownrecords()) return;
  stampsatopen[fd].write.store(held ? wholeseconds(st.st_mtim) : NOSTAMPS);
  stampsatopen[fd].access.store(held ? wholeseconds(st.st_atim) : REFUSED);
}

void forgetstamps(int fd) {
  if (fd >= 0 && fd < SIZESLOTS && !os2host::hasownrecords() &&
      stampsatopen[fd].access.load() != NOSTAMPS) {
    stampsatopen[fd].access.store(NOSTAMPS);
  }
}

// For FILE_STAMPSIFMOVED, what fd's open found: the times asked for
// (STAMPS_ASKED), a file no stamps can be set on (STAMPS_REFUSED), or
// anything else (STAMPS_SET: they are set as usual). What was noted is
// forgotten.
enum { STAMPS_ASKED, STAMPS_REFUSED, STAMPS_SET };
int stampsasopened(int fd, const struct timespec times[2]) {
  if (fd >= SIZESLOTS || os2host::hasownrecords()) return STAMPS_SET;
  const long long access = stampsatopen[fd].access.exchange(NOSTAMPS);
  if (access == NOSTAMPS) return STAMPS_SET;
  if (access == REFUSED) return STAMPS_REFUSED;
  const long long write = stampsatopen[fd].write.load();
  const bool sameaccess = times[0].tv_nsec == UTIME_OMIT ||
                          (access != NOTWHOLE && times[0].tv_nsec == 0 &&
                           static_cast<long long>(times[0].tv_sec) == access);
  const bool samewrite = times[1].tv_nsec == UTIME_OMIT ||
                         (write != NOTWHOLE && times[1].tv_nsec == 0 &&
                          static_cast<long long>(times[1].tv_sec) == write);
  return sameaccess && samewrite ? STAMPS_ASKED : STAMPS_SET;
}

// The code for a descriptor that refused a read or write: a closed or
// invalid one, or one not open for that direction.
APIRET directioncode(int fd, bool writing, APIRET fallback) {
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0) return ERROR_INVALID_HANDLE;
  int access = flags & O_ACCMODE;
  if (writing && access == O_RDONLY) return ERROR_ACCESS_DENIED;
  if (!writing && access == O_WRONLY) return ERROR_ACCESS_DENIED;
  return fallback;
}

// Opens an existing entry: no creation. Refuses directories, and write
// access to a file without owner write permission (checked here, since
// the host would let root through). Truncates afterwards when asked, so
// that a refused file is never cut. *missing tells that nothing of that
// name was there to open.
APIRET openifexists(const char *path, int access, int extra, bool truncate, int *fdout,
                     bool *missing) {
  *missing = false;
  // The open itself never waits: a FIFO without a writer would otherwise
  // hold the caller forever (a crypted entry swapped for one after the
  // listing, say). Reads and writes block as usual once it is open, so a
  // pipe whose writer is there (a shell's process substitution) reads whole.
  int fd = open(path, access | extra | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  // O_NOATIME is the owner's (or a privileged caller's) to ask for; on
  // anyone else's file the open goes on without it.
  if (fd < 0 && errno == EPERM && (extra & O_NOATIME) != 0) {
    fd = open(path, access | (extra & ~O_NOATIME) | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  }
  if (fd < 0) {
    int err = errno;
    if (err == ENOENT) {
      *missing = true;
      return ERROR_FILE_NOT_FOUND;
    }
    return os2host::patherror(err, path, ERROR_ACCESS_DENIED);
  }
  struct stat st;
  if (fstat(fd, &st) != 0) {
    int err = errno;
    close(fd);
    return os2host::errnocode(err, ERROR_ACCESS_DENIED);
  }
  // On a regular file the flag changes nothing (its reads and writes never
  // wait for a peer); anything else gets blocking reads and writes back.
  if (!S_ISREG(st.st_mode)) {
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
      int err = errno;
      close(fd);
      return os2host::errnocode(err, ERROR_ACCESS_DENIED);
    }
  }
  if (S_ISDIR(st.st_mode) || (access != O_RDONLY && (st.st_mode & S_IWUSR) == 0)) {
    close(fd);
    return ERROR_ACCESS_DENIED;
  }
  if (truncate && S_ISREG(st.st_mode) && st.st_size != 0 && ftruncate(fd, 0) != 0) {
    int err = errno;
    close(fd);
    return os2host::errnocode(err, ERROR_ACCESS_DENIED);
  }
  *fdout = fd;
  return NO_ERROR;
}

// The code for a new file that could not be made because its name is
// taken: a directory refuses access, anything else is an open failure.
APIRET takencode(const char *path) {
  struct stat st;
  if (stat(path, &st) == 0 && S_ISDIR(st.st_mode)) return ERROR_ACCESS_DENIED;
  return ERROR_OPEN_FAILED;
}

// The code for a path below a confined tree that does not exist:
// ERROR_FILE_NOT_FOUND when the directory that would hold it is there.
APIRET confinedmissing(int rootfd, const char *rest) {
  char name[CCHMAXPATHCOMP + 1];
  int parent = os2host::openparentbeneath(rootfd, rest, name, sizeof name);
  if (parent < 0) {
    return os2host::linkerror(errno) ? ERROR_CANT_RESOLVE_FILENAME
                                     : ERROR_PATH_NOT_FOUND;
  }
  close(parent);
  return ERROR_FILE_NOT_FOUND;
}

// The code for a name below a confined tree that O_EXCL found taken.
APIRET confinedtaken(int rootfd, const char *rest) {
  int fd = os2host::openbeneath(rootfd, rest, O_PATH | O_NOFOLLOW, 0);
  if (fd < 0) {
    return os2host::linkerror(errno) ? ERROR_CANT_RESOLVE_FILENAME
                                     : ERROR_OPEN_FAILED;
  }
  struct stat st;
  int rc = fstat(fd, &st);
  close(fd);
  if (rc != 0) return ERROR_OPEN_FAILED;
  if (S_ISLNK(st.st_mode)) return ERROR_CANT_RESOLVE_FILENAME;
  if (S_ISDIR(st.st_mode)) return ERROR_ACCESS_DENIED;
  return ERROR_OPEN_FAILED;
}

// Removes a file that this call created below a confined tree.
void confinedunlink(int rootfd, const char *rest) {
  char name[CCHMAXPATHCOMP + 1];
  int parent = os2host::openparentbeneath(rootfd, rest, name, sizeof name);
  if (parent < 0) return;
  unlinkat(parent, name, 0);
  close(parent);
}

// DosOpen below a confined tree: no link is followed, and only a regular
// file is opened (a directory, FIFO, device or socket is refused without
// waiting on it). The same rounds as on a plain path settle a file that
// appears or vanishes between the open and the create.
APIRET openconfined(int rootfd, const char *rest, int access, int extra, ULONG ifexists,
                    bool create, bool replace, mode_t mode, int *fdout,
                    ULONG *actionout, off_t *sizeout, struct stat *stout, bool *noatime) {
  APIRET rc = ERROR_OPEN_FAILED;
  for (int round = 0; round < 3; ++round) {
    if (ifexists != OPEN_ACTION_FAIL_IF_EXISTS) {
      int fd = os2host::openbeneath(rootfd, rest, access | extra | O_NOCTTY | O_NONBLOCK, 0);
      *noatime = fd >= 0 && (extra & O_NOATIME) != 0;
      if (fd < 0 && errno == EPERM && (extra & O_NOATIME) != 0) {
        fd = os2host::openbeneath(rootfd, rest, access | O_NOCTTY | O_NONBLOCK, 0);
      }
      if (fd >= 0) {
        struct stat &st = *stout;
        if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
            (access != O_RDONLY && (st.st_mode & S_IWUSR) == 0)) {
          close(fd);
          return ERROR_ACCESS_DENIED;
        }
        if (replace && st.st_size != 0 && ftruncate(fd, 0) != 0) {
          int err = errno;
          close(fd);
          return os2host::errnocode(err, ERROR_ACCESS_DENIED);
        }
        *fdout = fd;
        *actionout = replace ? FILE_TRUNCATED : FILE_EXISTED;
        *sizeout = replace ? 0 : st.st_size;
        return NO_ERROR;
      }
      int err = errno;
      if (os2host::linkerror(err)) return ERROR_CANT_RESOLVE_FILENAME;
      if (err == ENXIO || err == EISDIR) return ERROR_ACCESS_DENIED;
      if (err != ENOENT) return os2host::errnocode(err, ERROR_ACCESS_DENIED);
      if (!create) return confinedmissing(rootfd, rest);
    }
    int fd = os2host::openbeneath(rootfd, rest,
                                  access | O_CREAT | O_EXCL | O_NOCTTY, mode);
    if (fd >= 0) {
      *fdout = fd;
      *actionout = FILE_CREATED;
      return NO_ERROR;
    }
    int err = errno;
    if (os2host::linkerror(err)) return ERROR_CANT_RESOLVE_FILENAME;
    if (err == ENOENT || err == ENOTDIR) return ERROR_PATH_NOT_FOUND;
    if (err != EEXIST) return os2host::errnocode(err, ERROR_ACCESS_DENIED);
    if (ifexists == OPEN_ACTION_FAIL_IF_EXISTS) return confinedtaken(rootfd, rest);
    rc = ERROR_OPEN_FAILED;  // there meanwhile, or a link
  }
  return rc;
}

// DosOpen with OPEN_FLAGS_UNNAMED: the directory that is to hold the name,
// beneath a confined tree without following a link, then the file.
APIRET openunnamedpath(const char *hostpath, bool confined, int rootfd, const char *rest,
                       int access, mode_t mode, bool checknow, int *fdout) {
  char name[CCHMAXPATHCOMP + 1];
  // A trailing separator, or a last "." component, asks for a directory: no
  // file is made at such a path (a plain create would fail with EISDIR).
  size_t pathlength = strlen(hostpath);
  if (pathlength == 0 || hostpath[pathlength - 1] == '/' ||
      (hostpath[pathlength - 1] == '.' &&
       (pathlength == 1 || hostpath[pathlength - 2] == '/'))) {
    return ERROR_ACCESS_DENIED;
  }
  int parent;
  if (confined) {
    // Most files follow another into its directory: begun through the
    // handle that file's commit found its directory by.
    APIRET rc = NO_ERROR;
    if (os2host::openunnamedinkept(rootfd, rest, access, mode, checknow, &rc, fdout)) return rc;
    parent = os2host::openparentbeneath(rootfd, rest, name, sizeof name);
    if (parent < 0 && (errno == EMFILE || errno == ENFILE) &&
        os2host::forgetkeptdirectories()) {
      // The directory handles kept for later files make room.
      parent = os2host::openparentbeneath(rootfd, rest, name, sizeof name);
    }
  } else {
    size_t start = 0;
    size_t length = os2host::lastcomponent(hostpath, &start);
    if (length == 0 || length >= sizeof name) return ERROR_OPEN_FAILED;
    memcpy(name, hostpath + start, length);
    name[length] = '\0';
    char *directory = start == 0 ? strdup(".") : strndup(hostpath, start);
    if (directory == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
    parent = open(directory, O_PATH | O_DIRECTORY | O_CLOEXEC);
    int err = errno;
    free(directory);
    errno = err;
  }
  if (parent < 0) {
    int err = errno;
    if (confined && os2host::linkerror(err)) return ERROR_CANT_RESOLVE_FILENAME;
    if (err == ENOENT || err == ENOTDIR) return ERROR_PATH_NOT_FOUND;
    if (err == EINVAL) return ERROR_OPEN_FAILED;  // no last component
    return os2host::errnocode(err, ERROR_ACCESS_DENIED);
  }
  return os2host::openunnamed(parent, name, confined ? rootfd : -1, rest, hostpath, access,
                              mode, checknow, fdout);
}

}  // namespace

extern "C" APIRET DosOpen(PCSZ pszFileName, PHFILE phf, PULONG pulAction,
                          ULONG cbFile, ULONG ulAttribute, ULONG fsOpenFlags,
                          ULONG fsOpenMode, PEAOP2 peaop2) {
  if (pszFileName == nullptr || phf == nullptr || pulAction == nullptr ||
      peaop2 != nullptr) {
    return ERROR_INVALID_PARAMETER;
  }
  const ULONG ifexists = fsOpenFlags & 0x0F;
  const ULONG ifnew = (fsOpenFlags >> 4) & 0x0F;
  if ((fsOpenFlags & ~0xFFul) != 0 || ifexists > OPEN_ACTION_REPLACE_IF_EXISTS ||
      ifnew > 1 || (ifexists == OPEN_ACTION_FAIL_IF_EXISTS && ifnew == 0)) {
    return ERROR_INVALID_PARAMETER;
  }
  int access;
  switch (fsOpenMode & 7) {
    case OPEN_ACCESS_READONLY:
      access = O_RDONLY;
      break;
    case OPEN_ACCESS_WRITEONLY:
      access = O_WRONLY;
      break;
    case OPEN_ACCESS_READWRITE:
      access = O_RDWR;
      break;
    default:
      return ERROR_INVALID_ACCESS;
  }
  const bool replace = ifexists == OPEN_ACTION_REPLACE_IF_EXISTS;
  const int extra = (fsOpenMode & OPEN_FLAGS_NOACCESSTIME) != 0 ? O_NOATIME : 0;
  const bool create = ifnew == 1;
  // Cutting a file needs write access.
  if (access == O_RDONLY && replace) return ERROR_INVALID_ACCESS;

  HostPath path(pszFileName);
  if (!path.ok()) return ERROR_NOT_ENOUGH_MEMORY;

  const mode_t everyone = (ulAttribute & FILE_OWNERONLY) != 0 ? 0600 : 0666;
  const mode_t mode = (ulAttribute & FILE_READONLY) ? everyone & 0444 : everyone;
  int fd = -1;
  ULONG action = 0;
  int rootfd = -1;
  const char *rest = nullptr;
  const bool confined = os2host::confinedpath(path.c_str(), &rootfd, &rest);
  off_t size = -1;
  struct stat openedst;
  bool noatime = false;
  if ((fsOpenMode & OPEN_FLAGS_UNNAMED) != 0) {
    if (ifexists != OPEN_ACTION_FAIL_IF_EXISTS || !create) return ERROR_INVALID_PARAMETER;
    APIRET rc = openunnamedpath(path.c_str(), confined, rootfd, rest, access, mode,
                                (fsOpenMode & OPEN_FLAGS_CHECKATCOMMIT) == 0, &fd);
    if (rc != NO_ERROR) return rc;
    action = FILE_CREATED;
  } else if (confined) {
    APIRET rc = openconfined(rootfd, rest, access, extra, ifexists, create, replace,
                             mode, &fd, &action, &size, &openedst, &noatime);
    if (rc != NO_ERROR) return rc;
  }
  // The entry may appear or vanish between one open and the next; a few
  // rounds settle it. An existing entry is opened as it is; a new one only
  // with O_EXCL, so a dangling link ("missing" to a plain open, "existing"
  // to O_EXCL) is never followed to create a file.
  APIRET rc = ERROR_OPEN_FAILED;
  for (int round = 0; round < 3 && fd < 0 && !confined; ++round) {
    if (ifexists != OPEN_ACTION_FAIL_IF_EXISTS) {
      bool missing = false;
      rc = openifexists(path.c_str(), access, extra, replace, &fd, &missing);
      if (rc == NO_ERROR) {
        action = replace ? FILE_TRUNCATED : FILE_EXISTED;
        break;
      }
      if (!missing) return rc;
      if (!create) return os2host::missingcode(path.c_str());
    }
    fd = open(path.c_str(), access | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, mode);
    if (fd >= 0) {
      action = FILE_CREATED;
      break;
    }
    if (errno != EEXIST) {
      int err = errno;
      if (err == ENOENT) return ERROR_PATH_NOT_FOUND;
      return os2host::errnocode(err, ERROR_ACCESS_DENIED);
    }
    if (ifexists == OPEN_ACTION_FAIL_IF_EXISTS) return takencode(path.c_str());
    rc = ERROR_OPEN_FAILED;  // there meanwhile, or a dangling link
  }
  if (fd < 0) return rc;

  // The initial size of a new or replaced file; a read-only handle cannot
  // give one and leaves the file empty.
  if (cbFile != 0 && action != FILE_EXISTED && access != O_RDONLY) {
    if (ftruncate(fd, static_cast<off_t>(cbFile)) != 0) {
      int err = errno;
      os2host::dropunnamed(fd);
      close(fd);
      if (action == FILE_CREATED && (fsOpenMode & OPEN_FLAGS_UNNAMED) == 0) {
        if (confined)
          confinedunlink(rootfd, rest);
        else
          unlink(path.c_str());
      }
      return os2host::errnocode(err, ERROR_DISK_FULL);
    }
  }
  if (size >= 0 && action == FILE_EXISTED && access == O_RDONLY) {
    notesize(fd, size);
    if (extra != 0) {
      notestamps(fd, noatime, openedst);
    } else {
      forgetstamps(fd);
    }
  } else {
    forgetsize(fd);
    forgetstamps(fd);
  }
  *phf = static_cast<HFILE>(fd);
  *pulAction = action;
  return NO_ERROR;
}

extern "C" APIRET DosRead(HFILE hFile, PVOID pBuffer, ULONG cbRead,
                          PULONG pcbActual) {
  if (pcbActual == nullptr) return ERROR_INVALID_PARAMETER;
  *pcbActual = 0;
  const int fd = handlefd(hFile);
  if (fd < 0) return ERROR_INVALID_HANDLE;
  if (pBuffer == nullptr && cbRead != 0) return ERROR_INVALID_PARAMETER;
  char *into = static_cast<char *>(pBuffer);
  ULONG done = 0;
  const long long atopen = takesize(fd);
  while (done < cbRead) {
    ssize_t n = os2host::retryeintr(
        [&] { return os2host::hostsys().read(fd, into + done, cbRead - done); });
    if (n > 0) {
      done += static_cast<ULONG>(n);
      // The whole file as it was opened: its end.
      if (static_cast<long long>(done) == atopen) break;
      continue;
    }
    if (n == 0) break;  // end of the file or of the pipe's data
    int err = errno;
    *pcbActual = done;
    if (err == EBADF) return directioncode(fd, false, ERROR_INVALID_HANDLE);
    if (err == EISDIR) return ERROR_ACCESS_DENIED;
    return ERROR_READ_FAULT;
  }
  *pcbActual = done;
  return NO_ERROR;
}

// A write past the process's file-size limit is a short write here, as a
// full disk is, not the end of the program: the signal the host sends for it
// is ignored unless the program chose another action for it.
static void keepwritesalive() {
  static std::once_flag settled;
  std::call_once(settled, [] {
    struct sigaction current;
    if (sigaction(SIGXFSZ, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
      signal(SIGXFSZ, SIG_IGN);
    }
  });
}

extern "C" APIRET DosWrite(HFILE hFile, const void *pBuffer, ULONG cbWrite,
                           PULONG pcbActual) {
  keepwritesalive();
  if (pcbActual == nullptr) return ERROR_INVALID_PARAMETER;
  *pcbActual = 0;
  const int fd = handlefd(hFile);
  if (fd < 0) return ERROR_INVALID_HANDLE;
  if (pBuffer == nullptr && cbWrite != 0) return ERROR_INVALID_PARAMETER;
  const char *from = static_cast<const char *>(pBuffer);
  ULONG done = 0;
  while (done < cbWrite) {
    ssize_t n = os2host::retryeintr(
        [&] { return os2host::hostsys().write(fd, from + done, cbWrite - done); });
    if (n > 0) {
      done += static_cast<ULONG>(n);
      continue;
    }
    int err = n == 0 ? ENOSPC : errno;
    *pcbActual = done;
    const bool full = err == ENOSPC || err == EFBIG || err == EDQUOT;
    if (done > 0) {
      // The caller sees the short count; the next write reports the cause.
      return full ? NO_ERROR : ERROR_WRITE_FAULT;
    }
    if (full) return ERROR_DISK_FULL;
    if (err == EBADF) return directioncode(fd, true, ERROR_INVALID_HANDLE);
    return ERROR_WRITE_FAULT;
  }
  *pcbActual = done;
  return NO_ERROR;
}

namespace {

// Moves fd to base(method) + offset. Nothing moves when the result would be
// negative or above limit.
APIRET seekto(int fd, LONGLONG offset, ULONG method, LONGLONG limit,
              LONGLONG *result) {
  if (fd < 0) return ERROR_INVALID_HANDLE;
  // The next read no longer starts where the file does.
  forgetsize(fd);
  LONGLONG base;
  switch (method) {
    case FILE_BEGIN:
      base = 0;
      break;
    case FILE_CURRENT: {
      off_t here = lseek(fd, 0, SEEK_CUR);
      if (here < 0) {
        return errno == ESPIPE ? ERROR_SEEK_ON_DEVICE
                               : os2host::errnocode(errno, ERROR_INVALID_HANDLE);
      }
      base = here;
      break;
    }
    case FILE_END: {
      struct stat st;
      if (fstat(fd, &st) != 0) return os2host::errnocode(errno, ERROR_INVALID_HANDLE);
      if (!S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode)) return ERROR_SEEK_ON_DEVICE;
      if (S_ISREG(st.st_mode)) {
        base = st.st_size;
      } else {
        // A block device's size is where SEEK_END lands; find it without
        // losing the current position.
        off_t here = lseek(fd, 0, SEEK_CUR);
        off_t end = here < 0 ? -1 : lseek(fd, 0, SEEK_END);
        if (here < 0 || end < 0 || lseek(fd, here, SEEK_SET) < 0) {
          return os2host::errnocode(errno, ERROR_INVALID_HANDLE);
        }
        base = end;
      }
      break;
    }
    default:
      return ERROR_INVALID_FUNCTION;
  }
  LONGLONG target;
  if (__builtin_add_overflow(base, offset, &target)) return ERROR_INVALID_PARAMETER;
  if (target < 0) return ERROR_NEGATIVE_SEEK;
  if (target > limit) return ERROR_INVALID_PARAMETER;
  off_t landed = lseek(fd, static_cast<off_t>(target), SEEK_SET);
  if (landed < 0) {
    if (errno == ESPIPE) return ERROR_SEEK_ON_DEVICE;
    return os2host::errnocode(errno, ERROR_INVALID_HANDLE);
  }
  *result = landed;
  return NO_ERROR;
}

}  // namespace

extern "C" APIRET DosSetFilePtr(HFILE hFile, LONG ib, ULONG method,
                                PULONG ibActual) {
  if (ibActual == nullptr) return ERROR_INVALID_PARAMETER;
  LONGLONG landed = 0;
  // The position must fit the 32-bit result.
  APIRET rc = seekto(handlefd(hFile), ib, method, 0xFFFFFFFFll, &landed);
  if (rc == NO_ERROR) *ibActual = static_cast<ULONG>(landed);
  return rc;
}

extern "C" APIRET DosSetFilePtrL(HFILE hFile, LONGLONG ib, ULONG method,
                                 PLONGLONG ibActual) {
  if (ibActual == nullptr) return ERROR_INVALID_PARAMETER;
  LONGLONG landed = 0;
  APIRET rc = seekto(handlefd(hFile), ib, method, LLONG_MAX, &landed);
  if (rc == NO_ERROR) *ibActual = landed;
  return rc;
}

extern "C" APIRET DosClose(HFILE hFile) {
  const int fd = handlefd(hFile);
  if (fd < 0) return ERROR_INVALID_HANDLE;
  // A file never committed goes with its handle.
  os2host::dropunnamed(fd);
  forgetsize(fd);
  forgetstamps(fd);
  if (close(fd) == 0) return NO_ERROR;
  // On this host the descriptor is gone even when close is interrupted.
  if (errno == EINTR) return NO_ERROR;
  if (errno == EBADF) return ERROR_INVALID_HANDLE;
  return ERROR_WRITE_FAULT;  // data that was not written out in the end
}

extern "C" APIRET DosSetFileSize(HFILE hFile, ULONG cbSize) {
  const int fd = handlefd(hFile);
  if (fd < 0) return ERROR_INVALID_HANDLE;
  if (ftruncate(fd, static_cast<off_t>(cbSize)) == 0) return NO_ERROR;
  int err = errno;
  if (err == EBADF || err == EINVAL) return directioncode(fd, true, ERROR_INVALID_HANDLE);
  return os2host::errnocode(err, ERROR_ACCESS_DENIED);
}

extern "C" APIRET DosQueryFileInfo(HFILE hf, ULONG ulInfoLevel, PVOID pInfo,
                                   ULONG cbInfoBuf) {
  if (ulInfoLevel == FIL_IDENTITY) {
    if (pInfo == nullptr) return ERROR_INVALID_PARAMETER;
    if (cbInfoBuf < sizeof(FILEIDENTITY)) return ERROR_BUFFER_OVERFLOW;
    const int fd = handlefd(hf);
    if (fd < 0) return ERROR_INVALID_HANDLE;
    struct stat st;
    if (fstat(fd, &st) != 0) return os2host::errnocode(errno, ERROR_INVALID_HANDLE);
    FILEIDENTITY identity;
    identity.idVolume = static_cast<uint64_t>(st.st_dev);
    identity.idFile = static_cast<uint64_t>(st.st_ino);
    identity.idChanged = static_cast<uint64_t>(st.st_ctim.tv_sec) * 1000000000u +
                         static_cast<uint64_t>(st.st_ctim.tv_nsec);
    memcpy(pInfo, &identity, sizeof identity);
    return NO_ERROR;
  }
  APIRET checked = os2host::statusargs(pInfo, ulInfoLevel, cbInfoBuf);
  if (checked != NO_ERROR) return checked;
  const int fd = handlefd(hf);
  if (fd < 0) return ERROR_INVALID_HANDLE;
  os2host::HostStat st;
  int err = os2host::hoststat(fd, "", &st);
  if (err != 0) return os2host::errnocode(err, ERROR_INVALID_HANDLE);
  // The handle's name, for the hidden bit, as the host last knew it.
  bool hidden = false;
  char link[64];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char name[PATH_MAX];
  ssize_t n = readlink(link, name, sizeof name - 1);
  if (n > 0 && name[0] == '/') {
    name[n] = '\0';
    hidden = os2host::hiddenname(name);
  }
  FILESTATUS3 info;
  os2host::fillstatus(st, hidden, &info);
  memcpy(pInfo, &info, sizeof info);
  return NO_ERROR;
}

extern "C" APIRET DosSetFileInfo(HFILE hf, ULONG ulInfoLevel, PVOID pInfo,
                                 ULONG cbInfoBuf) {
  if (ulInfoLevel == FIL_POSIXSTATUS) {
    if (pInfo == nullptr || cbInfoBuf < sizeof(POSIXSTATUS)) return ERROR_INVALID_PARAMETER;
    const int fd = handlefd(hf);
    if (fd < 0) return ERROR_INVALID_HANDLE;
    return os2host::setposixhandle(fd, static_cast<const POSIXSTATUS *>(pInfo), nullptr);
  }
  APIRET checked = os2host::statusargs(pInfo, ulInfoLevel, cbInfoBuf);
  if (checked != NO_ERROR) return checked;
  const int fd = handlefd(hf);
  if (fd < 0) return ERROR_INVALID_HANDLE;
  FILESTATUS3 info;
  memcpy(&info, pInfo, sizeof info);
  if ((info.attrFile & (FILE_STAMPSONLY | FILE_STAMPSIFMOVED)) ==
      (FILE_STAMPSONLY | FILE_STAMPSIFMOVED)) {
    struct timespec times[2];
    bool settimes = false;
    const APIRET asked = os2host::requestedtimes(&info, times, &settimes);
    if (asked != NO_ERROR) return asked;
    switch (stampsasopened(fd, times)) {
      case STAMPS_ASKED:
        return NO_ERROR;
      case STAMPS_REFUSED:
        return ERROR_ACCESS_DENIED;
      default:
        break;
    }
  }
  // Whatever is set now, the stamps noted at the open are no longer the
  // file's.
  forgetstamps(fd);
  return os2host::applystatus(fd, nullptr, &info);
}
