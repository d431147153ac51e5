// The crypted entry format and its header reader.
//
// A crypted entry is one hidden file:
//   offset 0   nameblocksize bytes   name block, one decrypt run
//   offset N   infoblocksize bytes   info block, one decrypt run
//   offset H   data area             whole blocks (file entries only)
// The plain name block begins with the name field: 260 bytes holding the
// relative path ('\\'-separated) ended by a zero byte. The plain info block
// begins with a 24-byte little-endian FILESTATUS3.
#ifndef FORMAT_HEADER_H
#define FORMAT_HEADER_H

#include "format/binding.h"

#define NAMEFIELDSIZE 260      // bytes of the name field, terminator included
#define NAMEBUFSIZE 261        // a caller's buffer for the relative path
#define STATUSSIZE 24          // bytes of FILESTATUS3 in the info block

static_assert(sizeof(FILESTATUS3) == STATUSSIZE, "FILESTATUS3 is 24 bytes");

// The attribute mask of a listing of crypted entries: every file, no
// directory (the hidden ones among them are the entries).
#define ENTRYMASK (FILE_READONLY | FILE_HIDDEN | FILE_SYSTEM | FILE_ARCHIVED)

// The attribute bits a recorded FILESTATUS3 may hold in its low 16 bits.
#define RECORDEDATTRIBUTES \
  (FILE_READONLY | FILE_HIDDEN | FILE_SYSTEM | FILE_DIRECTORY | FILE_ARCHIVED)

// Reads and deciphers the header of the open entry. On success writes the
// relative path into name (NAMEBUFSIZE bytes, zero-filled behind the path)
// and the record into status, and returns 0. Returns 1 when the seek, a read,
// an allocation fails, or the deciphered header is not plausible (see
// plausibleheader); any other nonzero value is decrypt's own failure.
// Outputs are untouched on failure.
int readheader(HFILE entry, char *name, FILESTATUS3 *status,
               const cipherbinding *binding);

// The deciphering half of readheader, on the header's bytes as read
// (headersize of them, deciphered in place): the same results.
int decipherheader(unsigned char *blocks, char *name, FILESTATUS3 *status,
                   const cipherbinding *binding);

// True when a deciphered name block and record can be an entry's: the name
// field holds its terminating zero and no control character before it
// (bytes 1 to 31 and 127, which no file name here holds, nor a C1 control
// as UTF-8: bytes C2 80 to C2 9F; raw bytes 0x80 to 0x9F are allowed, as
// old code-page names hold them), and the low 16
// bits of attrFile hold no bit beyond RECORDEDATTRIBUTES. Under a wrong key
// or on a file that is no entry, nearly every header fails this.
bool plausibleheader(const unsigned char *namefield, const FILESTATUS3 *status);

// Nonzero when a deciphered relative path could lead outside the decoded
// data directory: it begins with a separator or a drive letter and a colon,
// or has a ".." component ('\\' and '/' both separate); or names that
// directory itself: it is empty, or only separators and "." components.
int isunsafepath(const char *relativepath);

// Copies a record; attrFile keeps only its low 16 bits.
void copystatus(const FILESTATUS3 *source, FILESTATUS3 *destination);

#endif  // FORMAT_HEADER_H
