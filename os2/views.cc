// Large files copied side by side: DosReadAt, DosReserveFileSpace,
// DosMapFileView, DosUnmapFileView.
#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "os2/doscalls.h"
#include "os2/hostpath.h"

using os2host::handlefd;

// Accepted view offsets are multiples of 65536: 131072 passes, 4096 is refused. This also
// satisfies mmap's page-multiple rule for 4, 16 and 64 KiB pages.
#define VIEWALIGN (64u * 1024u)

// Reads with pread, so the handle's own file position neither matters nor moves. Reaching end of
// file is no error: with 100 bytes in the file, offset 60 and cbRead 100 give NO_ERROR and a count
// of 40.
extern "C" APIRET DosReadAt(HFILE hFile, LONGLONG ibOffset, PVOID pBuffer, ULONG cbRead,
                            PULONG pcbActual) {
  if (pcbActual == nullptr) return ERROR_INVALID_PARAMETER;
  *pcbActual = 0;
  const int fd = handlefd(hFile);
  if (fd < 0) return ERROR_INVALID_HANDLE;
  if ((pBuffer == nullptr && cbRead != 0) || ibOffset < 0) return ERROR_INVALID_PARAMETER;
  char *into = static_cast<char *>(pBuffer);
  ULONG done = 0;
  while (done < cbRead) {
    ssize_t n = pread(fd, into + done, cbRead - done, static_cast<off_t>(ibOffset + done));
    if (n > 0) {
      done += static_cast<ULONG>(n);
      continue;
    }
    if (n == 0) break;
    // A signal arriving before any byte was transferred; the same range is asked for again.
    if (errno == EINTR) continue;
    // Bytes read before the failure are still counted for the caller.
    int err = errno;
    *pcbActual = done;
    if (err == EBADF) return ERROR_INVALID_HANDLE;
    if (err == ESPIPE || err == EISDIR) return ERROR_ACCESS_DENIED;
    return ERROR_READ_FAULT;
  }
  *pcbActual = done;
  return NO_ERROR;
}

// Allocates from offset 0 and grows the file to cb if it is shorter; existing data stays and a
// longer file keeps its size. The growth lets DosMapFileView accept ranges up to cb.
extern "C" APIRET DosReserveFileSpace(HFILE hFile, LONGLONG cb) {
  const int fd = handlefd(hFile);
  if (fd < 0) return ERROR_INVALID_HANDLE;
  if (cb < 0) return ERROR_INVALID_PARAMETER;
  // fallocate rejects a zero length, so nothing to reserve counts as success here.
  if (cb == 0) return NO_ERROR;
  int rc;
  do {
    rc = fallocate(fd, 0, 0, static_cast<off_t>(cb));
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) return NO_ERROR;
  switch (errno) {
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
      return ERROR_DISK_FULL;
    // Kept apart from a full disk: the file system or file type cannot preallocate.
    case EOPNOTSUPP:
    case ENODEV:
    case ESPIPE:
      return ERROR_NOT_SUPPORTED;
    case EBADF:
      return ERROR_INVALID_HANDLE;
    default:
      return ERROR_ACCESS_DENIED;
  }
}

extern "C" APIRET DosMapFileView(HFILE hFile, LONGLONG ibOffset, ULONG cb, PVOID *ppView) {
  if (ppView == nullptr) return ERROR_INVALID_PARAMETER;
  *ppView = nullptr;
  const int fd = handlefd(hFile);
  if (fd < 0) return ERROR_INVALID_HANDLE;
  if (ibOffset < 0 || ibOffset % VIEWALIGN != 0 || cb == 0) return ERROR_INVALID_PARAMETER;
  struct stat st;
  if (fstat(fd, &st) != 0) return ERROR_INVALID_HANDLE;
  // Another user who could cut the file would make a touch of the view
  // beyond its new end a fatal fault: only the caller's own file, closed
  // to everyone else's writing.
  if (!S_ISREG(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 ||
      ibOffset + static_cast<LONGLONG>(cb) > static_cast<LONGLONG>(st.st_size)) {
    return ERROR_ACCESS_DENIED;
  }
  // Shared, so stores through the view reach the file; the handle must be open for both reading
  // and writing.
  void *view = mmap(nullptr, cb, PROT_READ | PROT_WRITE, MAP_SHARED, fd, static_cast<off_t>(ibOffset));
  if (view == MAP_FAILED) {
    return errno == ENOMEM ? ERROR_NOT_ENOUGH_MEMORY : ERROR_ACCESS_DENIED;
  }
  *ppView = view;
  return NO_ERROR;
}

extern "C" APIRET DosUnmapFileView(PVOID pView, ULONG cb) {
  if (pView == nullptr || cb == 0) return ERROR_INVALID_PARAMETER;
  return munmap(pView, cb) == 0 ? NO_ERROR : ERROR_INVALID_PARAMETER;
}
