// What the manifest's writer and reader share: keys, header, nonces, tags.
#include "format/manifest.h"

#include <string.h>

// Derives a vault's two keys, lays out its clear header and builds the nonces and piece tags that
// bind each part to its place. The id in the header is also the salt here, so the same key text
// gives other keys under another id. Piece tags run in steps on a caller's keyed mac state: begin,
// the piece's bytes, end.
int derivemanifestkeys(const unsigned char *keytext, size_t keysize,
                       const unsigned char id[MANIFESTIDSIZE], manifestkeys *keys) {
  static const char body[] = MANIFESTLABELBODY;
  static const char piece[] = MANIFESTLABELPIECE;
  // The labels go in without their terminating zero; on a failure of the second call the body key
  // is already written.
  if (hkdfsha256(keytext, keysize, id, MANIFESTIDSIZE,
                 reinterpret_cast<const unsigned char *>(body), sizeof body - 1, keys->body,
                 SEALKEYSIZE) != 0 ||
      hkdfsha256(keytext, keysize, id, MANIFESTIDSIZE,
                 reinterpret_cast<const unsigned char *>(piece), sizeof piece - 1,
                 keys->piece, SEALKEYSIZE) != 0)
    return 1;
  return 0;
}

void encodemanifestheader(const unsigned char id[MANIFESTIDSIZE], unsigned char *out) {
  memcpy(out, MANIFESTMAGIC, 8);
  putbig(out + 8, MANIFESTVERSION, 2);
  putbig(out + 10, MANIFESTHEADERSIZE, 2);
  memcpy(out + 12, id, MANIFESTIDSIZE);
  putbig(out + 28, MANIFESTSEGMENT, 4);
  putbig(out + 32, MANIFESTPIECE, 4);
}

// The third segment has index 2: seven zero bytes, 2, three zeros, then the flag.
void segmentnonce(uint64_t index, int last, unsigned char nonce[AEADNONCESIZE]) {
  putbig(nonce, index, 8);
  nonce[8] = nonce[9] = nonce[10] = 0;
  nonce[11] = last ? 1 : 0;
}

uint64_t piecesof(uint64_t size) {
  // Size 0 is split off because size - 1 would wrap; 65536 gives 1 piece, 65537 gives 2.
  return size == 0 ? 1 : (size - 1) / MANIFESTPIECE + 1;
}

int piecetagbegin(macstate *mac, const unsigned char *name, size_t namesize, uint64_t index) {
  // The length must fit its single byte: 256 would be cut to 0.
  if (namesize > MANIFESTMAXNAME) return 1;
  unsigned char length = static_cast<unsigned char>(namesize);
  unsigned char position[8];
  putbig(position, index, 8);
  if (macbegin(mac) != 0 || macupdate(mac, &length, 1) != 0 ||
      macupdate(mac, name, namesize) != 0 || macupdate(mac, position, sizeof position) != 0)
    return 1;
  return 0;
}

int piecetagend(macstate *mac, int last, unsigned char tag[PIECETAGSIZE]) {
  unsigned char flag = last ? 1 : 0;
  if (macupdate(mac, &flag, 1) != 0 || macfinal(mac, tag, PIECETAGSIZE) != 0) return 1;
  return 0;
}

int piecetag(macstate *mac, const unsigned char *name, size_t namesize, uint64_t index,
             int last, const unsigned char *bytes, size_t size,
             unsigned char tag[PIECETAGSIZE]) {
  if (piecetagbegin(mac, name, namesize, index) != 0 || macupdate(mac, bytes, size) != 0 ||
      piecetagend(mac, last, tag) != 0)
    return 1;
  return 0;
}
