// Path translation and error mapping shared by the layer, and the calls on
// paths: DosQueryPathInfo, DosSetPathInfo, DosCreateDir.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include "os2/confine.h"
#include "os2/doscalls.h"
#include "os2/hostpath.h"
#include "os2/stamps.h"

namespace os2host {

HostPath::HostPath(const char *path) {
  size_t length = strlen(path);
  text = static_cast<char *>(malloc(length + 1));
  if (text == nullptr) return;
  for (size_t i = 0; i < length; ++i) text[i] = path[i] == '\\' ? '/' : path[i];
  text[length] = '\0';
}

HostPath::~HostPath() { free(text); }

APIRET missingcode(const char *hostpath) {
  // A trailing '/' names the same entry; the directory part is before the
  // last component.
  size_t cut = 0;
  lastcomponent(hostpath, &cut);
  char *dir;
  if (cut == 0) {
    dir = strdup(".");
  } else {
    // Keep a leading "/" as the root itself; otherwise drop the separator.
    size_t dirlength = cut == 1 ? 1 : cut - 1;
    dir = static_cast<char *>(malloc(dirlength + 1));
    if (dir != nullptr) {
      memcpy(dir, hostpath, dirlength);
      dir[dirlength] = '\0';
    }
  }
  if (dir == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  struct stat st;
  bool isdir = stat(dir, &st) == 0 && S_ISDIR(st.st_mode);
  free(dir);
  return isdir ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND;
}

APIRET errnocode(int err, APIRET fallback) {
  switch (err) {
    case 0:
      return NO_ERROR;
    case ENOENT:
      return ERROR_FILE_NOT_FOUND;
    case ENOTDIR:
      return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR:
    case ETXTBSY:
      return ERROR_ACCESS_DENIED;
    case EBADF:
      return ERROR_INVALID_HANDLE;
    case EMFILE:
    case ENFILE:
      return ERROR_TOO_MANY_OPEN_FILES;
    case ENOMEM:
      return ERROR_NOT_ENOUGH_MEMORY;
    case ENAMETOOLONG:
      return ERROR_FILENAME_EXCED_RANGE;
    case ELOOP:
      return ERROR_PATH_NOT_FOUND;
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
      return ERROR_DISK_FULL;
    case EINVAL:
      return ERROR_INVALID_PARAMETER;
    case EBUSY:
      return ERROR_SHARING_VIOLATION;
    case EEXIST:
      return ERROR_FILE_EXISTS;
    default:
      return fallback;
  }
}

APIRET patherror(int err, const char *hostpath, APIRET fallback) {
  if (err == ENOENT) return missingcode(hostpath);
  return errnocode(err, fallback);
}

APIRET statusargs(const void *info, ULONG level, ULONG size) {
  if (info == nullptr) return ERROR_INVALID_PARAMETER;
  if (level != FIL_STANDARD) return ERROR_INVALID_LEVEL;
  if (size < sizeof(FILESTATUS3)) return ERROR_BUFFER_OVERFLOW;
  return NO_ERROR;
}

size_t lastcomponent(const char *hostpath, size_t *start) {
  size_t end = strlen(hostpath);
  while (end > 0 && hostpath[end - 1] == '/') --end;
  size_t begin = end;
  while (begin > 0 && hostpath[begin - 1] != '/') --begin;
  *start = begin;
  return end - begin;
}

bool hiddenname(const char *hostpath) {
  size_t start = 0;
  size_t length = lastcomponent(hostpath, &start);
  if (length == 0 || hostpath[start] != '.') return false;
  if (length == 1) return false;                             // "."
  if (length == 2 && hostpath[start + 1] == '.') return false;  // ".."
  return true;
}

int handlefd(HFILE h) {
  if (h > static_cast<HFILE>(INT_MAX)) return -1;
  return static_cast<int>(h);
}

}  // namespace os2host

using os2host::HostPath;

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
  if (ulInfoLevel != FIL_STANDARD && ulInfoLevel != FIL_QUERYFULLNAME) {
    return ERROR_INVALID_LEVEL;
  }
  HostPath path(pszPathName);
  if (!path.ok()) return ERROR_NOT_ENOUGH_MEMORY;
  if (ulInfoLevel == FIL_QUERYFULLNAME) {
    if (pszPathName[0] == '\0') return ERROR_FILE_NOT_FOUND;
    return queryfullname(path.c_str(), pInfo, cbInfoBuf);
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
