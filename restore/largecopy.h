// The large-file copy: decryptcopy of one file pipelined over three
// threads, for a file of many batches.
#ifndef RESTORE_LARGECOPY_H
#define RESTORE_LARGECOPY_H

#include "format/binding.h"
#include "restore/seal.h"

// decryptcopy spread over three threads or more: one reads batches ahead,
// the caller's (and helpers) decipher them, one writes them behind in chunk
// order. The same
// file and result; after a failed write up to three batches more may have
// been deciphered than a serial copy deciphers. A file of one batch (or a
// binding without a block size) is copied by decryptcopy itself.
int decryptcopylarge(const cipherbinding *binding, HFILE entry, const char *outputpath,
                     FILESTATUS3 *status);
// The same with the entry's check (decryptcopysealed's, the same verdict):
// each batch's pieces checked before it is deciphered, on the deciphering
// threads and on threads beside them that only check.
int decryptcopylargesealed(const cipherbinding *binding, HFILE entry, const char *outputpath,
                           FILESTATUS3 *status, entryseal *seal);

#endif  // RESTORE_LARGECOPY_H
