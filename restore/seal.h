// A restore against the vault's manifest: the run's side (the manifest
// opened once, the entries it lists marked as they are listed, the missing
// and unlisted ones said) and the entry's side (its stored bytes fed, in
// order, as the walk reads them, and the verdict known before the file is
// committed or the directory made). Without a manifest every call here does
// nothing and every entry is unchecked, as a restore has always been.
#ifndef RESTORE_SEAL_H
#define RESTORE_SEAL_H

#include <stddef.h>
#include <stdint.h>

#include "format/binding.h"
#include "format/manifestreader.h"
#include "format/piececheck.h"
#include "os2/doscalls.h"
#include "os2/hostcalls.h"
#include "os2/hostcalls.h"

// What the entry pass made of one listed entry, for the tree pass
// (treepass.h): kept only when the manifest holds tree items.
struct treeentry {
  char *path;             // its header's path as restored, malloc'd; NULL:
                          // the entry did not come to an outcome
  int outcome;            // OUTCOME_* (entry.h)
  int identified;         // identity is the file restored now, or the
                          // directory made or found
  FILEIDENTITY identity;
  int statusset;          // a file named with its item's status already
  int hasitem;            // item: the item that names it, found by the
  size_t item;            // listing
};

// What a run knows of its manifest.
struct runseal {
  manifest *m;            // NULL: nothing is checked
  int result;             // manifestopen's (MANIFEST_ABSENT with --no-manifest)
  unsigned char *seen;    // a bit for each listed entry found in the listing
  unsigned long unlisted; // hidden files passed over: the manifest does not
                          // list them
  unsigned long missing;  // listed entries not in the directory
  size_t items;           // tree items in the manifest (0: none, the
                          // entries are restored as their headers say)
  treeentry *entries;     // with items: one for each listed entry
  unsigned long unnamed;  // listed entries no item names, passed over
  unsigned long treefailed;  // items refused or not brought back whole
  int standinsbefore;     // the stand-ins' directory was there before the run
};

// Opens crypteddir's manifest with the key text the binding keeps, unless
// ignore: 0, or 1 when memory is short for what checking it needs (the run
// is then not begun). A manifest that is there but does not open leaves
// s->m NULL and s->result saying why.
int openseal(runseal *s, const cipherbinding *binding, const char *crypteddir, int ignore);
void closeseal(runseal *s);

// The listing's look at a hidden file: 0 when it is to be restored (with
// *position its place in the manifest, or SIZE_MAX without one), 1 when the
// manifest does not list it: said on standard error and passed over. From
// one thread at a time (the listing's).
int sealfound(runseal *s, const char *name, size_t *position);

// After the listing, each listed entry that was not found, on standard
// error.
void tellmissing(runseal *s);

// The line for a manifest that is there and does not open, on standard
// error; 1 when there was one to say.
int tellunopened(const runseal *s, const char *crypteddir);

// An entry's check.
enum {
  SEAL_UNCHECKED = -1,  // no manifest, or its bytes were not all read
  SEAL_CHECKING = -2,   // begun, bytes being fed
  SEAL_NOHEADER = -3,   // listed, but its header does not decipher
  // else a PIECE_* verdict: PIECE_MATCHES, or why it failed
};

struct entryseal {
  int state;               // SEAL_* or PIECE_*
  piececheck check;        // while SEAL_CHECKING
  uint64_t fed;            // bytes of the entry fed from its start
  unsigned char *tail;     // the last tailsize bytes fed (sealoverlaps)
  size_t tailsize;
  size_t kept;             // of them, bytes held
  size_t position;         // in the manifest; SIZE_MAX when there is none
  const POSIXSTATUS *exact;  // what the file is named with in place of its
                             // header's stamps (entryrecord's), or NULL
};

// An unchecked seal (SEAL_UNCHECKED, no position).
void sealnone(entryseal *seal);
// Begins the check of the entry at position (SIZE_MAX: stays unchecked).
void sealbegin(entryseal *seal, const runseal *s, size_t position);
// For a walk whose reads overlap by up to size bytes (the block two
// batches share when the block size does not divide the chunk size): the
// last size bytes fed are kept to compare the next read with. A check
// without memory for them fails (PIECE_NOMEMORY).
void sealoverlaps(entryseal *seal, size_t size);
// The bytes of the entry file at offset, as read (before any of them is
// deciphered). Bytes read again (offset below what was fed) must be the
// bytes fed before; a gap fails the check.
void sealfeed(entryseal *seal, uint64_t offset, const void *bytes, size_t size);
// For a copy that checked the entry's pieces apart from the feed (on the
// threads that deciphered them): the check set where a feed of every byte
// before offset would have left it, each piece ending there or before it
// having matched; bytes are those since the start of the piece that holds
// offset (piececheckresume). A check that fails here ends as sealfeed's
// would.
void sealresume(entryseal *seal, uint64_t offset, const void *bytes, size_t size);
// Ends the check with the failure (a PIECE_* other than PIECE_MATCHES)
// such a copy found first.
void sealfail(entryseal *seal, int state);
// Reads what the walk did not read of the entry (from what was fed on, to
// one byte past the recorded size at most) and ends the check: the
// verdict is then known.
void sealfinish(entryseal *seal, HFILE entry);
// Ends the check from what was fed, when the walk read to the entry's end.
void sealend(entryseal *seal);
// Leaves the check unchecked (its bytes were not all read).
void sealdrop(entryseal *seal);
// Leaves the check unchecked, whatever it found (an entry left out).
void sealforget(entryseal *seal);
// The header of a listed entry did not decipher.
void sealnoheader(entryseal *seal);

// True when the entry was checked and failed: nothing is made of it.
int sealfailed(const entryseal *seal);
// True when the check was begun (the entry is listed).
int sealchecking(const entryseal *seal);

// The line for an entry that failed its check, on standard error, naming
// its recorded path (when its header deciphered) and its stored name.
void tellseal(const entryseal *seal, const runseal *s, const char *relativepath);

#endif  // RESTORE_SEAL_H
