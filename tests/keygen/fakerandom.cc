// Preloaded into vaultgen and vaultcheck by tests: getrandom as the kernel may answer it.
// VAULT_FAKERANDOM=fail: every call fails with ENOSYS (a kernel without the
// call). VAULT_FAKERANDOM=short: the first call is interrupted (EINTR), then
// each call hands over at most 3 bytes, taken from the real call.
// VAULT_FAKERANDOM=zero: each call hands over nothing and reports no error;
// after kZeroCalls of them it answers as the real call does, so that a
// caller that keeps asking ends all the same, with the bytes it should not
// have waited for.
#include <dlfcn.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>

static const int kZeroCalls = 1000;

typedef ssize_t getrandomfn(void *buf, size_t len, unsigned int flags);

extern "C" ssize_t getrandom(void *buf, size_t len, unsigned int flags) {
  static int calls = 0;
  const char *mode = getenv("VAULT_FAKERANDOM");
  if (mode != nullptr && strcmp(mode, "fail") == 0) {
    errno = ENOSYS;
    return -1;
  }
  if (mode != nullptr && strcmp(mode, "zero") == 0) {
    if (calls++ < kZeroCalls) return 0;
  }
  getrandomfn *real = reinterpret_cast<getrandomfn *>(dlsym(RTLD_NEXT, "getrandom"));
  if (mode != nullptr && strcmp(mode, "short") == 0) {
    if (calls++ == 0) {
      errno = EINTR;
      return -1;
    }
    if (len > 3) len = 3;
  }
  return real(buf, len, flags);
}
