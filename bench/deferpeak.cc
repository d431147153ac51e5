// deferpeak: the memory the restore's deferred directory status takes for
// COUNT directory entries, paths shaped like the benchmark tree's
// (dNNNN\sNN\eNNNNNNN), remembered and then applied below a directory that
// does not exist (every apply fails at once, so only the memory is seen).
//
//   deferpeak COUNT
//
// Prints "<count> <bytes of records> <peak RSS KiB before> <peak RSS KiB
// after remembering> <peak RSS KiB after applying>".
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>

#include "restore/deferred.h"

static long peakkib(void) {
  struct rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: deferpeak COUNT\n");
    return 2;
  }
  const unsigned long count = strtoul(argv[1], NULL, 10);
  const long before = peakkib();
  deferredlist list;
  memset(&list, 0, sizeof list);
  FILESTATUS3 status;
  memset(&status, 0, sizeof status);
  status.attrFile = FILE_DIRECTORY;
  FILEIDENTITY identity = {0, 0};
  char path[64];
  for (unsigned long i = 0; i < count; i++) {
    snprintf(path, sizeof path, "d%04lu\\s%02lu\\e%07lu", i / 1000, i / 10 % 100, i);
    if (deferdirectory(&list, path, &status, &identity) != 0) {
      fprintf(stderr, "deferpeak: out of memory at %lu\n", i);
      return 1;
    }
  }
  const size_t used = list.used;
  const long remembered = peakkib();
  applydeferred(&list, "/nonexistent-deferpeak-directory");
  printf("%lu %zu %ld %ld %ld\n", count, used, before, remembered, peakkib());
  return 0;
}
