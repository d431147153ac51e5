// The large-file copy: the batches of one file pass from a reading thread
// to the deciphering ones and on to a writing thread, through buffers
// taken in turn. The caller's thread deciphers, and with a plug-in whose
// contexts are independent (contract version 2) so do helpers beside it,
// each with a spare context of the binding's: each takes the next batch
// read, and the writer writes them in chunk order as they are done. Each
// batch is read, deciphered and written as decryptcopy does it (copy.h's
// pieces), so the file and the result are decryptcopy's.
//
// An entry checked against the vault's manifest has each batch checked
// before it is deciphered, by whichever thread takes it first: the
// deciphering ones and, beside them, threads that only check (so that a
// plug-in of one context still has its pieces checked on several
// processors). A thread checks every piece lying whole inside the batch it
// took; the piece that holds a batch's first new byte lies partly in the
// batch before, and is checked from copies of the bytes on either side
// (kept in a junction, since a buffer is deciphered in place and reused),
// by the thread that puts in the second of the two. Two batches that share
// a block must hold the same bytes there. The first batch's first piece
// begins in the header, which the entry's own check was fed: the batch
// goes on feeding that check up to the end of the piece. At the end the
// earliest failure (in the order a feed of every byte would meet it) is
// the check's verdict; with none, the check is set where the feed of every
// byte the copy read would have left it, for the rest of the entry to be
// read on from there.
#include "restore/largecopy.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "format/manifest.h"
#include "format/piececheck.h"
#include "format/sealing.h"
#include "format/span.h"
#include "os2/hostcalls.h"
#include "restore/copy.h"
#include "restore/deciphers.h"

// Batches in flight in a large-file copy: being read, deciphered, written;
// and one more for each helper deciphering or checking.
#define LARGEBATCHES 4
#define MAXHELPERS (MAXDECIPHERS - 1)
#define MOSTBATCHES (LARGEBATCHES + MAXHELPERS)

namespace {

// The bytes around the start of batch j's new bytes (offset L, the end of
// batch j - 1's): batch j - 1's from the start of the piece that holds L
// (or from batch j's first byte, if that is earlier) up to L, then batch
// j's up to that piece's end; and batch j's copy of the block the two share
// before L. Slot j % (batches + 1): a batch is read only once the one
// before it by the number of buffers is written, so a junction's bytes are
// there until it was checked.
struct junction {
  unsigned char *window;  // entry bytes from windowat on
  unsigned char *again;   // batch j's bytes from its first one up to L
  size_t batch;           // the junction the slot holds (SIZE_MAX: none)
  int parts;              // of its two parts, those put in
  uint64_t windowat;
  uint64_t tailend;       // batch j - 1's bytes in window end here
  uint64_t headend;       // batch j's bytes in window end here
  size_t againsize;
};

// The batches of a large-file copy, read by one thread, checked and
// deciphered by the caller's (and its helpers) and written by another, read
// and written in order.
struct largecopy {
  copybuffers buffers[MOSTBATCHES];
  ULONG got[MOSTBATCHES];
  APIRET readrc[MOSTBATCHES];
  unsigned char *plain[MOSTBATCHES];
  ULONG whole[MOSTBATCHES];
  ULONG length[MOSTBATCHES];
  int deciphered[MOSTBATCHES];  // the buffer's batch is deciphered and not
                                // yet handed to the writer
  size_t checkedbatch[MOSTBATCHES];  // the batch whose check is done in the
                                     // buffer (SIZE_MAX: none yet)
  size_t batches = LARGEBATCHES;  // buffers in use
  size_t count = 0;               // batches of the file
  int checking = 0;               // each batch is checked before it is
                                  // deciphered
  std::mutex lock;
  std::condition_variable moved;     // the reader, the writer
  std::condition_variable readable;  // the deciphering and checking
                                     // threads: a batch to take, or the end
  size_t read = 0;     // batches read
  int readended = 0;   // the reader stopped
  size_t checktaken = 0;  // batches taken to be checked
  size_t claimed = 0;  // batches taken by a deciphering thread
  size_t stop = SIZE_MAX;  // no batch from this one on is handed to the
                           // writer: one came back short before it, or it
                           // was never read, or a check failed
  size_t filled = 0;   // batches handed to the writer
  size_t drained = 0;  // batches the writer is done with
  int ended = 0;       // no batch will follow
  int result = COPY_DONE;

  // With a check.
  entryseal *seal = NULL;
  manifestentry entry;           // the entry's record in the manifest
  uint64_t headersize = 0;
  uint64_t blocksize = 1;
  uint64_t capacity = 0;
  junction *junctions = NULL;    // batches + 1 of them
  int failed = PIECE_MATCHES;    // the earliest failure found
  uint64_t failedat = 0;         // where a feed would have met it (twice
                                 // the offset, and one more for bytes
                                 // past the recorded size)
  size_t lastbatch = SIZE_MAX;   // the latest batch checked
  uint64_t lastend = 0;          // the offset a feed would have reached
                                 // with it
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
    // One batch more to take: one thread is woken for it (to check it, or
    // to decipher it).
    if (last) {
      o->readable.notify_all();
      return;
    }
    o->readable.notify_one();
  }
  {
    std::lock_guard<std::mutex> hold(o->lock);
    o->readended = 1;
  }
  o->moved.notify_all();
  o->readable.notify_all();
}

// Where batch b's stored bytes begin in the entry file; and where its new
// ones do, past the block it shares with batch b - 1 (the end of batch
// b - 1's when that came whole).
uint64_t batchat(const largecopy *o, size_t b) {
  return o->headersize + (uint64_t)b * o->capacity / o->blocksize * o->blocksize;
}

uint64_t freshat(const largecopy *o, size_t b) {
  if (b == 0) return o->headersize;
  return o->headersize + wholeblocks((uint64_t)b * o->capacity, o->blocksize);
}

uint64_t piecestart(uint64_t offset) {
  return offset / MANIFESTPIECE * (uint64_t)MANIFESTPIECE;
}

// The earliest of the failures a check found, by where a feed of every
// byte in order would have met it: a piece at its end, the bytes read again
// where they begin to be fed again, bytes past the recorded size just after
// it (so after the last piece's own failure).
struct finding {
  int kind = PIECE_MATCHES;
  uint64_t at = 0;
};

void found(finding *f, int kind, uint64_t at) {
  if (f->kind == PIECE_MATCHES || at < f->at) {
    f->kind = kind;
    f->at = at;
  }
}

// The whole pieces lying inside size bytes at entry offset.
void checkwithin(const largecopy *o, macstate *mac, uint64_t offset, const unsigned char *bytes,
                 uint64_t size, finding *f) {
  uint64_t bad = 0;
  int result = piececheckwithin(&o->entry, mac, offset, bytes, (size_t)size, &bad);
  if (result == PIECE_MATCHES) return;
  const uint64_t start = bad * MANIFESTPIECE;
  uint64_t end = start + MANIFESTPIECE;
  if (end > o->entry.storedsize) end = o->entry.storedsize;
  found(f, result, 2 * (result == PIECE_MISMATCH ? end : start));
}

// Junction j, once both parts are in: the block batches j - 1 and j share
// holds the same bytes in both, and the piece that holds batch j's first
// new byte matches (unless batch j came short of its end: it is then the
// last piece the copy reaches, fed to the entry's check at the end).
void checkjunction(const largecopy *o, macstate *mac, size_t j, finding *f) {
  const junction *jn = &o->junctions[j % (o->batches + 1)];
  const uint64_t first = batchat(o, j);
  const uint64_t fresh = freshat(o, j);
  if (jn->againsize > 0 &&
      memcmp(jn->window + (first - jn->windowat), jn->again, jn->againsize) != 0) {
    found(f, PIECE_MISMATCH, 2 * fresh);
  }
  const uint64_t start = piecestart(fresh);
  if (start / MANIFESTPIECE >= o->entry.pieces) return;
  uint64_t end = start + MANIFESTPIECE;
  if (end > o->entry.storedsize) end = o->entry.storedsize;
  if (jn->headend >= end && jn->tailend >= fresh) {
    checkwithin(o, mac, start, jn->window + (start - jn->windowat), end - start, f);
  }
}

// Checks batch b before it is deciphered (its stored bytes may be
// deciphered in place): its whole pieces, its parts of the junctions on
// either side (the second part in has its junction checked), and for the
// first batch the rest of the piece the header began, fed to the entry's
// check. A failure stops the copy before the batch.
void checkbatch(largecopy *o, macstate *mac, size_t b) {
  const size_t at = b % o->batches;
  const unsigned char *stored = o->buffers[at].stored;
  const uint64_t first = batchat(o, b);
  const uint64_t readend = first + o->got[at];
  const uint64_t fresh = freshat(o, b);
  // A feed would stand here after this batch: bytes read again are not fed
  // again.
  const uint64_t fedend = readend > fresh ? readend : fresh;
  const uint64_t pieceend = piecestart(fresh) + MANIFESTPIECE;
  finding f;
  int wake = 0;
  junction *head = NULL;
  if (b == 0) {
    const uint64_t upto = readend < pieceend ? readend : pieceend;
    sealfeed(o->seal, fresh, stored, (size_t)(upto - fresh));
    if (sealfailed(o->seal)) found(&f, o->seal->state, 0);
  } else {
    head = &o->junctions[b % (o->batches + 1)];
    const uint64_t windowat = first < piecestart(fresh) ? first : piecestart(fresh);
    const uint64_t headend = fedend < pieceend ? fedend : pieceend;
    if (headend > fresh) {
      memcpy(head->window + (fresh - windowat), stored + (fresh - first),
             (size_t)(headend - fresh));
    }
    const uint64_t again = fresh - first < o->got[at] ? fresh - first : o->got[at];
    memcpy(head->again, stored, (size_t)again);
    std::lock_guard<std::mutex> hold(o->lock);
    if (head->batch != b) {
      head->batch = b;
      head->parts = 0;
    }
    head->headend = headend;
    head->againsize = (size_t)again;
    if (++head->parts != 2) head = NULL;
  }
  // Batch b's part of junction b + 1: from the start of the piece that
  // holds the end of what it read (or from batch b + 1's first byte, if
  // earlier), for the junction or, if this is the last batch, for the
  // entry's check to go on from.
  junction *tail = &o->junctions[(b + 1) % (o->batches + 1)];
  {
    const uint64_t next = batchat(o, b + 1);
    uint64_t start = piecestart(fedend);
    if (next < start) start = next;
    if (start < first) start = first;
    if (readend > start) memcpy(tail->window, stored + (start - first), (size_t)(readend - start));
    std::lock_guard<std::mutex> hold(o->lock);
    if (tail->batch != b + 1) {
      tail->batch = b + 1;
      tail->parts = 0;
    }
    tail->windowat = start;
    tail->tailend = fedend;
    if (++tail->parts != 2) tail = NULL;
  }
  if (head != NULL) checkjunction(o, mac, b, &f);
  if (tail != NULL) checkjunction(o, mac, b + 1, &f);
  if (readend > pieceend) checkwithin(o, mac, pieceend, stored + (pieceend - first),
                                      readend - pieceend, &f);
  if (readend > o->entry.storedsize) found(&f, PIECE_EXTRA, 2 * o->entry.storedsize + 1);
  {
    std::lock_guard<std::mutex> hold(o->lock);
    if (f.kind != PIECE_MATCHES) {
      if (o->failed == PIECE_MATCHES || f.at < o->failedat) {
        o->failed = f.kind;
        o->failedat = f.at;
      }
      if (o->stop > b) o->stop = b;
    }
    if (o->lastbatch == SIZE_MAX || b > o->lastbatch) {
      o->lastbatch = b;
      o->lastend = fedend;
    }
    o->checkedbatch[at] = b;
    // Only the batch to be deciphered next, or a failure, gives a waiting
    // thread something new to do.
    wake = f.kind != PIECE_MATCHES || b == o->claimed;
  }
  if (wake) o->readable.notify_all();
}

// The verdict of the checks, for the entry's own check: the earliest
// failure; or, with none, the check set where a feed of every byte the
// copy read would have left it, fed the bytes of the piece it stands in.
void settlechecks(largecopy *o) {
  entryseal *seal = o->seal;
  if (!sealchecking(seal)) return;
  if (o->failed != PIECE_MATCHES) {
    sealfail(seal, o->failed);
    return;
  }
  if (o->lastbatch == SIZE_MAX) return;
  const uint64_t end = o->lastend;
  const uint64_t start = piecestart(end);
  const junction *jn = NULL;
  if (start >= freshat(o, o->lastbatch)) {
    jn = &o->junctions[(o->lastbatch + 1) % (o->batches + 1)];
  } else if (o->lastbatch > 0) {
    jn = &o->junctions[o->lastbatch % (o->batches + 1)];
  } else {
    return;  // the first batch fed the check up to its end
  }
  sealresume(seal, end, jn->window + (start - jn->windowat), (size_t)(end - start));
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
// order, every batch that is done; with a check, a batch read that no one
// has taken to check yet is checked first, with mac. Run by the caller and
// by each helper, with a context of its own; a thread is woken for each
// batch read, so that helpers the reading leaves idle stay asleep.
void decipherbatches(largecopy *o, const cipherbinding *binding, macstate *mac, uint64_t total,
                     uint64_t capacity) {
  for (;;) {
    size_t batch;
    int tocheck = 0;
    {
      std::unique_lock<std::mutex> hold(o->lock);
      auto taken = [&] {
        return o->claimed >= o->count || o->claimed >= o->stop || o->result != COPY_DONE;
      };
      auto ready = [&] {
        return o->read > o->claimed &&
               (!o->checking || o->checkedbatch[o->claimed % o->batches] == o->claimed);
      };
      auto checkable = [&] {
        return o->checking && o->read > o->checktaken && o->checktaken < o->stop &&
               o->result == COPY_DONE;
      };
      auto over = [&] { return o->readended && o->claimed >= o->read; };
      o->readable.wait(hold, [&] { return taken() || ready() || checkable() || over(); });
      // An interrupted run stops between batches: the reader and the
      // writer stop too, and the output is dropped.
      if (!taken() && o->result == COPY_DONE && DosQueryInterrupt() != 0) {
        o->result = COPY_INTERRUPTED;
      }
      // The next batch was never read, nor any after it: the copy ends
      // before it.
      if (!taken() && !ready() && !checkable() && o->stop > o->claimed) o->stop = o->claimed;
      if (taken() || (!ready() && !checkable())) {
        hold.unlock();
        o->moved.notify_all();
        o->readable.notify_all();
        break;
      }
      if (ready()) {
        batch = o->claimed++;
        // The batch after it checked already: another thread may take it
        // meanwhile.
        if (ready()) {
          hold.unlock();
          o->readable.notify_all();
        }
      } else {
        batch = o->checktaken++;
        tocheck = 1;
      }
    }
    if (tocheck) {
      checkbatch(o, mac, batch);
      continue;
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
                  macstate *mac, uint64_t total, uint64_t capacity) {
  cipherbinding view;
  contextview(binding, context, &view);
  decipherbatches(o, &view, mac, total, capacity);
}

// A helper that only checks: takes each batch read that no one has taken
// to check yet, until none is left to check.
void helpcheck(largecopy *o, macstate *mac) {
  for (;;) {
    size_t batch;
    {
      std::unique_lock<std::mutex> hold(o->lock);
      auto checkable = [&] {
        return o->read > o->checktaken && o->checktaken < o->stop && o->result == COPY_DONE;
      };
      auto done = [&] {
        return o->checktaken >= o->count || o->checktaken >= o->stop ||
               o->result != COPY_DONE || (o->readended && o->checktaken >= o->read) ||
               o->ended;
      };
      o->readable.wait(hold, [&] { return checkable() || done(); });
      if (!checkable()) break;
      batch = o->checktaken++;
    }
    checkbatch(o, mac, batch);
  }
  o->readable.notify_all();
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
  // The checks of the batches take on from a check fed the header alone,
  // and need a batch to hold a piece and the blocks it shares on either
  // side; any other check is left to the serial copy.
  if (sealchecking(seal) &&
      (seal->fed != (uint64_t)binding->headersize || seal->tailsize != 0 ||
       capacity < MANIFESTPIECE + 2 * blocksize)) {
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
  // With a check, threads that only check beside the deciphering ones, up
  // to one for each processor; each checking thread with a tag context of
  // its own.
  int checkers = 0;
  macstate *macs[MAXDECIPHERS] = {};
  if (o.checking) {
    checkers = checkthreads() - 1 - helpers;
    if (checkers > MAXHELPERS - helpers) checkers = MAXHELPERS - helpers;
    if (checkers < 0) checkers = 0;
    int made = 0;
    while (made < 1 + helpers + checkers && piececheckcontext(&seal->check, &macs[made]) == 0) {
      made++;
    }
    if (made == 0) {
      for (int i = 0; i < helpers; i++) givespare(binding, spare[i]);
      return decryptcopysealed(binding, entry, outputpath, status, seal);
    }
    // Short of contexts: fewer helpers.
    while (made < 1 + helpers + checkers) {
      if (checkers > 0) {
        checkers--;
      } else {
        givespare(binding, spare[--helpers]);
      }
    }
  }
  const int threads = 1 + helpers + checkers;
  o.batches = LARGEBATCHES + (size_t)helpers + (size_t)checkers;
  auto givespares = [&] {
    for (int i = 0; i < helpers; i++) givespare(binding, spare[i]);
    for (int i = 0; i < threads; i++) macclose(macs[i]);
  };
  size_t allocated = 0;
  for (; allocated < o.batches; allocated++) {
    o.deciphered[allocated] = 0;
    o.checkedbatch[allocated] = SIZE_MAX;
    if (allocbuffers(&o.buffers[allocated], blocksize, capacity,
                     CHUNKSIZE % blocksize == 0) != 0) {
      break;
    }
  }
  unsigned char *junctionbytes = NULL;
  if (allocated == o.batches && o.checking) {
    const size_t slots = o.batches + 1;
    const size_t windowsize = MANIFESTPIECE + (size_t)blocksize;
    o.junctions = (junction *)calloc(slots, sizeof *o.junctions);
    junctionbytes = (unsigned char *)malloc(slots * (windowsize + (size_t)blocksize));
    if (o.junctions != NULL && junctionbytes != NULL) {
      for (size_t i = 0; i < slots; i++) {
        o.junctions[i].window = junctionbytes + i * (windowsize + (size_t)blocksize);
        o.junctions[i].again = o.junctions[i].window + windowsize;
        o.junctions[i].batch = SIZE_MAX;
      }
    }
    o.seal = seal;
    o.entry = seal->check.entry;
    o.headersize = (uint64_t)binding->headersize;
    o.blocksize = blocksize;
    o.capacity = capacity;
  }
  auto freebuffers = [&] {
    for (size_t i = 0; i < allocated; i++) free(o.buffers[i].stored);
    free(o.junctions);
    free(junctionbytes);
  };
  if (allocated < o.batches || (o.checking && (o.junctions == NULL || junctionbytes == NULL))) {
    freebuffers();
    givespares();
    return COPY_READFAILED;
  }
  HFILE output = 0;
  int result = createoutput(outputpath, status, &output);
  if (result != COPY_DONE) {
    freebuffers();
    givespares();
    return result;
  }
  std::thread reading;
  std::thread writing;
  std::thread helping[MAXHELPERS];
  std::thread checking[MAXHELPERS];
  int started = 1;
  // The reader starts last: when a thread will not start, nothing was read
  // (nor fed to the check) that the copy on this thread would read again.
  try {
    writing = std::thread(writebatches, &o, output);
  } catch (...) {
    started = 0;
  }
  // A helper that will not start only leaves the deciphering (or the
  // checking) to fewer.
  int helping_ = 0;
  while (started && helping_ < helpers) {
    try {
      helping[helping_] = std::thread(helpdecipher, &o, binding, spare[helping_],
                                      macs[1 + helping_], total, capacity);
    } catch (...) {
      break;
    }
    helping_++;
  }
  int checking_ = 0;
  while (started && checking_ < checkers) {
    try {
      checking[checking_] = std::thread(helpcheck, &o, macs[1 + helpers + checking_]);
    } catch (...) {
      break;
    }
    checking_++;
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
    for (int i = 0; i < checking_; i++) checking[i].join();
    if (writing.joinable()) writing.join();
    freebuffers();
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
  decipherbatches(&o, binding, macs[0], total, capacity);
  for (int i = 0; i < helping_; i++) helping[i].join();
  {
    std::lock_guard<std::mutex> hold(o.lock);
    o.ended = 1;
  }
  o.moved.notify_all();
  o.readable.notify_all();
  for (int i = 0; i < checking_; i++) checking[i].join();
  reading.join();
  writing.join();
  if (o.checking) settlechecks(&o);
  freebuffers();
  givespares();
  // The check ends before the file may get its name.
  return finishoutput(output, status, sealedresult(seal, entry, o.result), seal->exact);
}
