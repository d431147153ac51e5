/*
 * Options are taken from the front up to the first other word, then exactly five arguments must
 * remain; the result points into argv, so argv must outlive it.
 */
#include "tools/vaultmount/options.h"

#include <string.h>

int parseoptions(int argc, char **argv, mountoptions *options) {
  memset(options, 0, sizeof *options);
  int i = 1;
  // A lone "-" ends the options and counts as an argument.
  while (i < argc && argv[i][0] == '-' && argv[i][1] != '\0') {
    const char *arg = argv[i];
    if (strcmp(arg, "--") == 0) {
      i++;
      break;
    }
    if (strcmp(arg, "-f") == 0) {
      options->foreground = 1;
      i++;
      continue;
    }
    if (strcmp(arg, "--no-manifest") == 0) {
      options->nomanifest = 1;
      i++;
      continue;
    }
    if (strncmp(arg, "-o", 2) != 0) return 1;
    // "-oro" carries its value and takes one word, "-o ro" takes two.
    const char *value = arg[2] != '\0' ? arg + 2 : (i + 1 < argc ? argv[i + 1] : NULL);
    if (value == NULL || value[0] == '\0') return 1;
    if (options->fusecount == MAXFUSEOPTIONS) return 1;
    options->fuseoptions[options->fusecount++] = value;
    i += arg[2] != '\0' ? 1 : 2;
  }
  // After "-f -o ro", i is 4, so argc must be 9.
  if (argc - i != 5) return 1;
  options->cipher = argv[i];
  options->keypath = argv[i + 1];
  options->round = argv[i + 2];
  options->crypteddir = argv[i + 3];
  options->mountpoint = argv[i + 4];
  return 0;
}
