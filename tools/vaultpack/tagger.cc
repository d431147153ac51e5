// The tagging thread of a large entry: a ring of TAGGERBUFFERS buffers, the
// writing thread filling one while the tagging thread feeds the manifest
// from those handed over before it, oldest first.
#include "tools/vaultpack/tagger.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <condition_variable>
#include <mutex>
#include <new>
#include <thread>

struct tagger {
  manifestwriter *manifest = NULL;
  unsigned char *space = NULL;         // the buffers, one after another
  size_t length[TAGGERBUFFERS] = {};   // the bytes of each buffer handed over
  std::mutex lock;
  std::condition_variable filled;      // to the tagging thread: a buffer, or the end
  std::condition_variable emptied;     // to the writing thread: a buffer tagged
  uint64_t handed = 0;   // buffers handed over; the next is filled at handed % TAGGERBUFFERS
  uint64_t tagged = 0;   // of those, the buffers fed to the manifest
  int ending = 0;        // no buffer comes any more
  int dropping = 0;      // the entry is dropped: what is left is let go
  size_t used = 0;       // the writing thread's: bytes in the buffer being filled
  std::thread thread;
};

static unsigned char *bufferat(tagger *tags, uint64_t index) {
  return tags->space + (size_t)(index % TAGGERBUFFERS) * TAGGERBUFFERSIZE;
}

// The tagging thread: feeds each buffer handed over, in order, until the
// end, or until the entry is dropped. The manifest keeps any failure of
// its own, to be reported when it is finished.
static void tagbuffers(tagger *tags) {
  std::unique_lock<std::mutex> hold(tags->lock);
  for (;;) {
    tags->filled.wait(hold, [tags] { return tags->tagged < tags->handed || tags->ending; });
    if (tags->dropping || tags->tagged == tags->handed) break;
    uint64_t index = tags->tagged;
    size_t length = tags->length[index % TAGGERBUFFERS];
    hold.unlock();
    manifestentryfeed(tags->manifest, bufferat(tags, index), length);
    hold.lock();
    tags->tagged++;
    tags->emptied.notify_one();
  }
}

tagger *taggerstart(manifestwriter *manifest) {
  tagger *tags = new (std::nothrow) tagger;
  if (tags == NULL) return NULL;
  tags->manifest = manifest;
  tags->space = static_cast<unsigned char *>(malloc((size_t)TAGGERBUFFERS * TAGGERBUFFERSIZE));
  int started = tags->space != NULL;
  if (started) {
    try {
      tags->thread = std::thread(tagbuffers, tags);
    } catch (...) {
      started = 0;
    }
  }
  if (!started) {
    free(tags->space);
    delete tags;
    return NULL;
  }
  return tags;
}

// Hands the buffer being filled to the tagging thread; with more to come,
// waits until the next one is free.
static void handover(tagger *tags, int more) {
  std::unique_lock<std::mutex> hold(tags->lock);
  tags->length[tags->handed % TAGGERBUFFERS] = tags->used;
  tags->handed++;
  tags->used = 0;
  tags->filled.notify_one();
  if (more)
    tags->emptied.wait(hold, [tags] { return tags->handed - tags->tagged < TAGGERBUFFERS; });
}

void taggerfeed(tagger *tags, const void *bytes, size_t size) {
  const unsigned char *p = static_cast<const unsigned char *>(bytes);
  while (size != 0) {
    size_t room = TAGGERBUFFERSIZE - tags->used;
    size_t take = size < room ? size : room;
    memcpy(bufferat(tags, tags->handed) + tags->used, p, take);
    tags->used += take;
    p += take;
    size -= take;
    if (tags->used == TAGGERBUFFERSIZE) handover(tags, 1);
  }
}

void taggerstop(tagger *tags, int keep) {
  if (tags == NULL) return;
  if (keep && tags->used != 0) handover(tags, 0);
  {
    std::lock_guard<std::mutex> hold(tags->lock);
    tags->ending = 1;
    tags->dropping = !keep;
  }
  tags->filled.notify_one();
  tags->thread.join();
  free(tags->space);
  delete tags;
}
