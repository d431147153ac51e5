// The calls on paths: DosQueryPathInfo, DosSetPathInfo, DosCreateDir,
// DosDelete, DosDeleteSame.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include "os2/confine.h"
#include "os2/doscalls.h"
#include "os2/hostcalls.h"
#include "os2/hostpath.h"
#include "os2/stamps.h"

using os2host::HostPath;

namespace {

// FILEIDENTITY's idChanged of st.
uint64_t changedof(const struct stat &st) {
  return static_cast<uint64_t>(st.st_ctim.tv_sec) * 1000000000u +
         static_cast<uint64_t>(st.st_ctim.tv_nsec);
}

}  // namespace

namespace {

// The fully qualified name of a path, links resolved, into a buffer of
// size bytes.
APIRET queryfullname(const char *hostpath, PVOID buffer, ULONG size) {
  char *full = realpath(hostpath, nullptr);
  if (full == nullptr) return os2host::patherror(errno, hostpath, ERROR_ACCESS_DENIED);
  size_t length = strlen(full);
  APIRET rc = NO_ERROR;
  if (length + 1 > size) {
    rc = ERROR_BUFFER_OVERFLOW;
  } else {
    memcpy(buffer, full, length + 1);
  }
  free(full);
  return rc;
}

}  // namespace

extern "C" APIRET DosQueryPathInfo(PCSZ pszPathName, ULONG ulInfoLevel,
                                   PVOID pInfo, ULONG cbInfoBuf) {
  if (pszPathName == nullptr || pInfo == nullptr) return ERROR_INVALID_PARAMETER;
  if (ulInfoLevel != FIL_STANDARD && ulInfoLevel != FIL_STANDARDKIND &&
      ulInfoLevel != FIL_QUERYFULLNAME && ulInfoLevel != FIL_IDENTITY) {
    return ERROR_INVALID_LEVEL;
  }
  HostPath path(pszPathName);
  if (!path.ok()) return ERROR_NOT_ENOUGH_MEMORY;
  if (ulInfoLevel == FIL_QUERYFULLNAME) {
    if (pszPathName[0] == '\0') return ERROR_FILE_NOT_FOUND;
    return queryfullname(path.c_str(), pInfo, cbInfoBuf);
  }
  if (ulInfoLevel == FIL_IDENTITY) {
    if (cbInfoBuf < sizeof(FILEIDENTITY)) return ERROR_BUFFER_OVERFLOW;
    if (pszPathName[0] == '\0') return ERROR_FILE_NOT_FOUND;
    APIRET rc = NO_ERROR;
    int fd = os2host::openpathhandle(path.c_str(), &rc);
    if (fd < 0) return rc;
    struct stat st;
    int err = fstat(fd, &st) == 0 ? 0 : errno;
    close(fd);
    if (err != 0) return os2host::errnocode(err, ERROR_ACCESS_DENIED);
    if (S_ISLNK(st.st_mode)) return ERROR_CANT_RESOLVE_FILENAME;
    FILEIDENTITY identity;
    identity.idVolume = static_cast<uint64_t>(st.st_dev);
    identity.idFile = static_cast<uint64_t>(st.st_ino);
    identity.idChanged = changedof(st);
    memcpy(pInfo, &identity, sizeof identity);
    return NO_ERROR;
  }
  if (cbInfoBuf < sizeof(FILESTATUS3)) return ERROR_BUFFER_OVERFLOW;
  os2host::HostStat st;
  int rootfd = -1;
  const char *rest = nullptr;
  if (os2host::confinedpath(path.c_str(), &rootfd, &rest)) {
    APIRET rc = NO_ERROR;
    int fd = os2host::openpathhandle(path.c_str(), &rc);
    if (fd < 0) return rc;
    int err = os2host::hoststat(fd, "", &st);
    close(fd);
    if (err != 0) return os2host::errnocode(err, ERROR_ACCESS_DENIED);
    if (S_ISLNK(st.mode)) return ERROR_CANT_RESOLVE_FILENAME;
  } else {
    int err = os2host::hoststat(AT_FDCWD, path.c_str(), &st);
    if (err != 0) return os2host::patherror(err, path.c_str(), ERROR_ACCESS_DENIED);
  }
  FILESTATUS3 info;
  os2host::fillstatus(st, os2host::hiddenname(path.c_str()), &info);
  if (ulInfoLevel == FIL_STANDARDKIND && !S_ISREG(st.mode) && !S_ISDIR(st.mode)) {
    info.attrFile |= FILE_SPECIAL;
  }
  memcpy(pInfo, &info, sizeof info);
  return NO_ERROR;
}

extern "C" APIRET DosSetPathInfo(PCSZ pszPathName, ULONG ulInfoLevel,
                                 PVOID pInfo, ULONG cbInfoBuf, ULONG flOptions) {
  if (pszPathName == nullptr) return ERROR_INVALID_PARAMETER;
  APIRET checked = os2host::statusargs(pInfo, ulInfoLevel, cbInfoBuf);
  if (checked != NO_ERROR) return checked;
  HostPath path(pszPathName);
  if (!path.ok()) return ERROR_NOT_ENOUGH_MEMORY;
  if (pszPathName[0] == '\0') return ERROR_FILE_NOT_FOUND;
  FILESTATUS3 info;
  memcpy(&info, pInfo, sizeof info);
  FILEIDENTITY identity = {0, 0, 0};
  if ((flOptions & DSPI_SAMEFILE) != 0) {
    if (cbInfoBuf < sizeof info + sizeof identity) return ERROR_BUFFER_OVERFLOW;
    memcpy(&identity, static_cast<const char *>(pInfo) + sizeof info, sizeof identity);
  }
  // What is checked is what is set: one handle serves both.
  APIRET rc = NO_ERROR;
  int fd = os2host::openpathhandle(path.c_str(), &rc);
  if (fd < 0) return rc;
  struct stat st;
  if (fstat(fd, &st) != 0) {
    rc = os2host::errnocode(errno, ERROR_ACCESS_DENIED);
  } else if (S_ISLNK(st.st_mode)) {
    rc = ERROR_CANT_RESOLVE_FILENAME;
  } else if ((flOptions & DSPI_DIRECTORYONLY) != 0 && !S_ISDIR(st.st_mode)) {
    rc = ERROR_DIRECTORY;
  } else if ((flOptions & DSPI_SAMEFILE) != 0 &&
             (static_cast<uint64_t>(st.st_dev) != identity.idVolume ||
              static_cast<uint64_t>(st.st_ino) != identity.idFile)) {
    // Another file has the path now (the one meant was moved away).
    rc = ERROR_FILE_NOT_FOUND;
  } else if (S_ISDIR(st.st_mode)) {
    // A directory opens for reading through its own handle.
    int dirfd = openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirfd < 0) {
      rc = os2host::errnocode(errno, ERROR_ACCESS_DENIED);
    } else {
      rc = os2host::applystatus(dirfd, nullptr, &info);
      close(dirfd);
    }
  } else {
    // Anything else is set through the handle's own name in /proc, which
    // leads to this very file whatever happens to its path meanwhile.
    char handlepath[64];
    snprintf(handlepath, sizeof handlepath, "/proc/self/fd/%d", fd);
    rc = os2host::applystatus(-1, handlepath, &info);
  }
  close(fd);
  return rc;
}

extern "C" APIRET DosCreateDir(PCSZ pszDirName, PEAOP2 peaop2) {
  if (pszDirName == nullptr || peaop2 != nullptr) return ERROR_INVALID_PARAMETER;
  HostPath path(pszDirName);
  if (!path.ok()) return ERROR_NOT_ENOUGH_MEMORY;
  int rootfd = -1;
  const char *rest = nullptr;
  if (os2host::confinedpath(path.c_str(), &rootfd, &rest)) {
    // The tree's own directory is there (it was when it was confined): it
    // is never made again, by its name or otherwise.
    if (os2host::namesitself(rest)) return ERROR_ACCESS_DENIED;
    char name[CCHMAXPATHCOMP + 1];
    int parent = os2host::openparentbeneath(rootfd, rest, name, sizeof name);
    if (parent < 0) {
      int err = errno;
      if (os2host::linkerror(err)) return ERROR_CANT_RESOLVE_FILENAME;
      if (err == ENOENT || err == ENOTDIR) return ERROR_PATH_NOT_FOUND;
      return os2host::errnocode(err, ERROR_ACCESS_DENIED);
    }
    APIRET rc = NO_ERROR;
    if (mkdirat(parent, name, 0777) != 0) {
      int err = errno;
      struct stat st;
      if (err == EEXIST) {
        // A link of that name is a link on the path, not a directory.
        rc = fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                     S_ISLNK(st.st_mode)
                 ? ERROR_CANT_RESOLVE_FILENAME
                 : ERROR_ACCESS_DENIED;
      } else if (err == ENOENT || err == ENOTDIR) {
        rc = ERROR_PATH_NOT_FOUND;
      } else {
        rc = os2host::errnocode(err, ERROR_ACCESS_DENIED);
      }
    }
    close(parent);
    return rc;
  }
  if (mkdir(path.c_str(), 0777) == 0) return NO_ERROR;
  switch (errno) {
    case ENOENT:
    case ENOTDIR:
      return ERROR_PATH_NOT_FOUND;
    case EEXIST:
      return ERROR_ACCESS_DENIED;
    default:
      return os2host::errnocode(errno, ERROR_ACCESS_DENIED);
  }
}

namespace {

// DosDelete and DosDeleteSame: identity, when not NULL, is the file that
// alone may be removed.
APIRET deletefile(PCSZ pszFile, const FILEIDENTITY *identity) {
  if (pszFile == nullptr) return ERROR_INVALID_PARAMETER;
  HostPath path(pszFile);
  if (!path.ok()) return ERROR_NOT_ENOUGH_MEMORY;
  if (pszFile[0] == '\0') return ERROR_FILE_NOT_FOUND;
  int rootfd = -1;
  const char *rest = nullptr;
  int parent = AT_FDCWD;
  char name[CCHMAXPATHCOMP + 1];
  const char *last = path.c_str();
  if (os2host::confinedpath(path.c_str(), &rootfd, &rest)) {
    if (os2host::namesitself(rest)) return ERROR_ACCESS_DENIED;
    parent = os2host::openparentbeneath(rootfd, rest, name, sizeof name);
    if (parent < 0) {
      int err = errno;
      if (os2host::linkerror(err)) return ERROR_CANT_RESOLVE_FILENAME;
      if (err == ENOENT || err == ENOTDIR) return ERROR_PATH_NOT_FOUND;
      return os2host::errnocode(err, ERROR_ACCESS_DENIED);
    }
    last = name;
  }
  // What is removed is looked at first, on a handle of what the name holds
  // opened through the same directory handle (never what a link points
  // to: a link itself is a link on the path below a confined tree), and
  // when it must be a given file, compared with it there.
  APIRET rc = NO_ERROR;
  struct stat st;
  int fd = openat(parent, last, O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 || fstat(fd, &st) != 0) {
    rc = os2host::errnocode(errno, ERROR_FILE_NOT_FOUND);
  } else if (S_ISLNK(st.st_mode) && parent != AT_FDCWD) {
    rc = ERROR_CANT_RESOLVE_FILENAME;
  } else if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) {
    rc = ERROR_ACCESS_DENIED;
  } else if (identity != nullptr && (static_cast<uint64_t>(st.st_dev) != identity->idVolume ||
                                     static_cast<uint64_t>(st.st_ino) != identity->idFile ||
                                     changedof(st) != identity->idChanged)) {
    // Another file has the name now.
    rc = ERROR_FILE_NOT_FOUND;
  } else if (unlinkat(parent, last, 0) != 0) {
    rc = os2host::errnocode(errno, ERROR_ACCESS_DENIED);
  }
  if (fd >= 0) close(fd);
  if (parent != AT_FDCWD) close(parent);
  return rc;
}

}  // namespace

extern "C" APIRET DosDelete(PCSZ pszFile) { return deletefile(pszFile, nullptr); }

extern "C" APIRET DosDeleteSame(PCSZ pszFile, const FILEIDENTITY *pidFile) {
  if (pidFile == nullptr) return ERROR_INVALID_PARAMETER;
  return deletefile(pszFile, pidFile);
}
