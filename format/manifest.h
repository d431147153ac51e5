// The vault manifest's file format: vault.manifest in the crypted data
// directory, beside the entries (not hidden, so that a program that knows
// only the entry format never takes it for one).
//
// Clear header, MANIFESTHEADERSIZE bytes, all numbers big-endian:
//   0   8  magic "VAULTMF1"
//   8   2  format version (MANIFESTVERSION)
//  10   2  header size (MANIFESTHEADERSIZE)
//  12  16  vault id: random bytes drawn for this pack
//  28   4  segment size: plain bytes of a whole body segment (65536)
//  32   4  piece size: stored bytes of a whole entry piece (65536)
// The header is the associated data of every body segment: a changed byte
// in it fails the first segment.
//
// Body: the record stream, enciphered with AES-256-GCM in segments of
// MANIFESTSEGMENT plain bytes (the last one 1 to MANIFESTSEGMENT bytes),
// each followed by its 16-byte tag. Segment i's nonce is i as 8 bytes, three
// zero bytes and a last-segment flag byte (1 for the last segment, else 0):
// segments moved, dropped or cut at a boundary fail, and so does any byte
// behind the last one. The body's length is not in the header: the header
// is sealed into the first segment, before the length is known.
//
// Records: kind (1 byte), payload length (4 bytes), payload.
//   MANIFEST_ENTRY: name length (1), stored name, stored size (8: the
//     bytes of the entry file, header included), path length (2), the
//     path recorded in the entry's header ('\\'-separated), piece count
//     (4), then the piece tags, PIECETAGSIZE bytes each.
//   MANIFEST_END, the last record: entries (8), records before it (8),
//     stored bytes of all entries (8).
// A kind with MANIFEST_SKIPPABLE set may be passed over by a reader that
// does not know it (it is counted as a record); any other unknown kind
// makes the manifest one of a newer version, refused as such.
//
// Keys: HKDF-SHA-256 with the key text as the cipher plug-in receives it
// from setkey (see cipherbinding.keytext) as input, the vault id as salt,
// and the labels below as info.
//
// Piece tags: the entry file's bytes in pieces of MANIFESTPIECE (an entry of
// size 0 has one empty piece); a piece's tag is the first PIECETAGSIZE bytes
// of HMAC-SHA-256 under the piece key over: the stored name's length (1),
// the stored name, the piece index (8), the piece's bytes, and a last-piece
// flag (1). The flag comes last so that a writer feeding bytes as it writes
// them learns it only when the entry ends.
#ifndef FORMAT_MANIFEST_H
#define FORMAT_MANIFEST_H

#include <stddef.h>
#include <stdint.h>

#include "format/sealing.h"

#define MANIFESTNAME "vault.manifest"
#define MANIFESTMAGIC "VAULTMF1"
#define MANIFESTVERSION 1
#define MANIFESTHEADERSIZE 36
#define MANIFESTIDSIZE 16
#define MANIFESTSEGMENT 65536u
#define MANIFESTPIECE 65536u
#define PIECETAGSIZE 16

#define MANIFEST_ENTRY 0x01
#define MANIFEST_END 0x02
#define MANIFEST_SKIPPABLE 0x80

#define MANIFESTRECORDHEAD 5  // kind and payload length

// What a reader takes before it refuses a manifest as absurd.
#define MANIFESTMAXNAME 255          // a stored name is one file name
#define MANIFESTMAXPATH 4096         // a recorded path
#define MANIFESTMAXSTORED (1ull << 33)  // an entry file (below 4 GiB of data)
#define MANIFESTMAXRECORD (8u << 20)    // one record's payload
#define MANIFESTMAXENTRIES (1ull << 26)

#define MANIFESTLABELBODY "vault manifest 1 body"
#define MANIFESTLABELPIECE "vault manifest 1 piece"

// The two keys of one vault.
struct manifestkeys {
  unsigned char body[SEALKEYSIZE];
  unsigned char piece[SEALKEYSIZE];
};

// Derives both keys from the key text and the vault id. 0, or 1.
int derivemanifestkeys(const unsigned char *keytext, size_t keysize,
                       const unsigned char id[MANIFESTIDSIZE], manifestkeys *keys);

// The header of a vault with this id, into out (MANIFESTHEADERSIZE bytes).
void encodemanifestheader(const unsigned char id[MANIFESTIDSIZE], unsigned char *out);

// The nonce of body segment index.
void segmentnonce(uint64_t index, int last, unsigned char nonce[AEADNONCESIZE]);

// The pieces of an entry file of size bytes: at least one.
uint64_t piecesof(uint64_t size);

// The tag of one piece, the bytes given whole (vaultmount's ranged reads,
// the tests): 0, or 1 when libcrypto failed.
int piecetag(macstate *mac, const unsigned char *name, size_t namesize, uint64_t index,
             int last, const unsigned char *bytes, size_t size,
             unsigned char tag[PIECETAGSIZE]);
// The same, in steps: the bound prefix, the bytes in any runs, the flag.
int piecetagbegin(macstate *mac, const unsigned char *name, size_t namesize, uint64_t index);
int piecetagend(macstate *mac, int last, unsigned char tag[PIECETAGSIZE]);

// Big-endian numbers. Here, for the reader's loops over every field of
// every record to have them inline.
inline void putbig(unsigned char *p, uint64_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) {
    p[i] = static_cast<unsigned char>(value & 0xff);
    value >>= 8;
  }
}

inline uint64_t getbig(const unsigned char *p, int bytes) {
  uint64_t value = 0;
  for (int i = 0; i < bytes; ++i) value = (value << 8) | p[i];
  return value;
}

#endif  // FORMAT_MANIFEST_H
