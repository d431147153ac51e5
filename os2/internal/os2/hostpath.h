// Internal helpers of the host layer (os2/hostpath.cc): path translation,
// the last path component, telling a missing file from a missing directory,
// and errno to error-code mapping.
#ifndef OS2_HOSTPATH_H
#define OS2_HOSTPATH_H

#include "os2/doscalls.h"

namespace os2host {

// A malloc'd copy of path with every '\\' turned into '/'. Released on every
// path through the destructor. ok() is false when memory ran out.
class HostPath {
 public:
  explicit HostPath(const char *path);
  ~HostPath();
  HostPath(const HostPath &) = delete;
  HostPath &operator=(const HostPath &) = delete;
  bool ok() const { return text != nullptr; }
  const char *c_str() const { return text; }

 private:
  char *text;
};

// The code for a path that does not exist: ERROR_FILE_NOT_FOUND when the
// directory that would hold it exists, else ERROR_PATH_NOT_FOUND.
APIRET missingcode(const char *hostpath);

// The code for errno err after a call on a path: ENOENT through
// missingcode, the rest by the usual mapping; fallback for the unknown.
APIRET patherror(int err, const char *hostpath, APIRET fallback);

// The code for errno err outside path lookup.
APIRET errnocode(int err, APIRET fallback);

// True when the last component of a host path (trailing '/' ignored) begins
// with '.' and is not "." or "..".
bool hiddenname(const char *hostpath);

// The checks every FIL_STANDARD status call makes of its arguments: a
// record to read or fill, the level, room for the 24 bytes. NO_ERROR or
// the code to return.
APIRET statusargs(const void *info, ULONG level, ULONG size);

// The last component of a host path (trailing '/' ignored): *start is where
// it begins, the result its length (0 for "" or "/").
size_t lastcomponent(const char *hostpath, size_t *start);

// A descriptor from a handle, or -1 when the handle cannot be one.
int handlefd(HFILE h);

}  // namespace os2host

#endif  // OS2_HOSTPATH_H
