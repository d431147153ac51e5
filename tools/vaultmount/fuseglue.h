// The FUSE side of vaultmount: the low-level file system over the index,
// the session, the mount, the daemon and the signals. The only file of the
// tool that meets libfuse and POSIX; the crypted entries themselves are
// opened and read through the host layer.
#ifndef TOOLS_VAULTMOUNT_FUSEGLUE_H
#define TOOLS_VAULTMOUNT_FUSEGLUE_H

#include "format/binding.h"
#include "format/manifestreader.h"
#include "tools/vaultmount/index.h"
#include "tools/vaultmount/options.h"

// Exit status of a run whose file system could not be mounted.
#define MOUNTFAILED 2

// The file system's worker threads: enough for the reads the kernel sends
// ahead at once. With a plug-in whose contexts are independent, each may
// decipher with a spare context of the binding's (keyspares).
#define MOUNTWORKERS 16

struct mountrun {
  const mountindex *index;
  const cipherbinding *binding;
  const char *crypteddir;   // the full path; a confined tree while mounted
  const manifest *sealed;   // the vault's manifest, or NULL: reads unchecked
  const mountoptions *options;
  const char *programpath;  // argv[0]
};

// Mounts the index read-only at options->mountpoint with the -o options
// given, goes into the background unless -f was given (the caller's
// process ends once the mount is ready), answers the file system until it
// is unmounted or a SIGINT, SIGTERM or SIGHUP ends it (and unmounts it),
// deciphering on the calling thread. Returns 0 after a clean end, or
// MOUNTFAILED when no file system was mounted (libfuse said why on
// standard error).
int runmount(const mountrun *run);

#endif  // TOOLS_VAULTMOUNT_FUSEGLUE_H
