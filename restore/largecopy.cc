// The large-file copy: the batches of one file pass from a reading thread
// to the deciphering ones and on to a writing thread, through buffers
// taken in turn. The caller's thread deciphers, and with a plug-in whose
// contexts are independent (contract version 2) so do helpers beside it,
// each with a spare context of the binding's: each takes the next batch
// read, and the writer writes them in chunk order as they are done. Each
// batch is read, deciphered and written as decryptcopy does it (copy.h's
// pieces), so the file and the result are decryptcopy's. An entry checked
// against the vault's manifest has a further thread between the reader and
// the deciphering ones, which checks each batch's stored bytes before they
// are deciphered, and CHECKBATCHES more buffers for it.
#include "restore/largecopy.h"

#include <stdint.h>
#include <stdlib.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "format/span.h"
#include "os2/hostcalls.h"
#include "restore/copy.h"
#include "restore/deciphers.h"

// Batches in flight in a large-file copy: being read, deciphered, written;
// with a check, being checked; and one more for each helper deciphering.
#define LARGEBATCHES 4
#define CHECKBATCHES 2
#define MAXHELPERS (MAXDECIPHERS - 1)
#define MOSTBATCHES (LARGEBATCHES + CHECKBATCHES + MAXHELPERS)

namespace {

// The batches of a large-file copy, read by one thread, deciphered by the
// caller's (and its helpers) and written by another, read and written in
// order.
struct largecopy {
  copybuffers buffers[MOSTBATCHES];
  ULONG got[MOSTBATCHES];
  APIRET readrc[MOSTBATCHES];
  unsigned char *plain[MOSTBATCHES];
  ULONG whole[MOSTBATCHES];
  ULONG length[MOSTBATCHES];
  int deciphered[MOSTBATCHES];  // the buffer's batch is deciphered and not
                                // yet handed to the writer
  size_t batches = LARGEBATCHES;  // buffers in use
  size_t count = 0;               // batches of the file
  int checking = 0;               // a checking thread stands between the
                                  // reader and the caller
  std::mutex lock;
  std::condition_variable moved;     // the reader, the checker, the writer
  std::condition_variable readable;  // the deciphering threads: a batch to
                                     // take, or the end
  size_t read = 0;     // batches read
  int readended = 0;   // the reader stopped
  size_t checked = 0;  // batches checked (with a check)
  int checkended = 0;  // the checker stopped
  size_t claimed = 0;  // batches taken by a deciphering thread
  size_t stop = SIZE_MAX;  // no batch from this one on is handed to the
                           // writer: one came back short before it, or it
                           // was never read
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
    // One batch more to take: one deciphering thread is woken for it.
    if (last) {
      o->readable.notify_all();
      return;
    }
    if (!o->checking) o->readable.notify_one();
  }
  {
    std::lock_guard<std::mutex> hold(o->lock);
    o->readended = 1;
  }
  o->moved.notify_all();
  o->readable.notify_all();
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
    o->readable.notify_one();
  }
  {
    std::lock_guard<std::mutex> hold(o->lock);
    o->checkended = 1;
  }
  o->moved.notify_all();
  o->readable.notify_all();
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
    // A failed write ends the deciphering too.
    if (result != COPY_DONE) o->readable.notify_all();
  }
}

// The deciphering: takes the next batch read (with a check, read and
// checked), deciphers it with binding's context and hands on, in chunk
// order, every batch that is done. Run by the caller and by each helper,
// with a context of its own; a thread is woken for each batch read, so
// that helpers the reading leaves idle stay asleep.
void decipherbatches(largecopy *o, const cipherbinding *binding, uint64_t total,
                     uint64_t capacity) {
  for (;;) {
    size_t batch;
    {
      std::unique_lock<std::mutex> hold(o->lock);
      auto taken = [&] {
        return o->claimed >= o->count || o->claimed >= o->stop || o->result != COPY_DONE;
      };
      auto ready = [&] { return (o->checking ? o->checked : o->read) > o->claimed; };
      auto over = [&] { return o->checking ? o->checkended : o->readended; };
      o->readable.wait(hold, [&] { return taken() || ready() || over(); });
      // An interrupted run stops between batches: the reader and the
      // writer stop too, and the output is dropped.
      if (!taken() && o->result == COPY_DONE && DosQueryInterrupt() != 0) {
        o->result = COPY_INTERRUPTED;
      }
      // The next batch was never read, nor any after it: the copy ends
      // before it.
      if (!taken() && !ready() && o->stop > o->claimed) o->stop = o->claimed;
      if (taken() || !ready()) {
        hold.unlock();
        o->moved.notify_all();
        o->readable.notify_all();
        break;
      }
      batch = o->claimed++;
    }
    const size_t at = batch % o->batches;
    const uint64_t p = (uint64_t)batch * capacity;
    uint64_t length = batchlength(p, total, capacity);
    ULONG placed = 0;
    decipherpieces(o->buffers[at].stored, o->got[at], o->readrc[at], p, length, binding,
                   &o->buffers[at], &o->plain[at], &placed, &o->whole[at]);
    o->length[at] = (ULONG)length;
    int shortened = 0;
    {
      std::lock_guard<std::mutex> hold(o->lock);
      o->deciphered[at] = 1;
      // A batch that came back short is the last, as in a serial copy.
      if (o->whole[at] != length && o->stop > batch + 1) {
        o->stop = batch + 1;
        shortened = 1;
      }
      while (o->filled < o->stop && o->filled < o->claimed &&
             o->deciphered[o->filled % o->batches]) {
        o->deciphered[o->filled % o->batches] = 0;
        o->filled++;
      }
    }
    o->moved.notify_all();
    if (shortened) o->readable.notify_all();
  }
}

// A helper: deciphers with its own context, given back at the end.
void helpdecipher(largecopy *o, const cipherbinding *binding, unsigned char *context,
                  uint64_t total, uint64_t capacity) {
  cipherbinding view;
  contextview(binding, context, &view);
  decipherbatches(o, &view, total, capacity);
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
  o.count = (size_t)((total + capacity - 1) / capacity);
  // Spare contexts for helpers, as many as are free and as the file has
  // batches for beside the caller's.
  unsigned char *spare[MAXHELPERS];
  int helpers = 0;
  while (helpers < MAXHELPERS && (size_t)helpers + 1 < o.count) {
    spare[helpers] = takespare(binding);
    if (spare[helpers] == NULL) break;
    helpers++;
  }
  o.batches = (o.checking ? LARGEBATCHES + CHECKBATCHES : LARGEBATCHES) + (size_t)helpers;
  auto givespares = [&] {
    for (int i = 0; i < helpers; i++) givespare(binding, spare[i]);
  };
  size_t allocated = 0;
  for (; allocated < o.batches; allocated++) {
    o.deciphered[allocated] = 0;
    if (allocbuffers(&o.buffers[allocated], blocksize, capacity,
                     CHUNKSIZE % blocksize == 0) != 0) {
      break;
    }
  }
  if (allocated < o.batches) {
    for (size_t i = 0; i < allocated; i++) free(o.buffers[i].stored);
    givespares();
    return COPY_READFAILED;
  }
  HFILE output = 0;
  int result = createoutput(outputpath, status, &output);
  if (result != COPY_DONE) {
    for (size_t i = 0; i < o.batches; i++) free(o.buffers[i].stored);
    givespares();
    return result;
  }
  // Two batches share a block where the block size does not divide the
  // chunk size.
  if (CHUNKSIZE % blocksize != 0) sealoverlaps(seal, (size_t)blocksize);
  std::thread reading;
  std::thread checking;
  std::thread writing;
  std::thread helping[MAXHELPERS];
  int started = 1;
  // The reader starts last: when a thread will not start, nothing was read
  // (nor fed to the check) that the copy on this thread would read again.
  try {
    writing = std::thread(writebatches, &o, output);
    if (o.checking) checking = std::thread(checkbatches, &o, binding, capacity, seal);
  } catch (...) {
    started = 0;
  }
  // A helper that will not start only leaves the deciphering to fewer.
  int helping_ = 0;
  while (started && helping_ < helpers) {
    try {
      helping[helping_] =
          std::thread(helpdecipher, &o, binding, spare[helping_], total, capacity);
    } catch (...) {
      break;
    }
    helping_++;
  }
  if (started) {
    try {
      reading = std::thread(readbatches, &o, entry, binding, total, capacity);
    } catch (...) {
      started = 0;
    }
  }
  if (!started) {
    // A thread the host would not start: the writer and the helpers, if
    // they started, end without a batch; the output is dropped and the
    // file copied on this thread alone, the same file with the same
    // result.
    {
      std::lock_guard<std::mutex> hold(o.lock);
      o.ended = 1;
      o.stop = 0;
    }
    o.moved.notify_all();
    o.readable.notify_all();
    for (int i = 0; i < helping_; i++) helping[i].join();
    if (writing.joinable()) writing.join();
    if (checking.joinable()) checking.join();
    for (size_t i = 0; i < o.batches; i++) free(o.buffers[i].stored);
    givespares();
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
  decipherbatches(&o, binding, total, capacity);
  for (int i = 0; i < helping_; i++) helping[i].join();
  {
    std::lock_guard<std::mutex> hold(o.lock);
    o.ended = 1;
  }
  o.moved.notify_all();
  reading.join();
  if (checking.joinable()) checking.join();
  writing.join();
  for (size_t i = 0; i < o.batches; i++) free(o.buffers[i].stored);
  givespares();
  // The check ends before the file may get its name.
  return finishoutput(output, status, sealedresult(seal, entry, o.result), seal->exact);
}
