// The large-file copy: the batches of one file pass from a reading thread
// to the caller's, which deciphers them in chunk order, and on to a writing
// thread, through LARGEBATCHES buffers taken in turn. Each batch is read,
// deciphered and written as decryptcopy does it (copy.h's pieces), so the
// file and the result are decryptcopy's. An entry checked against the
// vault's manifest has a fourth thread between the reader and the caller,
// which checks each batch's stored bytes before they are deciphered, and
// CHECKBATCHES more buffers for it.
#include "restore/largecopy.h"

#include <stdlib.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "format/span.h"
#include "os2/hostcalls.h"
#include "restore/copy.h"

// Batches in flight in a large-file copy: being read, deciphered, written;
// and with a check, being checked.
#define LARGEBATCHES 4
#define CHECKBATCHES 2
#define MOSTBATCHES (LARGEBATCHES + CHECKBATCHES)

namespace {

// The batches of a large-file copy, read by one thread, deciphered by the
// caller's and written by a third, each in order.
struct largecopy {
  copybuffers buffers[MOSTBATCHES];
  ULONG got[MOSTBATCHES];
  APIRET readrc[MOSTBATCHES];
  unsigned char *plain[MOSTBATCHES];
  ULONG whole[MOSTBATCHES];
  ULONG length[MOSTBATCHES];
  size_t batches = LARGEBATCHES;  // buffers in use
  int checking = 0;               // a checking thread stands between the
                                  // reader and the caller
  std::mutex lock;
  std::condition_variable moved;
  size_t read = 0;     // batches read
  int readended = 0;   // the reader stopped
  size_t checked = 0;  // batches checked (with a check)
  int checkended = 0;  // the checker stopped
  size_t filled = 0;   // batches handed to the writer
  size_t drained = 0;  // batches the writer is done with
  int ended = 0;       // no batch will follow
  int result = COPY_DONE;
};

uint64_t batchlength(uint64_t p, uint64_t total, uint64_t capacity) {
  return total - p < capacity ? total - p : capacity;
}

void readbatches(largecopy *o, HFILE entry, const cipherbinding *binding, uint64_t total,
                 uint64_t capacity) {
  size_t batch = 0;
  for (uint64_t p = 0; p < total; p += capacity, batch++) {
    size_t at = batch % o->batches;
    {
      // A buffer is free once the writer is done with it; a failed write or
      // a short batch ends the reading, as it ends a serial copy.
      std::unique_lock<std::mutex> hold(o->lock);
      o->moved.wait(hold, [&] {
        return o->drained + o->batches > batch || o->result != COPY_DONE || o->ended;
      });
      if (o->result != COPY_DONE || o->ended) break;
    }
    uint64_t length = batchlength(p, total, capacity);
    o->readrc[at] = readblocks(entry, p, length, binding, o->buffers[at].stored, &o->got[at]);
    blockspan all = spanof(p, length, (uint64_t)binding->blocksize);
    int last = o->readrc[at] != NO_ERROR || o->got[at] < all.span;
    {
      std::lock_guard<std::mutex> hold(o->lock);
      o->read = batch + 1;
      if (last) o->readended = 1;
    }
    o->moved.notify_all();
    if (last) return;
  }
  {
    std::lock_guard<std::mutex> hold(o->lock);
    o->readended = 1;
  }
  o->moved.notify_all();
}

// Checks each batch read, in order, before the caller deciphers it: the
// stored bytes are fed to seal as they were read. A batch that fails is
// the last checked; the file will not be committed.
void checkbatches(largecopy *o, const cipherbinding *binding, uint64_t capacity,
                  entryseal *seal) {
  for (size_t batch = 0;; batch++) {
    size_t at = batch % o->batches;
    {
      std::unique_lock<std::mutex> hold(o->lock);
      o->moved.wait(hold, [&] { return o->read > batch || o->readended || o->ended; });
      if (o->read <= batch || o->ended) break;
    }
    const uint64_t p = (uint64_t)batch * capacity;
    blockspan all = spanof(p, capacity, (uint64_t)binding->blocksize);
    sealfeed(seal, (uint64_t)binding->headersize + all.start, o->buffers[at].stored, o->got[at]);
    {
      std::lock_guard<std::mutex> hold(o->lock);
      if (!sealfailed(seal)) o->checked = batch + 1;
    }
    o->moved.notify_all();
    if (sealfailed(seal)) break;
  }
  {
    std::lock_guard<std::mutex> hold(o->lock);
    o->checkended = 1;
  }
  o->moved.notify_all();
}

void writebatches(largecopy *o, HFILE output) {
  for (size_t next = 0;; next++) {
    size_t at = next % o->batches;
    {
      std::unique_lock<std::mutex> hold(o->lock);
      o->moved.wait(hold, [&] { return o->filled > next || o->ended; });
      if (o->filled <= next) return;
    }
    int result = COPY_DONE;
    {
      std::lock_guard<std::mutex> hold(o->lock);
      result = o->result;
    }
    if (result == COPY_DONE) {
      result = writeoutput(output, o->plain[at], o->whole[at], o->length[at]);
    }
    {
      std::lock_guard<std::mutex> hold(o->lock);
      if (o->result == COPY_DONE) o->result = result;
      o->drained = next + 1;
    }
    o->moved.notify_all();
  }
}

}  // namespace

int decryptcopylarge(const cipherbinding *binding, HFILE entry, const char *outputpath,
                     FILESTATUS3 *status) {
  entryseal none;
  sealnone(&none);
  return decryptcopylargesealed(binding, entry, outputpath, status, &none);
}

int decryptcopylargesealed(const cipherbinding *binding, HFILE entry, const char *outputpath,
                           FILESTATUS3 *status, entryseal *seal) {
  const uint64_t total = status->cbFile;
  const uint64_t blocksize = binding->blocksize > 0 ? (uint64_t)binding->blocksize : 1;
  const uint64_t capacity = (uint64_t)BATCHCHUNKS * CHUNKSIZE;
  // A file of one batch gains nothing from more threads.
  if (total <= capacity || binding->blocksize <= 0) {
    return decryptcopysealed(binding, entry, outputpath, status, seal);
  }
  largecopy o;
  o.checking = sealchecking(seal);
  o.batches = o.checking ? MOSTBATCHES : LARGEBATCHES;
  size_t allocated = 0;
  for (; allocated < o.batches; allocated++) {
    if (allocbuffers(&o.buffers[allocated], blocksize, capacity,
                     CHUNKSIZE % blocksize == 0) != 0) {
      break;
    }
  }
  if (allocated < o.batches) {
    for (size_t i = 0; i < allocated; i++) free(o.buffers[i].stored);
    return COPY_READFAILED;
  }
  HFILE output = 0;
  int result = createoutput(outputpath, status, &output);
  if (result != COPY_DONE) {
    for (size_t i = 0; i < o.batches; i++) free(o.buffers[i].stored);
    return result;
  }
  // Two batches share a block where the block size does not divide the
  // chunk size.
  if (CHUNKSIZE % blocksize != 0) sealoverlaps(seal, (size_t)blocksize);
  std::thread reading;
  std::thread checking;
  std::thread writing;
  int started = 1;
  // The reader starts last: when a thread will not start, nothing was read
  // (nor fed to the check) that the copy on this thread would read again.
  try {
    writing = std::thread(writebatches, &o, output);
    if (o.checking) checking = std::thread(checkbatches, &o, binding, capacity, seal);
    reading = std::thread(readbatches, &o, entry, binding, total, capacity);
  } catch (...) {
    started = 0;
  }
  if (!started) {
    // A thread the host would not start: the writer, if it started, ends
    // without a batch; the output is dropped and the file copied on this
    // thread alone, the same file with the same result.
    {
      std::lock_guard<std::mutex> hold(o.lock);
      o.ended = 1;
    }
    o.moved.notify_all();
    if (writing.joinable()) writing.join();
    if (checking.joinable()) checking.join();
    for (size_t i = 0; i < o.batches; i++) free(o.buffers[i].stored);
    (void)finishoutput(output, status, COPY_READFAILED);
    // Bytes a reader checked could not be checked again: the entry is
    // then not restored unchecked.
    if (sealchecking(seal) && seal->fed > (uint64_t)binding->headersize) {
      sealdrop(seal);
      seal->state = PIECE_NOMEMORY;
      return COPY_READFAILED;
    }
    return decryptcopysealed(binding, entry, outputpath, status, seal);
  }
  size_t batch = 0;
  for (uint64_t p = 0; p < total; p += capacity, batch++) {
    size_t at = batch % o.batches;
    {
      // The next batch read, or with a check, read and checked.
      std::unique_lock<std::mutex> hold(o.lock);
      auto ready = [&] { return o.checking ? o.checked > batch : o.read > batch; };
      o.moved.wait(hold, [&] {
        return ready() || (o.checking ? o.checkended : o.readended) || o.result != COPY_DONE;
      });
      // An interrupted run stops between batches: the reader and the
      // writer stop too, and the output is dropped.
      if (o.result == COPY_DONE && DosQueryInterrupt() != 0) o.result = COPY_INTERRUPTED;
      if (!ready() || o.result != COPY_DONE) break;
    }
    // The deciphering stays here, in chunk order, on the caller's thread.
    uint64_t length = batchlength(p, total, capacity);
    ULONG placed = 0;
    decipherpieces(o.buffers[at].stored, o.got[at], o.readrc[at], p, length, binding,
                   &o.buffers[at], &o.plain[at], &placed, &o.whole[at]);
    o.length[at] = (ULONG)length;
    {
      std::lock_guard<std::mutex> hold(o.lock);
      o.filled = batch + 1;
    }
    o.moved.notify_all();
    // A batch that came back short is the last, as in a serial copy.
    if (o.whole[at] != length) break;
  }
  {
    std::lock_guard<std::mutex> hold(o.lock);
    o.ended = 1;
  }
  o.moved.notify_all();
  reading.join();
  if (checking.joinable()) checking.join();
  writing.join();
  for (size_t i = 0; i < o.batches; i++) free(o.buffers[i].stored);
  // The check ends before the file may get its name.
  return finishoutput(output, status, sealedresult(seal, entry, o.result));
}
