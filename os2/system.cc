// The process's environment and the machine: DosScanEnv, DosQuerySysInfo.
#include <stdlib.h>
#include <unistd.h>

#include "os2/doscalls.h"

extern "C" APIRET DosScanEnv(PCSZ pszName, PCSZ *ppszValue) {
  if (pszName == nullptr || ppszValue == nullptr) return ERROR_INVALID_PARAMETER;
  // The pointer handed back is getenv's own: the caller must not free it, and changing the
  // variable may leave it stale.
  const char *value = getenv(pszName);
  if (value == nullptr) return ERROR_ENVVAR_NOT_FOUND;
  *ppszValue = value;
  return NO_ERROR;
}

extern "C" APIRET DosQuerySysInfo(ULONG iStart, ULONG iLast, PVOID pBuf, ULONG cbBuf) {
  if (pBuf == nullptr || iStart > iLast) return ERROR_INVALID_PARAMETER;
  if (cbBuf < (iLast - iStart + 1) * sizeof(ULONG)) return ERROR_BUFFER_OVERFLOW;
  ULONG *out = static_cast<ULONG *>(pBuf);
  for (ULONG index = iStart; index <= iLast; ++index) {
    // A call succeeds only when iStart and iLast both equal this index; a wider range starting
    // here fails after the count is stored.
    if (index != QSV_NUMPROCESSORS) return ERROR_INVALID_PARAMETER;
    // A failed sysconf gives -1, reported as one processor.
    long online = sysconf(_SC_NPROCESSORS_ONLN);
    *out++ = online > 0 ? static_cast<ULONG>(online) : 1;
  }
  return NO_ERROR;
}
