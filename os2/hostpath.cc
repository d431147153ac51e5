// The host layer's path helpers (os2/hostpath.h): path translation, the
// last path component, telling a missing file from a missing directory, and
// errno to error-code mapping.
#include "os2/hostpath.h"

#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include "os2/separator.h"

namespace os2host {

HostPath::HostPath(const char *path) {
  size_t length = strlen(path);
  // Each separator is swapped for one '/', so the copy has exactly the length of path, which must
  // not be null. If malloc fails, text stays null, which ok() reports and free() accepts.
  text = static_cast<char *>(malloc(length + 1));
  if (text == nullptr) return;
  for (size_t i = 0; i < length; ++i) text[i] = isseparator(path[i]) ? '/' : path[i];
  text[length] = '\0';
}

HostPath::~HostPath() { free(text); }

APIRET missingcode(const char *hostpath) {
  // A trailing '/' names the same entry; the directory part is before the
  // last component.
  size_t cut = 0;
  // Only the start is needed here: "/a/b" gives cut 3 and the directory "/a", "/b" gives cut 1 and
  // keeps "/", and a bare "b" gives cut 0 and is looked up in ".".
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
  // Any failure of stat, not just a missing entry, counts as no directory, and so does a parent
  // that is a plain file.
  bool isdir = stat(dir, &st) == 0 && S_ISDIR(st.st_mode);
  free(dir);
  return isdir ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND;
}

APIRET errnocode(int err, APIRET fallback) {
  switch (err) {
    case 0:
      return NO_ERROR;
    // This mapping never looks at the disk, so ENOENT always reads as a missing file; patherror is
    // the one that tells a missing directory apart.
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
  // err comes in as a value because the stat in missingcode may overwrite errno.
  if (err == ENOENT) return missingcode(hostpath);
  return errnocode(err, fallback);
}

APIRET statusargs(const void *info, ULONG level, ULONG size) {
  // The order decides which code wins: a null record is reported before a wrong level, and a wrong
  // level before a short buffer.
  if (info == nullptr) return ERROR_INVALID_PARAMETER;
  if (level != FIL_STANDARD) return ERROR_INVALID_LEVEL;
  if (size < sizeof(FILESTATUS3)) return ERROR_BUFFER_OVERFLOW;
  return NO_ERROR;
}

size_t lastcomponent(const char *hostpath, size_t *start) {
  // For "/a/bc//" end drops from 7 to 5 and begin stops at 3, so the length is 2.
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
  // The range is tested before the cast, since a larger value would not fit an int. Whether the
  // descriptor is open is not checked.
  if (h > static_cast<HFILE>(INT_MAX)) return -1;
  return static_cast<int>(h);
}

}  // namespace os2host
