#include "format/binding.h"

#include <stdlib.h>

#include "format/header.h"
#include "format/span.h"

cipherfunctions cipherfn;

cipherbinding *createbinding(void) {
  return static_cast<cipherbinding *>(calloc(1, sizeof(cipherbinding)));
}

void freebinding(cipherbinding *binding) {
  if (binding == NULL) return;
  if (binding->cipherctx != NULL) {
    // The cipher context holds the expanded key: never hand it back to the
    // allocator readable.
    if (binding->ctxsize > 0) {
      wipememory(binding->cipherctx, static_cast<size_t>(binding->ctxsize));
    }
    free(binding->cipherctx);
  }
  if (binding->keytext != NULL) {
    wipememory(binding->keytext, binding->keytextsize);
    free(binding->keytext);
  }
  wipememory(binding, sizeof *binding);
  free(binding);
}

void setgeometry(cipherbinding *binding) {
  uint64_t blocksize = static_cast<uint64_t>(binding->blocksize);
  uint64_t nameblock = wholeblocks(NAMEFIELDSIZE, blocksize);
  uint64_t infoblock = wholeblocks(STATUSSIZE, blocksize);
  binding->nameblocksize = static_cast<int16_t>(nameblock);
  binding->infoblocksize = static_cast<int16_t>(infoblock);
  binding->headersize = static_cast<int16_t>(nameblock + infoblock);
}

void wipememory(void *p, size_t n) {
  if (p == NULL) return;
  // Stores through a volatile pointer are observable behaviour, so the
  // compiler may not drop them as dead even though the memory is freed next.
  volatile unsigned char *b = static_cast<volatile unsigned char *>(p);
  for (size_t i = 0; i < n; ++i) b[i] = 0;
}

void releasebinding(cipherbinding *binding) {
  if (binding == NULL) return;
  if (binding->hmodule != 0) DosFreeModule(binding->hmodule);
  binding->hmodule = 0;
  freebinding(binding);
}
