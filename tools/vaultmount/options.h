// vaultmount's command line: [-f] [-o OPTIONS]... [--no-manifest], then the
// five arguments.
#ifndef TOOLS_VAULTMOUNT_OPTIONS_H
#define TOOLS_VAULTMOUNT_OPTIONS_H

// The most -o arguments one command line may give.
#define MAXFUSEOPTIONS 16

struct mountoptions {
  int foreground;                            // -f
  int nomanifest;                            // --no-manifest
  const char *fuseoptions[MAXFUSEOPTIONS];   // the -o values, in order
  int fusecount;
  const char *cipher;
  const char *keypath;
  const char *round;
  const char *crypteddir;
  const char *mountpoint;
};

// Reads the command line: options first ("-f", "-o OPTIONS" or
// "-oOPTIONS", "--no-manifest", in any order, "--" ends them), then exactly
// five arguments.
// 0 when it is one, 1 otherwise (options is then partly filled).
int parseoptions(int argc, char **argv, mountoptions *options);

#endif  // TOOLS_VAULTMOUNT_OPTIONS_H
