#include "format/binding.h"

#include <stdlib.h>

#include "format/header.h"
#include "format/span.h"

cipherfunctions cipherfn;

cipherbinding *createbinding(void) {
  return static_cast<cipherbinding *>(calloc(1, sizeof(cipherbinding)));
}

void freebinding(cipherbinding *ctx) {
  if (ctx == NULL) return;
  if (ctx->cipherctx != NULL) {
    // The cipher context holds the expanded key: never hand it back to the
    // allocator readable.
    if (ctx->ctxsize > 0) {
      wipememory(ctx->cipherctx, static_cast<size_t>(ctx->ctxsize));
    }
    free(ctx->cipherctx);
  }
  wipememory(ctx, sizeof *ctx);
  free(ctx);
}

void setgeometry(cipherbinding *ctx) {
  uint64_t blocksize = static_cast<uint64_t>(ctx->blocksize);
  uint64_t nameblock = wholeblocks(NAMEFIELDSIZE, blocksize);
  uint64_t infoblock = wholeblocks(STATUSSIZE, blocksize);
  ctx->nameblocksize = static_cast<int16_t>(nameblock);
  ctx->infoblocksize = static_cast<int16_t>(infoblock);
  ctx->headersize = static_cast<int16_t>(nameblock + infoblock);
}

void wipememory(void *p, size_t n) {
  if (p == NULL) return;
  // Stores through a volatile pointer are observable behaviour, so the
  // compiler may not drop them as dead even though the memory is freed next.
  volatile unsigned char *b = static_cast<volatile unsigned char *>(p);
  for (size_t i = 0; i < n; ++i) b[i] = 0;
}

void releasebinding(cipherbinding *ctx) {
  if (ctx == NULL) return;
  if (ctx->hmodule != 0) DosFreeModule(ctx->hmodule);
  ctx->hmodule = 0;
  freebinding(ctx);
}
