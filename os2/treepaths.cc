// Calls on tree paths: a path below a confined tree given by its bytes,
// '/'-separated, so that names holding a '\\', and paths longer than the
// system's, are reached beneath the tree's handle like any other. Every
// call resolves the directory that holds the last component beneath the
// tree without following a link, and acts on the last component through
// that directory's handle, never following it either.
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <string>

#include "os2/confine.h"
#include "os2/doscalls.h"
#include "os2/hostcalls.h"
#include "os2/hostpath.h"
#include "os2/posixstatus.h"
#include "os2/unnamed.h"

namespace {

const size_t TREEPATHMAX = 4095;
const size_t NAMEMAX = 255;

// NO_ERROR when path is a tree path; ".." is a climb out of the tree.
APIRET checktreepath(PCSZ path) {
  if (path == nullptr) return ERROR_INVALID_PARAMETER;
  const size_t size = strlen(path);
  if (size == 0 || size > TREEPATHMAX || path[0] == '/') return ERROR_INVALID_NAME;
  const char *p = path;
  for (;;) {
    const char *end = strchr(p, '/');
    const size_t length = end != nullptr ? static_cast<size_t>(end - p) : strlen(p);
    if (length == 0 || (length == 1 && p[0] == '.')) return ERROR_INVALID_NAME;
    if (length == 2 && p[0] == '.' && p[1] == '.') return ERROR_CANT_RESOLVE_FILENAME;
    if (length > NAMEMAX) return ERROR_FILENAME_EXCED_RANGE;
    if (end == nullptr) return NO_ERROR;
    p = end + 1;
  }
}

// The code for errno err after resolving a path's directories.
APIRET resolveerror(int err) {
  if (os2host::linkerror(err)) return ERROR_CANT_RESOLVE_FILENAME;
  if (err == ENOENT || err == ENOTDIR) return ERROR_PATH_NOT_FOUND;
  if (err == ENAMETOOLONG) return ERROR_FILENAME_EXCED_RANGE;
  return os2host::errnocode(err, ERROR_ACCESS_DENIED);
}

// The directory holding path's last component, beneath the tree: its
// handle in *parent (the caller closes it) and the component in name.
APIRET openparent(HCONFINE htree, PCSZ path, int *rootfd, int *parent, char *name) {
  *parent = -1;
  APIRET rc = checktreepath(path);
  if (rc != NO_ERROR) return rc;
  *rootfd = os2host::treerootfd(htree);
  if (*rootfd < 0) return ERROR_INVALID_HANDLE;
  *parent = os2host::openparentbeneath(*rootfd, path, name, NAMEMAX + 1);
  return *parent >= 0 ? NO_ERROR : resolveerror(errno);
}

// The code for errno err of a call on the last component name in parent.
APIRET lasterror(int err) {
  if (err == ENOENT) return ERROR_FILE_NOT_FOUND;
  if (err == EEXIST || err == ENOTEMPTY) return err == EEXIST ? ERROR_FILE_EXISTS
                                                              : ERROR_CURRENT_DIRECTORY;
  if (err == ELOOP) return ERROR_CANT_RESOLVE_FILENAME;
  if (err == ENOTDIR) return ERROR_DIRECTORY;
  return os2host::errnocode(err, ERROR_ACCESS_DENIED);
}

// A handle (O_PATH, the link itself for a link) on name in parent, and
// what it is.
int openlast(int parent, const char *name, struct stat *st) {
  int fd = openat(parent, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  if (fstat(fd, st) != 0) {
    int err = errno;
    close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

ULONG kindof(mode_t mode) {
  if (S_ISREG(mode)) return POSIX_KIND_FILE;
  if (S_ISDIR(mode)) return POSIX_KIND_DIRECTORY;
  if (S_ISLNK(mode)) return POSIX_KIND_SYMLINK;
  return POSIX_KIND_OTHER;
}

// What a query reports of st, into a zeroed status.
void fillposix(const struct stat *st, POSIXSTATUS *status) {
  status->flFields = POSIX_MODE | POSIX_TIMES | POSIX_OWNER;
  status->ulKind = kindof(st->st_mode);
  status->ulMode = static_cast<ULONG>(st->st_mode & 07777);
  status->llWriteSeconds = static_cast<LONGLONG>(st->st_mtim.tv_sec);
  status->ulWriteNanos = static_cast<ULONG>(st->st_mtim.tv_nsec);
  status->llAccessSeconds = static_cast<LONGLONG>(st->st_atim.tv_sec);
  status->ulAccessNanos = static_cast<ULONG>(st->st_atim.tv_nsec);
  status->uid = static_cast<ULONG>(st->st_uid);
  status->gid = static_cast<ULONG>(st->st_gid);
  status->cbFile = static_cast<LONGLONG>(st->st_size);
}

// Sets what status asks for on the thing fd names (st: what it is), name
// in parent being its name there.
APIRET applyposix(int parent, const char *name, int fd, const struct stat *st,
                  const POSIXSTATUS *status) {
  const bool link = S_ISLNK(st->st_mode);
  const ULONG fields = status->flFields;
  if ((fields & POSIX_SAMEFILE) != 0 &&
      (static_cast<uint64_t>(st->st_dev) != status->idSame.idVolume ||
       static_cast<uint64_t>(st->st_ino) != status->idSame.idFile)) {
    return ERROR_FILE_NOT_FOUND;
  }
  const APIRET checked = os2host::checkposix(status);
  if (checked != NO_ERROR) return checked;
  // An owner or a mode it has already is not given again (see
  // setposixhandle).
  bool chowned = false;
  if ((fields & POSIX_OWNER) != 0 && os2host::privileged()) {
    uid_t uid;
    gid_t gid;
    os2host::ownersof(status, &uid, &gid);
    // The handle itself (an O_PATH one, the link's own for a link) is
    // changed: no name is looked up again.
    if ((st->st_uid != uid || st->st_gid != gid) &&
        fchownat(fd, "", uid, gid, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) != 0) {
      return os2host::errnocode(errno, ERROR_ACCESS_DENIED);
    }
    chowned = st->st_uid != uid || st->st_gid != gid;
  }
  char handlepath[64];
  snprintf(handlepath, sizeof handlepath, "/proc/self/fd/%d", fd);
  if ((fields & POSIX_MODE) != 0 && !link &&
      (chowned || (st->st_mode & 07777) != os2host::modeof(status))) {
    // The handle's name in /proc leads to this very file or directory.
    if (chmod(handlepath, os2host::modeof(status)) != 0) {
      return os2host::errnocode(errno, ERROR_ACCESS_DENIED);
    }
  }
  if ((fields & POSIX_TIMES) != 0) {
    struct timespec times[2];
    os2host::timesof(status, times);
    int rc;
    if (link) {
      // A link's times are set through its name in its directory, never
      // followed; the name is checked to be that link still.
      struct stat now;
      if (fstatat(parent, name, &now, AT_SYMLINK_NOFOLLOW) != 0) {
        return lasterror(errno);
      }
      if (now.st_dev != st->st_dev || now.st_ino != st->st_ino) return ERROR_FILE_NOT_FOUND;
      rc = utimensat(parent, name, times, AT_SYMLINK_NOFOLLOW);
    } else {
      rc = utimensat(AT_FDCWD, handlepath, times, 0);
    }
    if (rc != 0) return os2host::errnocode(errno, ERROR_ACCESS_DENIED);
  }
  return NO_ERROR;
}

}  // namespace

extern "C" APIRET DosOpenTreeFile(HCONFINE htree, PCSZ pszTreePath, ULONG fsOpenMode,
                                  PHFILE phf) {
  if (phf == nullptr) return ERROR_INVALID_PARAMETER;
  const ULONG untouched = fsOpenMode & OPEN_FLAGS_NOACCESSTIME;
  const bool reading = (fsOpenMode & ~OPEN_FLAGS_NOACCESSTIME) == OPEN_ACCESS_READONLY;
  const bool making = fsOpenMode == (OPEN_ACCESS_WRITEONLY | OPEN_FLAGS_UNNAMED);
  if (!reading && !making) return ERROR_INVALID_PARAMETER;
  int rootfd = -1;
  int parent = -1;
  char name[NAMEMAX + 1];
  APIRET rc = openparent(htree, pszTreePath, &rootfd, &parent, name);
  if (rc != NO_ERROR) return rc;
  if (making) {
    int fd = -1;
    // Taken over by openunnamed, closed on every path.
    rc = os2host::openunnamed(parent, name, rootfd, pszTreePath, pszTreePath, O_WRONLY, 0666,
                              true, &fd);
    if (rc != NO_ERROR) return rc;
    *phf = static_cast<HFILE>(fd);
    return NO_ERROR;
  }
  // Without waiting on a FIFO, and only a regular file.
  const int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  int fd = openat(parent, name, untouched != 0 ? flags | O_NOATIME : flags);
  // O_NOATIME is the owner's (or a privileged caller's) to ask for; on
  // another's file the open goes on without it.
  if (fd < 0 && errno == EPERM && untouched != 0) fd = openat(parent, name, flags);
  const int err = errno;
  close(parent);
  if (fd < 0) return err == ELOOP ? ERROR_ACCESS_DENIED : lasterror(err);
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
    close(fd);
    return ERROR_ACCESS_DENIED;
  }
  *phf = static_cast<HFILE>(fd);
  return NO_ERROR;
}

extern "C" APIRET DosMoveTreePath(HCONFINE htree, PCSZ pszOld, PCSZ pszNew) {
  int rootfd = -1;
  int oldparent = -1;
  int newparent = -1;
  char oldname[NAMEMAX + 1];
  char newname[NAMEMAX + 1];
  APIRET rc = openparent(htree, pszOld, &rootfd, &oldparent, oldname);
  if (rc == NO_ERROR) rc = openparent(htree, pszNew, &rootfd, &newparent, newname);
  if (rc == NO_ERROR &&
      renameat2(oldparent, oldname, newparent, newname, RENAME_NOREPLACE) != 0) {
    rc = lasterror(errno);
  }
  if (oldparent >= 0) close(oldparent);
  if (newparent >= 0) close(newparent);
  return rc;
}

namespace {

// One call on the last component of path in its directory, resolved
// beneath the tree: call(parent, name) returns 0, or -1 with errno set.
template <typename Call>
APIRET inparent(HCONFINE htree, PCSZ path, Call call) {
  int rootfd = -1;
  int parent = -1;
  char name[NAMEMAX + 1];
  APIRET rc = openparent(htree, path, &rootfd, &parent, name);
  if (rc != NO_ERROR) return rc;
  if (call(parent, name) != 0) rc = lasterror(errno);
  close(parent);
  return rc;
}

}  // namespace

extern "C" APIRET DosCreateTreeDir(HCONFINE htree, PCSZ pszTreePath) {
  return inparent(htree, pszTreePath,
                  [](int parent, const char *name) { return mkdirat(parent, name, 0777); });
}

extern "C" APIRET DosDeleteTreeDir(HCONFINE htree, PCSZ pszTreePath) {
  return inparent(htree, pszTreePath, [](int parent, const char *name) {
    return unlinkat(parent, name, AT_REMOVEDIR);
  });
}

extern "C" APIRET DosCreateSymLink(HCONFINE htree, PCSZ pszLink, PCSZ pszTarget) {
  if (pszTarget == nullptr) return ERROR_INVALID_PARAMETER;
  const size_t size = strlen(pszTarget);
  if (size == 0 || size > TREEPATHMAX) return ERROR_INVALID_NAME;
  return inparent(htree, pszLink, [pszTarget](int parent, const char *name) {
    return symlinkat(pszTarget, parent, name);
  });
}

extern "C" APIRET DosCreateHardLink(HCONFINE htree, PCSZ pszFile, PCSZ pszLink) {
  int rootfd = -1;
  int fileparent = -1;
  int linkparent = -1;
  char filename[NAMEMAX + 1];
  char linkname[NAMEMAX + 1];
  APIRET rc = openparent(htree, pszFile, &rootfd, &fileparent, filename);
  if (rc == NO_ERROR) rc = openparent(htree, pszLink, &rootfd, &linkparent, linkname);
  int fd = -1;
  if (rc == NO_ERROR) {
    struct stat st;
    fd = openlast(fileparent, filename, &st);
    if (fd < 0) {
      rc = lasterror(errno);
    } else if (!S_ISREG(st.st_mode)) {
      rc = ERROR_ACCESS_DENIED;
    }
  }
  if (rc == NO_ERROR) {
    // The very file the handle is on gets the name, through the handle's
    // name in /proc (which needs no privilege, unlike AT_EMPTY_PATH).
    char handlepath[64];
    snprintf(handlepath, sizeof handlepath, "/proc/self/fd/%d", fd);
    if (linkat(AT_FDCWD, handlepath, linkparent, linkname, AT_SYMLINK_FOLLOW) != 0) {
      rc = lasterror(errno);
    }
  }
  if (fd >= 0) close(fd);
  if (fileparent >= 0) close(fileparent);
  if (linkparent >= 0) close(linkparent);
  return rc;
}

extern "C" APIRET DosQueryTreeInfo(HCONFINE htree, PCSZ pszTreePath, ULONG ulInfoLevel,
                                   PVOID pInfo, ULONG cbInfo) {
  if (pInfo == nullptr) return ERROR_INVALID_PARAMETER;
  size_t need = 0;
  switch (ulInfoLevel) {
    case FIL_POSIXSTATUS: need = sizeof(POSIXSTATUS); break;
    case FIL_POSIXLINK: need = sizeof(POSIXLINKSTATUS); break;
    case FIL_IDENTITY: need = sizeof(FILEIDENTITY); break;
    default: return ERROR_INVALID_LEVEL;
  }
  if (cbInfo < need) return ERROR_BUFFER_OVERFLOW;
  int rootfd = -1;
  int parent = -1;
  char name[NAMEMAX + 1];
  APIRET rc = openparent(htree, pszTreePath, &rootfd, &parent, name);
  if (rc != NO_ERROR) return rc;
  struct stat st;
  if (ulInfoLevel == FIL_POSIXLINK) {
    // One handle on the thing itself: its status and a link's target are
    // both read through it, never through the name again.
    int fd = openlast(parent, name, &st);
    const int err = errno;
    close(parent);
    if (fd < 0) return lasterror(err);
    POSIXLINKSTATUS linkstatus;
    memset(&linkstatus, 0, sizeof linkstatus);
    fillposix(&st, &linkstatus.status);
    if (S_ISLNK(st.st_mode)) {
      const ssize_t n =
          readlinkat(fd, "", linkstatus.szTarget, sizeof linkstatus.szTarget - 1);
      if (n < 0) {
        const int readerr = errno;
        close(fd);
        return os2host::errnocode(readerr, ERROR_ACCESS_DENIED);
      }
      linkstatus.szTarget[n] = '\0';
      linkstatus.cbTarget = static_cast<ULONG>(n);
    }
    close(fd);
    memcpy(pInfo, &linkstatus, sizeof linkstatus);
    return NO_ERROR;
  }
  const int got = fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW);
  const int err = errno;
  close(parent);
  if (got != 0) return lasterror(err);
  if (ulInfoLevel == FIL_IDENTITY) {
    FILEIDENTITY identity;
    identity.idVolume = static_cast<uint64_t>(st.st_dev);
    identity.idFile = static_cast<uint64_t>(st.st_ino);
    identity.idChanged = static_cast<uint64_t>(st.st_ctim.tv_sec) * 1000000000u +
                         static_cast<uint64_t>(st.st_ctim.tv_nsec);
    memcpy(pInfo, &identity, sizeof identity);
    return NO_ERROR;
  }
  POSIXSTATUS status;
  memset(&status, 0, sizeof status);
  fillposix(&st, &status);
  memcpy(pInfo, &status, sizeof status);
  return NO_ERROR;
}

extern "C" APIRET DosSetTreeInfo(HCONFINE htree, PCSZ pszTreePath, ULONG ulInfoLevel,
                                 PVOID pInfo, ULONG cbInfo) {
  if (pInfo == nullptr) return ERROR_INVALID_PARAMETER;
  if (ulInfoLevel != FIL_POSIXSTATUS) return ERROR_INVALID_LEVEL;
  if (cbInfo < sizeof(POSIXSTATUS)) return ERROR_BUFFER_OVERFLOW;
  POSIXSTATUS status;
  memcpy(&status, pInfo, sizeof status);
  // A directory, as the caller expects: opened as one beneath the tree in
  // one resolve and set through its own handle (anything else there, a link
  // included, fails that open and takes the general way below).
  if (status.ulKind == POSIX_KIND_DIRECTORY && checktreepath(pszTreePath) == NO_ERROR &&
      os2host::treerootfd(htree) >= 0) {
    int fd = os2host::openbeneath(os2host::treerootfd(htree), pszTreePath,
                                  O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
    if (fd >= 0) {
      struct stat st;
      APIRET rc = fstat(fd, &st) != 0 ? lasterror(errno) : NO_ERROR;
      if (rc == NO_ERROR && (status.flFields & POSIX_SAMEFILE) != 0 &&
          (static_cast<uint64_t>(st.st_dev) != status.idSame.idVolume ||
           static_cast<uint64_t>(st.st_ino) != status.idSame.idFile)) {
        rc = ERROR_FILE_NOT_FOUND;
      }
      if (rc == NO_ERROR) rc = os2host::setposixhandle(fd, &status, &st);
      close(fd);
      return rc;
    }
  }
  int rootfd = -1;
  int parent = -1;
  char name[NAMEMAX + 1];
  APIRET rc = openparent(htree, pszTreePath, &rootfd, &parent, name);
  if (rc != NO_ERROR) return rc;
  struct stat st;
  int fd = openlast(parent, name, &st);
  if (fd < 0) {
    rc = lasterror(errno);
  } else {
    rc = applyposix(parent, name, fd, &st, &status);
    close(fd);
  }
  close(parent);
  return rc;
}

namespace os2host {
namespace {

// Names looked up already, each with its id or none.
struct namecache {
  std::mutex lock;
  std::map<std::string, long long> ids;  // -1: the host knows no such name
};

namecache owners;
namecache groups;

// The id of name, from the cache, else looked up and kept there.
long long lookedup(namecache *cache, const char *name, long long (*lookup)(const char *)) {
  {
    std::lock_guard<std::mutex> hold(cache->lock);
    auto found = cache->ids.find(name);
    if (found != cache->ids.end()) return found->second;
  }
  const long long id = lookup(name);
  std::lock_guard<std::mutex> hold(cache->lock);
  cache->ids.emplace(name, id);
  return id;
}

// The last name each thread asked for, of owners and of groups: a restore
// asks for the same one file after file, and its threads need not queue
// on the cache's lock for it.
struct lastname {
  const namecache *cache = nullptr;
  char name[256] = "";
  long long id = 0;
};
thread_local lastname lastowner;
thread_local lastname lastgroup;

long long cachedid(namecache *cache, const char *name, long long (*lookup)(const char *)) {
  lastname &last = cache == &owners ? lastowner : lastgroup;
  if (last.cache == cache && strcmp(last.name, name) == 0) return last.id;
  const long long id = lookedup(cache, name, lookup);
  if (strlen(name) < sizeof last.name) {
    memcpy(last.name, name, strlen(name) + 1);
    last.id = id;
    last.cache = cache;
  }
  return id;
}

long long lookupowner(const char *name) {
  char buffer[4096];
  struct passwd entry;
  struct passwd *found = nullptr;
  if (getpwnam_r(name, &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr) {
    return static_cast<long long>(found->pw_uid);
  }
  return -1;
}

long long lookupgroup(const char *name) {
  char buffer[4096];
  struct group entry;
  struct group *found = nullptr;
  if (getgrnam_r(name, &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr) {
    return static_cast<long long>(found->gr_gid);
  }
  return -1;
}

}  // namespace

bool privileged() {
  // Asked once: a process of ours never changes its user.
  static const bool root = geteuid() == 0;
  return root;
}

uid_t ownerid(const char *name, uid_t fallback) {
  if (name == nullptr || name[0] == '\0') return fallback;
  const long long id = cachedid(&owners, name, lookupowner);
  return id < 0 ? fallback : static_cast<uid_t>(id);
}

gid_t groupid(const char *name, gid_t fallback) {
  if (name == nullptr || name[0] == '\0') return fallback;
  const long long id = cachedid(&groups, name, lookupgroup);
  return id < 0 ? fallback : static_cast<gid_t>(id);
}

APIRET checkposix(const POSIXSTATUS *status) {
  const ULONG fields = status->flFields;
  if ((fields & POSIX_MODE) != 0 && (status->ulMode & ~07777u) != 0) {
    return ERROR_INVALID_PARAMETER;
  }
  if ((fields & POSIX_TIMES) != 0 &&
      (status->ulWriteNanos > 999999999u || status->ulAccessNanos > 999999999u)) {
    return ERROR_INVALID_PARAMETER;
  }
  return NO_ERROR;
}

void ownersof(const POSIXSTATUS *status, uid_t *uid, gid_t *gid) {
  char owner[sizeof status->szOwner];
  char group[sizeof status->szGroup];
  snprintf(owner, sizeof owner, "%s", status->szOwner);
  snprintf(group, sizeof group, "%s", status->szGroup);
  *uid = ownerid(owner, static_cast<uid_t>(status->uid));
  *gid = groupid(group, static_cast<gid_t>(status->gid));
}

mode_t modeof(const POSIXSTATUS *status) {
  mode_t mode = static_cast<mode_t>(status->ulMode);
  if (!privileged()) mode &= ~static_cast<mode_t>(S_ISUID | S_ISGID);
  return mode;
}

void timesof(const POSIXSTATUS *status, struct timespec times[2]) {
  times[0].tv_sec = static_cast<time_t>(status->llAccessSeconds);
  times[0].tv_nsec = static_cast<long>(status->ulAccessNanos);
  times[1].tv_sec = static_cast<time_t>(status->llWriteSeconds);
  times[1].tv_nsec = static_cast<long>(status->ulWriteNanos);
}

APIRET setposixhandle(int fd, const POSIXSTATUS *status, const struct stat *known) {
  const ULONG fields = status->flFields;
  const APIRET checked = checkposix(status);
  if (checked != NO_ERROR) return checked;
  // What the file has already is left as it is: a new file mostly has our
  // owner and its mode from its creation, and a change of either is a
  // write of the inode where a look at it is not.
  struct stat own;
  if (known == nullptr && (fields & (POSIX_OWNER | POSIX_MODE)) != 0) {
    if (fstat(fd, &own) != 0) return errnocode(errno, ERROR_INVALID_HANDLE);
    known = &own;
  }
  bool chowned = false;
  if ((fields & POSIX_OWNER) != 0 && privileged()) {
    uid_t uid;
    gid_t gid;
    ownersof(status, &uid, &gid);
    if (known->st_uid != uid || known->st_gid != gid) {
      if (fchown(fd, uid, gid) != 0) return errnocode(errno, ERROR_ACCESS_DENIED);
      chowned = true;
    }
  }
  // A change of owner clears the set-id bits: the mode is given again then.
  if ((fields & POSIX_MODE) != 0 && (chowned || (known->st_mode & 07777) != modeof(status)) &&
      fchmod(fd, modeof(status)) != 0) {
    return errnocode(errno, ERROR_ACCESS_DENIED);
  }
  if ((fields & POSIX_TIMES) != 0) {
    struct timespec times[2];
    timesof(status, times);
    if (futimens(fd, times) != 0) return errnocode(errno, ERROR_ACCESS_DENIED);
  }
  return NO_ERROR;
}

}  // namespace os2host
