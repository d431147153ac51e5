// Preloaded into vaultgen by a test: malloc fails for a request of exactly
// 777 bytes and otherwise hands on to the C library's own allocator.
#include <stddef.h>

extern "C" void *__libc_malloc(size_t size);

extern "C" void *malloc(size_t size) {
  if (size == 777) return nullptr;
  return __libc_malloc(size);
}
