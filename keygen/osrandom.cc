#include "keygen/osrandom.h"

#include <errno.h>
#include <sys/random.h>

int osrandombytes(unsigned char *key, size_t len) {
  size_t filled = 0;
  while (filled < len) {
    ssize_t got = getrandom(key + filled, len - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return errno != 0 ? errno : EIO;
    }
    // A call that returns nothing would loop for ever.
    if (got == 0) return EIO;
    filled += static_cast<size_t>(got);
  }
  return 0;
}
