// The tree a vault manifest's items record, in the listing: the entries
// the items name (a file's parts, a directory's entry, the stand-ins'
// directory and index) are not listed from their headers; each item but
// the stand-ins' directory is listed instead, at its real path, with its
// kind, mode, exact time, owner and parts read from the manifest.
#ifndef TOOLS_VAULTLS_TREELISTING_H
#define TOOLS_VAULTLS_TREELISTING_H

#include <stddef.h>
#include <stdint.h>

#include "format/treeitem.h"
#include "tools/vaultls/listing.h"

struct manifest;

// Prepares listing (zero-filled) to list m's items: 0, or 1 when memory ran
// short. The manifest must stay open while the listing is used.
int begintree(vaultlisting *listing, const manifest *m);

// 1 when an item names the entry stored as foundname (its part or entry is
// then counted to the item and the entry is not listed), else 0.
int takeitementry(vaultlisting *listing, const char *foundname, const listedentry *entry);

// Adds a record for every item but the stand-ins' directory: its real
// path, truncated when one of its parts is missing, truncated or did not
// decipher, unsafe when the item is unsound. 0, or 1 when memory ran short.
int additems(vaultlisting *listing);

// The item a record lists, decoded into *item: 1, or 0 for a record listed
// from an entry's header.
int recorditem(const vaultlisting *listing, const listedrecord *e, treeitem *item);

// The size a record lists: the whole file's for an item in parts.
uint64_t recordsize(const vaultlisting *listing, const listedrecord *e);

// The record's kind letter: d directory, f file, l symbolic link, h hard
// link.
char recordkind(const vaultlisting *listing, const listedrecord *e);

// The listing's counts of kinds, bytes, truncated and unsafe records set
// to 0, and one record added to them.
void zerocounts(vaultlisting *listing);
void countrecord(vaultlisting *listing, const listedrecord *e);

#endif  // TOOLS_VAULTLS_TREELISTING_H
