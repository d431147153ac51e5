/*
 * Manages the memory of a cipher binding and a pool of spare contexts that lets several threads
 * decipher at once. Once a key is in place, keyspares fills the pool; a thread then takes a
 * context, reaches it through a view of the binding, and gives it back. The pool owns its contexts
 * through one array and tracks the free ones in another, both changed under its lock. Teardown
 * wipes contexts and key text before freeing them.
 */
#include "format/binding.h"

#include <stdlib.h>
#include <string.h>

#include <mutex>
#include <new>

#include "format/header.h"
#include "format/span.h"

cipherfunctions cipherfn;

struct contextpool {
  std::mutex lock;
  unsigned char **all;   // every spare keyed, count of them
  unsigned char **idle;  // those not taken, idlecount of them (under lock)
  int count;
  int idlecount;
};

// Wipes and frees the spares; none may be taken.
static void freespares(contextpool *pool, int16_t ctxsize) {
  if (pool == NULL) return;
  for (int i = 0; i < pool->count; i++) {
    if (ctxsize > 0) wipememory(pool->all[i], static_cast<size_t>(ctxsize));
    free(pool->all[i]);
  }
  free(pool->all);
  free(pool->idle);
  delete pool;
}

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
  // Must come before the record is wiped, since the pool pointer and context size are read from
  // it.
  freespares(binding->spares, binding->ctxsize);
  wipememory(binding, sizeof *binding);
  free(binding);
}

void setgeometry(cipherbinding *binding) {
  uint64_t blocksize = static_cast<uint64_t>(binding->blocksize);
  // With 16-byte blocks, the 260-byte name takes 272 bytes and the 24-byte status 32, a header of
  // 304.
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

// A zero-filled context keyed with the binding's key text, or NULL.
static unsigned char *keyedspare(const cipherbinding *binding) {
  // A context size of 0 still gets one byte, so NULL from here means failure.
  size_t ctxbytes = binding->ctxsize > 0 ? static_cast<size_t>(binding->ctxsize) : 1;
  unsigned char *context = static_cast<unsigned char *>(calloc(ctxbytes, 1));
  // setkey may change its buffer: each call gets a copy of its own.
  char *text = static_cast<char *>(malloc(binding->keytextsize + 1));
  // Stays nonzero if either allocation failed, so the cleanup below handles that like a refused
  // key.
  int32_t rc = 1;
  if (context != NULL && text != NULL) {
    memcpy(text, binding->keytext, binding->keytextsize);
    text[binding->keytextsize] = '\0';
    rc = cipherfn.setkey(text, context);
  }
  if (text != NULL) {
    wipememory(text, binding->keytextsize + 1);
    free(text);
  }
  if (rc != 0 && context != NULL) {
    wipememory(context, ctxbytes);
    free(context);
    context = NULL;
  }
  return context;
}

int keyspares(cipherbinding *binding, int count) {
  if (binding == NULL) return 0;
  contextpool *pool = binding->spares;
  if (binding->contract < 2 || binding->keytext == NULL || cipherfn.setkey == NULL ||
      binding->cipherctx == NULL || count <= 0) {
    return pool != NULL ? pool->count : 0;
  }
  if (pool == NULL) {
    // new runs the mutex's constructor, and the empty parentheses zero the counts and array
    // pointers that realloc starts from.
    pool = new (std::nothrow) contextpool();
    if (pool == NULL) return 0;
    binding->spares = pool;
  }
  std::lock_guard<std::mutex> hold(pool->lock);
  // count is a total: with 3 spares held, asking for 5 keys 2 more, and asking for 2 changes
  // nothing.
  if (pool->count >= count) return pool->count;
  unsigned char **all =
      static_cast<unsigned char **>(realloc(pool->all, sizeof *all * static_cast<size_t>(count)));
  if (all == NULL) return pool->count;
  // Stored at once because realloc may have moved the array; if growing idle then fails, the
  // existing spares remain usable.
  pool->all = all;
  unsigned char **idle =
      static_cast<unsigned char **>(realloc(pool->idle, sizeof *idle * static_cast<size_t>(count)));
  if (idle == NULL) return pool->count;
  pool->idle = idle;
  while (pool->count < count) {
    unsigned char *context = keyedspare(binding);
    if (context == NULL) break;
    pool->all[pool->count++] = context;
    pool->idle[pool->idlecount++] = context;
  }
  return pool->count;
}

unsigned char *takespare(const cipherbinding *binding) {
  contextpool *pool = binding != NULL ? binding->spares : NULL;
  if (pool == NULL) return NULL;
  std::lock_guard<std::mutex> hold(pool->lock);
  if (pool->idlecount == 0) return NULL;
  return pool->idle[--pool->idlecount];
}

// The context must come from takespare on this binding and go back once: idle has room for each
// spare once, and a duplicate could reach two threads. NULL is accepted, so a failed take needs no
// special case.
void givespare(const cipherbinding *binding, unsigned char *context) {
  if (context == NULL) return;
  contextpool *pool = binding->spares;
  std::lock_guard<std::mutex> hold(pool->lock);
  pool->idle[pool->idlecount++] = context;
}

// The copy is shallow: key text, module and pool stay shared, so binding must outlive the view.
void contextview(const cipherbinding *binding, unsigned char *context,
                 cipherbinding *view) {
  *view = *binding;
  view->cipherctx = context;
}
