// Loads the module named by argv[1] through the host layer and prints
// "rc=N fail=NAME" and, when it loaded, "answer=N" from its probe_answer.
// With --self it prints "self=PATH", the program's own path as the host
// layer reports it.
#include <stdio.h>
#include <string.h>

#include "os2/doscalls.h"

int main(int argc, char **argv) {
  if (argc != 2) return 2;
  if (strcmp(argv[1], "--self") == 0) {
    char self[4096];
    APIRET rc = DosQueryModuleName(0, sizeof self, self);
    if (rc != NO_ERROR) return 3;
    printf("self=%s\n", self);
    return 0;
  }
  char failname[261] = "unset";
  HMODULE module = 0;
  APIRET rc = DosLoadModule(failname, sizeof failname, argv[1], &module);
  printf("rc=%lu fail=%s\n", static_cast<unsigned long>(rc), failname);
  if (rc != NO_ERROR) return 0;
  PFN answer = nullptr;
  APIRET found = DosQueryProcAddr(module, 0, "probe_answer", &answer);
  if (found == NO_ERROR) {
    printf("answer=%d\n", static_cast<int>(answer()));
  } else {
    printf("lookup=%lu\n", static_cast<unsigned long>(found));
  }
  printf("free=%lu\n", static_cast<unsigned long>(DosFreeModule(module)));
  return 0;
}
