// The one deciphering thread of a mount. The plug-in is called from one
// thread only, never two at once: the file system's worker threads hand
// their read ranges to the thread that mounted the plug-in and keyed it,
// which reads and deciphers them one after another through the piece cache
// and hands the bytes back.
#ifndef TOOLS_VAULTMOUNT_DECIPHERER_H
#define TOOLS_VAULTMOUNT_DECIPHERER_H

#include <stddef.h>
#include <stdint.h>

#include "tools/vaultmount/reader.h"

struct readrequest {
  const openentry *file;
  uint64_t offset;
  size_t size;
  unsigned char *out;   // size bytes, the asker's
  size_t got;           // answers: bytes placed and readentry's result
  int error;
  int done;
  readrequest *next;
};

struct decipherqueue;

// 0, or 1 when memory ran short.
int createqueue(decipherqueue **queue, const cipherbinding *binding);
void freequeue(decipherqueue *queue);

// From any thread: hands the request over and waits for its answer.
void submitread(decipherqueue *queue, readrequest *request);

// On the thread that keyed the plug-in: answers requests until stopqueue,
// then returns (requests handed over before the stop are answered first).
void servequeue(decipherqueue *queue);
void stopqueue(decipherqueue *queue);

#endif  // TOOLS_VAULTMOUNT_DECIPHERER_H
