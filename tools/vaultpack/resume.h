// Resuming a pack: the crypted entries an earlier run of this pack left in
// the crypted data directory (it was interrupted or killed before it named
// its manifest), read before anything is written, so that a rerun keeps
// the entries that are still whole and current and packs the rest.
//
// An entry is taken as one of this pack only when its header deciphers
// under the run's key and rounds and records a path of the source tree as
// listed now. Such an entry was made by a pack of this tree with this key,
// so the rerun may replace it; a directory holding anything else is
// refused before anything is written.
#ifndef TOOLS_VAULTPACK_RESUME_H
#define TOOLS_VAULTPACK_RESUME_H

#include <stddef.h>

#include "format/binding.h"
#include "format/header.h"
#include "os2/doscalls.h"
#include "os2/hostcalls.h"
#include "tools/vaultpack/sourcetree.h"

// One entry found in the crypted data directory.
struct foundentry {
  char *stored;        // the entry file's name (malloc'd)
  char *path;          // the path its header records ('\\'-separated, malloc'd)
  FILESTATUS3 status;  // the record its header holds
  LONGLONG size;       // the entry file's length when it was read
  FILEIDENTITY identity;  // the file read: the only one a rerun removes
};

// The entries found, sorted by recorded path, and their stored names
// sorted, for the names a resumed run must not take.
struct resumeplan {
  foundentry *entries;
  size_t count;
  const char **names;  // count stored names (pointing into entries), sorted
};

// Results of readplan.
enum {
  RESUME_DONE = 0,
  RESUME_NOMEMORY,
  RESUME_UNREADABLE,  // the directory or an entry could not be read
  RESUME_NOTENTRY,    // a hidden file too short to hold an entry's header
  RESUME_OTHERKEY,    // a header that does not decipher with this key and rounds
  RESUME_OTHERTREE,   // a header recording a path the source tree does not hold
};

// Reads the header of every crypted entry of crypteddir (its hidden files)
// and checks each against list, reading nothing else and writing nothing.
// On RESUME_DONE *plan holds them; on any other result *offender is the
// stored name of the entry that refused the run (malloc'd, NULL when none
// is to blame) and *plan is empty. Either way the caller frees the plan.
int readplan(const cipherbinding *binding, const char *crypteddir, const packlist *list,
             resumeplan *plan, char **offender);

// When the crypted data directory lies inside the source tree, drops from
// list what lies below it (the earlier run's entries, which a pack that
// had listed the tree before writing them never packs); the directory
// itself stays. 0, or 1 when memory ran short.
int dropcryptedtree(const char *sourcedir, const char *crypteddir, packlist *list);

// The entries recording path: *count of them from the returned one on, or
// NULL when there is none.
const foundentry *entriesof(const resumeplan *plan, const char *path, size_t *count);

// 1 when an entry found is stored under name.
int nametaken(const resumeplan *plan, const char *name);

void freeplan(resumeplan *plan);

#endif  // TOOLS_VAULTPACK_RESUME_H
