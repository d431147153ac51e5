// DosQueryPathItem and DosOpenPathItem: what a path names and its file,
// links not followed, the path taken as it stands.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "os2/confine.h"
#include "os2/doscalls.h"
#include "os2/hostcalls.h"
#include "os2/hostpath.h"

extern "C" APIRET DosQueryPathItem(PCSZ pszPathName, PATHITEM *pItem, PSZ pszTarget,
                                   ULONG cbTarget, PULONG pcbTarget) {
  if (pszPathName == nullptr || pItem == nullptr) return ERROR_INVALID_PARAMETER;
  if (pszTarget != nullptr && (cbTarget == 0 || pcbTarget == nullptr))
    return ERROR_INVALID_PARAMETER;
  if (pszPathName[0] == '\0') return ERROR_FILE_NOT_FOUND;
  APIRET rc = NO_ERROR;
  // Below a confined tree a link at the path opens as the link itself.
  int fd = os2host::openpathhandle(pszPathName, &rc);
  if (fd < 0) return rc;
  struct stat st;
  int err = fstat(fd, &st) == 0 ? 0 : errno;
  if (err != 0) {
    close(fd);
    return os2host::errnocode(err, ERROR_ACCESS_DENIED);
  }
  PATHITEM item;
  item.kind = S_ISREG(st.st_mode)   ? PATHITEM_FILE
              : S_ISDIR(st.st_mode) ? PATHITEM_DIRECTORY
              : S_ISLNK(st.st_mode) ? PATHITEM_SYMLINK
                                    : PATHITEM_OTHER;
  item.mode = static_cast<ULONG>(st.st_mode & 07777);
  item.mtime = static_cast<LONGLONG>(st.st_mtim.tv_sec);
  item.mtimens = static_cast<ULONG>(st.st_mtim.tv_nsec);
  item.uid = static_cast<ULONG>(st.st_uid);
  item.gid = static_cast<ULONG>(st.st_gid);
  item.size = static_cast<uint64_t>(st.st_size);
  item.links = static_cast<ULONG>(st.st_nlink);
  item.volume = static_cast<uint64_t>(st.st_dev);
  item.file = static_cast<uint64_t>(st.st_ino);
  if (item.kind == PATHITEM_SYMLINK && pszTarget != nullptr) {
    // The handle is the link's own (O_PATH): its target is read from it,
    // not from the path again.
    ssize_t n = readlinkat(fd, "", pszTarget, cbTarget);
    if (n < 0) {
      err = errno;
      close(fd);
      return os2host::errnocode(err, ERROR_ACCESS_DENIED);
    }
    if (static_cast<size_t>(n) >= cbTarget) {
      close(fd);
      return ERROR_BUFFER_OVERFLOW;
    }
    pszTarget[n] = '\0';
    *pcbTarget = static_cast<ULONG>(n);
  }
  close(fd);
  *pItem = item;
  return NO_ERROR;
}

extern "C" APIRET DosOpenPathItem(PCSZ pszPathName, PHFILE phf) {
  if (pszPathName == nullptr || phf == nullptr) return ERROR_INVALID_PARAMETER;
  int rootfd = -1;
  const char *rest = nullptr;
  if (!os2host::confinedpath(pszPathName, &rootfd, &rest)) return ERROR_ACCESS_DENIED;
  // Not blocking: a FIFO there is refused, never waited on.
  const int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  int fd = os2host::openbeneath(rootfd, rest, flags | O_NOATIME, 0);
  if (fd < 0 && errno == EPERM) fd = os2host::openbeneath(rootfd, rest, flags, 0);
  if (fd < 0) {
    const int err = errno;
    if (os2host::linkerror(err)) return ERROR_CANT_RESOLVE_FILENAME;
    if (err == ENOENT) return ERROR_FILE_NOT_FOUND;
    if (err == ENOTDIR) return ERROR_PATH_NOT_FOUND;
    return os2host::errnocode(err, ERROR_ACCESS_DENIED);
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
    close(fd);
    return ERROR_ACCESS_DENIED;
  }
  *phf = static_cast<HFILE>(fd);
  return NO_ERROR;
}
