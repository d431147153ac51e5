// vaultmount's command line, as cli/options.h reads it: -f, -o OPTIONS
// (up to MAXFUSEOPTIONS of them), --no-manifest and the five arguments.
#ifndef TOOLS_VAULTMOUNT_OPTIONS_H
#define TOOLS_VAULTMOUNT_OPTIONS_H

#include <stddef.h>

// The most -o arguments one command line may give.
#define MAXFUSEOPTIONS 16

struct mountoptions {
  int foreground;                            // -f
  int nomanifest;                            // --no-manifest
  const char *fuseoptions[MAXFUSEOPTIONS];   // the -o values, in order
  size_t fusecount;
  const char *cipher;
  const char *keypath;
  const char *round;
  const char *crypteddir;
  const char *mountpoint;
};

#endif  // TOOLS_VAULTMOUNT_OPTIONS_H
