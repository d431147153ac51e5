#include "restore/deciphers.h"

#include "os2/hostcalls.h"

int checkthreads(void) {
  // The processors this process may run on (its affinity, its control
  // group's quota), busy or not: deciphering and checking are all
  // computing, and the host shares the processors out among whoever wants
  // them.
  ULONG usable = 1;
  if (DosQuerySysInfo(QSV_USABLEPROCESSORS, QSV_USABLEPROCESSORS, &usable, sizeof usable) !=
      NO_ERROR) {
    usable = 1;
  }
  if (usable < 1) usable = 1;
  return usable > MAXDECIPHERS ? MAXDECIPHERS : (int)usable;
}

int decipherthreads(const cipherbinding *binding) {
  if (binding == NULL || binding->contract < 2) return 1;
  return checkthreads();
}

int keydeciphers(cipherbinding *binding, int holders) {
  if (binding == NULL || binding->contract < 2) return 0;
  const int helpers = decipherthreads(binding) - 1;
  const int wanted = (holders > 0 ? holders : 0) + helpers;
  return wanted > 0 ? keyspares(binding, wanted) : 0;
}
