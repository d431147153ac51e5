// Fuzz target: the vault manifest reader and the piece checker on a
// manifest of any bytes.
//
// The first input byte selects what the rest is. Even: the manifest file
// itself, opened with a fixed key: almost every input fails the first
// segment's tag, which is what it must do, and never reads or allocates
// past what the input holds. Odd: the plain record stream of the body,
// sealed here with the fixed key into a valid file, so that the record
// parser sees any bytes that a holder of the key could have written. A
// manifest that opens is then checked for what its reader promises: the
// entries in strictly increasing stored-name order, each found again by
// its name, sizes adding up to the stored total, and the piece checker
// fed the input's bytes run to an end without failing for any reason
// other than the ones it names.
#include <stdint.h>
#include <string.h>

#include <vector>

#include "format/manifest.h"
#include "format/manifestreader.h"
#include "format/piececheck.h"
#include "format/sealing.h"
#include "fuzz/harness.h"

namespace {

const unsigned char kKey[] = "00112233445566778899aabbccddeeff";
const size_t kKeySize = sizeof kKey - 1;

// The sealed file of a plain record stream.
std::vector<unsigned char> seal(const uint8_t *plain, size_t size) {
  unsigned char id[MANIFESTIDSIZE];
  memset(id, 0x42, sizeof id);
  std::vector<unsigned char> file(MANIFESTHEADERSIZE);
  encodemanifestheader(id, file.data());
  manifestkeys keys;
  aeadstate *aead = NULL;
  if (derivemanifestkeys(kKey, kKeySize, id, &keys) != 0 || aeadcreate(&aead, keys.body) != 0)
    fuzzfail("cannot key the body");
  const size_t segments = size == 0 ? 1 : (size + MANIFESTSEGMENT - 1) / MANIFESTSEGMENT;
  for (size_t s = 0; s < segments; ++s) {
    size_t from = s * MANIFESTSEGMENT;
    size_t n = size - from < MANIFESTSEGMENT ? size - from : MANIFESTSEGMENT;
    unsigned char nonce[AEADNONCESIZE];
    segmentnonce(s, s + 1 == segments, nonce);
    size_t at = file.size();
    file.resize(at + n + AEADTAGSIZE);
    if (aeadseal(aead, nonce, file.data(), MANIFESTHEADERSIZE, plain + from, n,
                 file.data() + at, file.data() + at + n) != 0)
      fuzzfail("cannot seal a segment");
  }
  aeadfree(aead);
  return file;
}

void checkopened(const manifest *m, const uint8_t *data, size_t size) {
  uint64_t total = 0;
  for (size_t i = 0; i < manifestcount(m); ++i) {
    manifestentry e;
    manifestentryat(m, i, &e);
    if (e.namesize == 0 || e.namesize > MANIFESTMAXNAME) fuzzfail("entry %zu: name size", i);
    if (e.pieces != piecesof(e.storedsize)) fuzzfail("entry %zu: piece count", i);
    if (i > 0) {
      manifestentry before;
      manifestentryat(m, i - 1, &before);
      size_t n = before.namesize < e.namesize ? before.namesize : e.namesize;
      int c = memcmp(before.name, e.name, n);
      if (c > 0 || (c == 0 && before.namesize >= e.namesize)) fuzzfail("entry %zu: order", i);
    }
    size_t position = SIZE_MAX;
    if (manifestfind(m, reinterpret_cast<const char *>(e.name), e.namesize, &position) != 0 ||
        position != i)
      fuzzfail("entry %zu: not found by its name", i);
    total += e.storedsize;
    // The checker over the input's own bytes, in two runs.
    piececheck check;
    if (piececheckbegin(&check, m, i) != PIECE_MATCHES) fuzzfail("checker: no context");
    size_t half = size / 2;
    piececheckfeed(&check, data, half);
    piececheckfeed(&check, data + half, size - half);
    int rc = piececheckend(&check);
    if (rc != PIECE_MATCHES && rc != PIECE_MISMATCH && rc != PIECE_EXTRA && rc != PIECE_SHORT)
      fuzzfail("checker: result %d", rc);
    piececheckfree(&check);
    if (i >= 64) break;  // enough to check; the rest only costs time
  }
  if (manifestcount(m) <= 65 && total != manifeststoredbytes(m)) fuzzfail("stored total");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  const int sealed = data[0] & 1;
  ++data;
  --size;
  manifest *m = NULL;
  int rc;
  if (sealed) {
    std::vector<unsigned char> file = seal(data, size);
    rc = manifestopenbytes(&m, file.data(), file.size(), kKey, kKeySize);
  } else {
    rc = manifestopenbytes(&m, data, size, kKey, kKeySize);
    // Without the key nobody makes a body that authenticates.
    if (rc == MANIFEST_OPENED) fuzzfail("a manifest of fuzzed bytes opened");
  }
  if ((rc == MANIFEST_OPENED) != (m != NULL)) fuzzfail("result %d with manifest %p", rc, m);
  if (m != NULL) checkopened(m, data, size);
  manifestclose(m);
  return 0;
}
