// vaultverify's run: every entry of a crypted data directory read whole
// and deciphered (its header, its data to the recorded size, its pieces
// against vault.manifest when there is one), and, given a tree, compared
// with what the tree holds at its path. Nothing is written, created or
// re-dated in either directory: the entries are opened so that reading
// them leaves their access times (where the host allows it), and no date
// is ever set.
#ifndef TOOLS_VAULTVERIFY_VERIFY_H
#define TOOLS_VAULTVERIFY_VERIFY_H

#include "base/selection.h"
#include "format/binding.h"
#include "tools/vaultverify/events.h"

struct verifysetup {
  const char *crypteddir;
  const char *tree;               // NULL: the vault alone
  restoreselection *selection;    // --only, --exclude; NULL: every entry
  const char *const *only;        // the --only paths, for the tree's extras
  size_t onlycount;
  const char *const *exclude;     // the --exclude patterns, for the same
  size_t excludecount;
};

struct verifytotals {
  unsigned long hidden;      // hidden files in the crypted data directory
  unsigned long deciphered;  // of them, entries with a plausible header
  unsigned long entries;     // entries checked (those --only chose)
  int manifestresult;        // manifestopen's result (MANIFEST_*)
  int nomemory;              // the run could not check everything
};

// Runs the check, adding one event a path (or stored name) to events.
// totals is filled in. 0, or 1 when the directories could not be reached
// (confined) at all.
int verifyvault(const cipherbinding *binding, const verifysetup *setup, eventlist *events,
                verifytotals *totals);

#endif  // TOOLS_VAULTVERIFY_VERIFY_H
