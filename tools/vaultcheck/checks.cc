#include "tools/vaultcheck/checks.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "format/cipher.h"
#include "format/header.h"
#include "format/rounds.h"
#include "format/span.h"
#include "tools/vaultcheck/runner.h"

// The data area is deciphered in runs over chunks of CHUNKSIZE bytes
// (format/span.h).
// Fills every byte around a buffer or context that the plug-in must not
// write.
#define CANARY 0xa5
// Room around a test buffer for unaligned starts and for what an overrun
// writes.
#define SLACK 64
// Chunks of the data area the host's runs are played over: three whole
// ones and a partial one.
#define AREACHUNKS 3
#define AREATAIL 1000L

// --------------------------------------------------------------- geometry

static long roundup(long n, long b) {
  return static_cast<long>(wholeblocks(static_cast<uint64_t>(n), static_cast<uint64_t>(b)));
}

static long greatestdivisor(long a, long b) {
  while (b != 0) {
    long t = a % b;
    a = b;
    b = t;
  }
  return a;
}

long longestrun(long b) {
  // Chunks start at multiples of 4096 into the data area, which starts on a
  // block boundary: a chunk starts at most b - gcd(4096, b) bytes into its
  // first block.
  long chunk = roundup(b - greatestdivisor(CHUNKSIZE, b) + CHUNKSIZE, b);
  long name = roundup(NAMEFIELDSIZE, b);
  long info = roundup(STATUSSIZE, b);
  long longest = chunk;
  if (name > longest) longest = name;
  if (info > longest) longest = info;
  return longest / b;
}

// Run lengths in blocks, ascending: 1 to 8 blocks, powers of two, the
// header's runs, a chunk's and the longest run the format uses.
struct runset {
  long blocks[48];
  int count;
};

static void addrun(runset *set, long n, long most) {
  if (n < 1 || n > most) return;
  int at = 0;
  while (at < set->count && set->blocks[at] < n) ++at;
  if (at < set->count && set->blocks[at] == n) return;
  if (set->count == static_cast<int>(sizeof set->blocks / sizeof set->blocks[0])) return;
  memmove(&set->blocks[at + 1], &set->blocks[at],
          static_cast<size_t>(set->count - at) * sizeof set->blocks[0]);
  set->blocks[at] = n;
  ++set->count;
}

static void makeruns(long b, runset *set) {
  set->count = 0;
  long most = longestrun(b);
  for (long n = 1; n <= 8; ++n) addrun(set, n, most);
  for (long n = 16; n < most; n *= 2) addrun(set, n, most);
  addrun(set, roundup(NAMEFIELDSIZE, b) / b, most);
  addrun(set, roundup(STATUSSIZE, b) / b, most);
  addrun(set, CHUNKSIZE / b, most);
  addrun(set, roundup(CHUNKSIZE, b) / b, most);
  addrun(set, most - 1, most);
  addrun(set, most, most);
}

// ------------------------------------------------------------ random data

// splitmix64: fast, and the same seed gives the same data.
static uint64_t nextrandom(uint64_t *state) {
  uint64_t z = (*state += 0x9e3779b97f4a7c15ull);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

static void fillrandom(uint64_t *state, unsigned char *p, size_t n) {
  for (size_t i = 0; i < n; i += 8) {
    uint64_t v = nextrandom(state);
    for (size_t k = 0; k < 8 && i + k < n; ++k) p[i + k] = static_cast<unsigned char>(v >> (8 * k));
  }
}

// ------------------------------------------------------- the child's side

// One line of the child's report.
__attribute__((format(printf, 2, 3))) static void say(int fd, const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  vdprintf(fd, fmt, args);
  va_end(args);
}

static int32_t callcipher(int decrypting, unsigned char *buf, unsigned char *cipherctx,
                          int rounds, long len) {
  if (decrypting) return cipherfn.decrypt(buf, cipherctx, rounds, static_cast<int32_t>(len));
  return cipherfn.encrypt(buf, cipherctx, rounds, static_cast<int32_t>(len));
}

static const char *callname(int decrypting) { return decrypting ? "decrypt" : "encrypt"; }

// The first offset at which a and b differ, or -1.
static long firstdifference(const unsigned char *a, const unsigned char *b, long n) {
  for (long i = 0; i < n; ++i)
    if (a[i] != b[i]) return i;
  return -1;
}

// Every region a check maps is kept here and unmapped when its body
// returns, on every path. A body runs alone in its child process.
#define MAXREGIONS 16
static guardedregion mapped[MAXREGIONS];
static int mappedcount;

static int mapregion(guardedregion *region, size_t bytes) {
  if (mappedcount == MAXREGIONS || mapguarded(region, bytes) != 0) {
    memset(region, 0, sizeof *region);
    return 1;
  }
  mapped[mappedcount++] = *region;
  return 0;
}

// Unmaps the region mapped last, for checks that map one in a loop.
static void unmaplast(void) {
  if (mappedcount > 0) unmapguarded(&mapped[--mappedcount]);
}

static void unmapall(void) {
  while (mappedcount > 0) unmapguarded(&mapped[--mappedcount]);
}

// A test buffer of len bytes in a guarded region, with slack before and
// behind it: only the bounds check looks at what a plug-in does outside
// its buffer, the others must not trip over it.
struct testbuf {
  guardedregion region;
  unsigned char *data;
};

static int allocbuf(testbuf *t, long len) {
  if (mapregion(&t->region, static_cast<size_t>(len) + 2 * SLACK) != 0) return 1;
  t->data = t->region.base + SLACK;
  return 0;
}

// A cipher context in a guarded region: at the region's start (the guard
// page just before it), or with its end against the guard page behind it.
// The context is zero-filled, the rest of the region holds CANARY.
struct keyedctx {
  guardedregion region;
  unsigned char *cipherctx;
};

enum { AT_START, AT_END };

// Places a context and hands it with the key text to setkey. setkey's
// result, or -1 when memory is short.
static int keycontext(const checkedplugin *p, int where, keyedctx *k) {
  size_t ctxsize = static_cast<size_t>(p->binding->ctxsize);
  if (mapregion(&k->region, ctxsize) != 0) return -1;
  memset(k->region.base, CANARY, k->region.size);
  k->cipherctx = where == AT_START ? k->region.base : k->region.base + k->region.size - ctxsize;
  memset(k->cipherctx, 0, ctxsize);
  size_t textsize = strlen(p->keytext) + 1;
  char *text = static_cast<char *>(malloc(textsize));
  if (text == NULL) return -1;
  memcpy(text, p->keytext, textsize);
  int rc = cipherfn.setkey(text, k->cipherctx);
  wipememory(text, textsize);
  free(text);
  return rc;
}

// Where a byte of the region outside [inside, inside + n) no longer holds
// CANARY: sets *offset to its distance before inside (negative) or behind
// the end (0 for the first byte behind it). 0 when none changed.
static int canarybroken(const guardedregion *region, const unsigned char *inside,
                        long n, long *offset) {
  for (const unsigned char *q = inside - 1; q >= region->base; --q) {
    if (*q != CANARY) {
      *offset = q - inside;
      return 1;
    }
  }
  const unsigned char *end = region->base + region->size;
  for (const unsigned char *q = inside + n; q < end; ++q) {
    if (*q != CANARY) {
      *offset = q - (inside + n);
      return 1;
    }
  }
  return 0;
}

static const char *blockword(long n) { return n == 1 ? "block" : "blocks"; }

// ------------------------------------------------------------------ setkey

static int setkeybody(void *arg, int fd) {
  checkedplugin *p = static_cast<checkedplugin *>(arg);
  int keylen = p->binding->keylen;
  if (keylen == 0) {
    say(fd, "FAIL setkey: key length 0: the host refuses every key without "
            "calling setkey, so no vault can be restored\n");
    return 0;
  }
  if (p->keypath != NULL) {
    // The key file exactly as unvault and vaultpack read it.
    say(fd, "@setkey with key file %s, read as unvault reads it\n", p->keypath);
    char *reason = NULL;
    int rc = loadkey(p->binding, p->keypath, &reason);
    if (rc != 0) {
      if (reason != NULL) {
        say(fd, "FAIL setkey: %s\n", reason);
      } else {
        say(fd, "FAIL setkey: the key in key file %s was refused (%d)\n", p->keypath, rc);
      }
      free(reason);
      return 0;
    }
  }
  const char *which = p->keypath != NULL ? "the key of key file" : "a random key of";
  keyedctx k;
  say(fd, "@setkey on a fresh zero-filled context\n");
  int rc = keycontext(p, AT_START, &k);
  if (rc < 0) {
    say(fd, "FAIL setkey: not enough memory for the context\n");
    return 0;
  }
  if (rc != 0) {
    if (p->keypath != NULL)
      say(fd, "FAIL setkey: refused %s %s (returned %d)\n", which, p->keypath, rc);
    else
      say(fd, "FAIL setkey: refused %s %d bytes, %d hexadecimal digits (returned %d)\n",
          which, keylen, 2 * keylen, rc);
    return 0;
  }
  say(fd, "=keyed\n");

  // The host never hands over an empty key text; a plug-in that would take
  // one keys itself from nothing.
  say(fd, "@setkey with an empty key text\n");
  guardedregion empty;
  if (mapregion(&empty, static_cast<size_t>(p->binding->ctxsize)) != 0) {
    say(fd, "FAIL setkey: not enough memory for the context\n");
    return 0;
  }
  char nothing[1] = {'\0'};
  int emptyrc = cipherfn.setkey(nothing, empty.base);
  if (emptyrc == 0) {
    say(fd, "FAIL setkey: accepts an empty key text (returned 0)\n");
    return 0;
  }
  if (p->keypath != NULL)
    say(fd, "PASS setkey: accepts %s %s, refuses an empty key (returned %d)\n", which,
        p->keypath, emptyrc);
  else
    say(fd, "PASS setkey: accepts %s %d bytes, refuses an empty key (returned %d)\n", which,
        keylen, emptyrc);
  return 0;
}

// ----------------------------------------------------------------- inverse

static int inversebody(void *arg, int fd) {
  const checkedplugin *p = static_cast<const checkedplugin *>(arg);
  long b = p->binding->blocksize;
  uint64_t random = p->seed ^ 0x1111;
  runset runs;
  makeruns(b, &runs);
  long longest = runs.blocks[runs.count - 1];
  keyedctx k;
  testbuf buf, copy;
  int rc = keycontext(p, AT_START, &k);
  if (rc != 0 || allocbuf(&buf, longest * b) != 0 || allocbuf(&copy, longest * b) != 0) {
    say(fd, "FAIL inverse: %s\n", rc > 0 ? "setkey refused the key" : "not enough memory");
    return 0;
  }
  long calls = 0, unchanged = 0;
  for (int rounds = CIPHERPLUGIN_MINROUNDS; rounds <= CIPHERPLUGIN_MAXROUNDS; ++rounds) {
    for (int i = 0; i < runs.count; ++i) {
      long n = runs.blocks[i], len = n * b;
      fillrandom(&random, copy.data, static_cast<size_t>(len));
      memcpy(buf.data, copy.data, static_cast<size_t>(len));
      say(fd, "@encrypt then decrypt of %ld bytes (%ld %s), rounds %d\n", len, n,
          blockword(n), rounds);
      int32_t erc = callcipher(0, buf.data, k.cipherctx, rounds, len);
      if (erc != 0) {
        say(fd, "FAIL inverse: encrypt returned %d for %ld bytes, rounds %d\n",
            static_cast<int>(erc), len, rounds);
        return 0;
      }
      ++calls;
      if (memcmp(buf.data, copy.data, static_cast<size_t>(len)) == 0) ++unchanged;
      int32_t drc = callcipher(1, buf.data, k.cipherctx, rounds, len);
      if (drc != 0) {
        say(fd, "FAIL inverse: decrypt returned %d for %ld bytes, rounds %d\n",
            static_cast<int>(drc), len, rounds);
        return 0;
      }
      long at = firstdifference(buf.data, copy.data, len);
      if (at >= 0) {
        say(fd,
            "FAIL inverse: decrypt(encrypt(x)) differs from x at byte %ld of a run of "
            "%ld %s (%ld bytes), rounds %d\n",
            at, n, blockword(n), len, rounds);
        return 0;
      }
    }
  }
  say(fd,
      "PASS inverse: decrypt(encrypt(x)) = x for rounds %d to %d, runs of 1 to %ld "
      "%s (%d lengths)\n",
      CIPHERPLUGIN_MINROUNDS, CIPHERPLUGIN_MAXROUNDS, longest, blockword(longest), runs.count);
  if (unchanged == calls)
    say(fd, "WARN unchanged: encrypt left the data unchanged in all %ld calls: "
            "vaults would hold their files as they are\n", calls);
  return 0;
}

// ------------------------------------------------------------ independence

// Deciphers each of the n blocks at stored alone, in a buffer of its own,
// into alone.
static void decipheralone(const unsigned char *stored, long n, long b, unsigned char *cipherctx,
                          int rounds, testbuf *one, unsigned char *alone) {
  for (long k = 0; k < n; ++k) {
    memcpy(one->data, stored + k * b, static_cast<size_t>(b));
    callcipher(1, one->data, cipherctx, rounds, b);
    memcpy(alone + k * b, one->data, static_cast<size_t>(b));
  }
}

static int independencebody(void *arg, int fd) {
  const checkedplugin *p = static_cast<const checkedplugin *>(arg);
  long b = p->binding->blocksize;
  uint64_t random = p->seed ^ 0x2222;
  runset runs;
  makeruns(b, &runs);
  long longest = runs.blocks[runs.count - 1];
  // The data area the host's runs are played over.
  long total = AREACHUNKS * CHUNKSIZE + AREATAIL;
  long area = roundup(total, b);
  long biggest = area > longest * b ? area : longest * b;
  keyedctx k;
  testbuf stored, run, one, alone;
  int rc = keycontext(p, AT_START, &k);
  if (rc != 0 || allocbuf(&stored, biggest) != 0 || allocbuf(&run, biggest) != 0 ||
      allocbuf(&one, b) != 0 || allocbuf(&alone, biggest) != 0) {
    say(fd, "FAIL independence: %s\n", rc > 0 ? "setkey refused the key" : "not enough memory");
    return 0;
  }
  static const int roundset[] = {1, 3, CIPHERPLUGIN_MAXROUNDS};
  for (int rounds : roundset) {
    for (int i = 0; i < runs.count; ++i) {
      long n = runs.blocks[i], len = n * b;
      if (n < 2) continue;
      fillrandom(&random, stored.data, static_cast<size_t>(len));
      memcpy(run.data, stored.data, static_cast<size_t>(len));
      say(fd, "@decrypt of a run of %ld blocks and of each block alone, rounds %d\n", n, rounds);
      callcipher(1, run.data, k.cipherctx, rounds, len);
      decipheralone(stored.data, n, b, k.cipherctx, rounds, &one, alone.data);
      long at = firstdifference(run.data, alone.data, len);
      if (at >= 0) {
        say(fd,
            "FAIL independence: block %ld of a run of %ld blocks deciphers differently "
            "in the run than alone (rounds %d)\n",
            at / b, n, rounds);
        return 0;
      }
    }
  }

  // The runs the host makes of a data area: one per 4096-byte chunk, from
  // the block that holds the chunk's first byte to the block that holds
  // its last, each deciphered from the stored bytes.
  int overlaps = 0;
  static const int arearounds[] = {1, CIPHERPLUGIN_MAXROUNDS};
  for (int rounds : arearounds) {
    fillrandom(&random, stored.data, static_cast<size_t>(area));
    say(fd, "@decrypt of each block of a %ld-byte data area alone, rounds %d\n", area, rounds);
    decipheralone(stored.data, area / b, b, k.cipherctx, rounds, &one, alone.data);
    long previousend = 0;
    for (long c = 0; c * CHUNKSIZE < total; ++c) {
      long offset = c * CHUNKSIZE;
      long length = total - offset < CHUNKSIZE ? total - offset : CHUNKSIZE;
      long start = offset / b * b;
      long end = roundup(offset + length, b);
      memcpy(run.data, stored.data + start, static_cast<size_t>(end - start));
      say(fd, "@decrypt of chunk %ld's run, bytes %ld to %ld of the data area, rounds %d\n",
          c, start, end, rounds);
      callcipher(1, run.data, k.cipherctx, rounds, end - start);
      long at = firstdifference(run.data, alone.data + start, end - start);
      if (at >= 0) {
        long block = (start + at) / b;
        if (start + at < previousend) {
          say(fd,
              "FAIL independence: block %ld of the data area, deciphered again from its "
              "stored bytes as the first block of chunk %ld's run, differs from the "
              "previous run's result (rounds %d)\n",
              block, c, rounds);
        } else {
          say(fd,
              "FAIL independence: block %ld of the data area deciphers differently in "
              "chunk %ld's run than alone (rounds %d)\n",
              block, c, rounds);
        }
        return 0;
      }
      if (start < previousend) ++overlaps;
      previousend = end;
    }
  }
  say(fd,
      "PASS independence: runs of 2 to %ld blocks decipher as their blocks alone; "
      "the host's chunk runs agree%s\n",
      longest,
      overlaps > 0 ? ", blocks shared by two runs decipher alike both times"
                   : " (no block is shared by two runs at this block size)");
  return 0;
}

// ------------------------------------------------------------- determinism

static int determinismbody(void *arg, int fd) {
  const checkedplugin *p = static_cast<const checkedplugin *>(arg);
  long b = p->binding->blocksize;
  uint64_t random = p->seed ^ 0x3333;
  long longest = longestrun(b);
  keyedctx first, second;
  testbuf x, y, work, result;
  int rc = keycontext(p, AT_START, &first);
  int rc2 = rc == 0 ? keycontext(p, AT_START, &second) : rc;
  if (rc != 0 || rc2 != 0 || allocbuf(&x, longest * b) != 0 ||
      allocbuf(&y, longest * b) != 0 || allocbuf(&work, longest * b) != 0 ||
      allocbuf(&result, longest * b) != 0) {
    say(fd, "FAIL determinism: %s\n",
        rc > 0 || rc2 > 0 ? "setkey refused the key" : "not enough memory");
    return 0;
  }
  static const int roundset[] = {1, CIPHERPLUGIN_MAXROUNDS};
  const long lengths[] = {1, longest};
  for (int decrypting = 0; decrypting <= 1; ++decrypting) {
    const char *what = callname(decrypting);
    for (int rounds : roundset) {
      for (long n : lengths) {
        long len = n * b;
        fillrandom(&random, x.data, static_cast<size_t>(len));
        fillrandom(&random, y.data, static_cast<size_t>(len));
        say(fd, "@%s of the same %ld bytes, rounds %d, again and again\n", what, len, rounds);
        memcpy(result.data, x.data, static_cast<size_t>(len));
        callcipher(decrypting, result.data, first.cipherctx, rounds, len);
        // The same bytes after another call on the same context, on a fresh
        // context keyed alike, and on the first one again after that.
        struct {
          keyedctx *keyed;
          const char *how;
        } again[] = {
            {&first, "a second call on the same context, after a call on other data"},
            {&second, "a fresh context keyed alike"},
            {&first, "the first context again, after calls on the second"},
        };
        for (const auto &a : again) {
          memcpy(work.data, y.data, static_cast<size_t>(len));
          callcipher(decrypting, work.data, a.keyed->cipherctx, rounds, len);
          memcpy(work.data, x.data, static_cast<size_t>(len));
          callcipher(decrypting, work.data, a.keyed->cipherctx, rounds, len);
          long at = firstdifference(work.data, result.data, len);
          if (at >= 0) {
            say(fd,
                "FAIL determinism: %s of the same %ld bytes gave other bytes (from byte "
                "%ld) on %s, rounds %d\n",
                what, len, at, a.how, rounds);
            return 0;
          }
        }
      }
    }
  }
  say(fd, "PASS determinism: repeated calls and a fresh context keyed alike give the "
          "same bytes\n");
  return 0;
}

// ---------------------------------------------------------------- length 0

static int lengthzerobody(void *arg, int fd) {
  const checkedplugin *p = static_cast<const checkedplugin *>(arg);
  long b = p->binding->blocksize;
  uint64_t random = p->seed ^ 0x4444;
  keyedctx k;
  testbuf buf, before;
  int rc = keycontext(p, AT_START, &k);
  if (rc != 0 || allocbuf(&buf, b) != 0 || allocbuf(&before, b) != 0) {
    say(fd, "FAIL length 0: %s\n", rc > 0 ? "setkey refused the key" : "not enough memory");
    return 0;
  }
  // The whole region is compared, not only the first block.
  long size = static_cast<long>(buf.region.size);
  fillrandom(&random, buf.region.base, buf.region.size);
  memcpy(before.region.base, buf.region.base, buf.region.size);
  static const int roundset[] = {1, CIPHERPLUGIN_MAXROUNDS};
  for (int decrypting = 0; decrypting <= 1; ++decrypting) {
    for (int rounds : roundset) {
      say(fd, "@%s with len 0, rounds %d\n", callname(decrypting), rounds);
      int32_t result = callcipher(decrypting, buf.data, k.cipherctx, rounds, 0);
      if (result != 0) {
        say(fd, "FAIL length 0: %s with len 0 returned %d (rounds %d)\n", callname(decrypting),
            static_cast<int>(result), rounds);
        return 0;
      }
      long at = firstdifference(buf.region.base, before.region.base, size);
      if (at >= 0) {
        say(fd, "FAIL length 0: %s with len 0 changed byte %ld of the buffer (rounds %d)\n",
            callname(decrypting), at, rounds);
        return 0;
      }
    }
  }
  say(fd, "PASS length 0: encrypt and decrypt accept len 0 and leave the buffer untouched\n");
  return 0;
}

// ------------------------------------------------------------------ bounds

static const char *const ctxplaces[] = {"the context at a page start",
                                        "the context's end against a guard page"};

// The buffer's end against the guard page first: a write just behind it
// faults there. The aligned start has the guard page just before it; the
// canary catches what lands in the slack around the others.
enum { BUF_ATEND, BUF_ALIGNED, BUF_UNALIGNED, BUF_PLACES };
static const char *const bufplaces[] = {"the buffer's end against a guard page",
                                        "the buffer aligned at a page start",
                                        "the buffer at an unaligned start"};

// What a write outside an object (the buffer or the context) looks like:
// offset as canarybroken found it.
static void sayoutside(int fd, const char *what, long len, const char *object, long offset,
                       const char *bufplace, const char *ctxplace) {
  if (offset < 0)
    say(fd, "FAIL bounds: %s of %ld bytes wrote outside the %s, at offset %ld from its start "
            "(%s, %s)\n", what, len, object, offset, bufplace, ctxplace);
  else
    say(fd, "FAIL bounds: %s of %ld bytes wrote outside the %s, at offset %ld past its end "
            "(%s, %s)\n", what, len, object, offset, bufplace, ctxplace);
}

static int boundsbody(void *arg, int fd) {
  const checkedplugin *p = static_cast<const checkedplugin *>(arg);
  long b = p->binding->blocksize;
  long ctxsize = p->binding->ctxsize;
  uint64_t random = p->seed ^ 0x5555;
  long lengths[4] = {1, roundup(STATUSSIZE, b) / b, roundup(NAMEFIELDSIZE, b) / b, longestrun(b)};
  for (int where = AT_START; where <= AT_END; ++where) {
    const char *ctxplace = ctxplaces[where];
    keyedctx k;
    say(fd, "@setkey on %s\n", ctxplace);
    int rc = keycontext(p, where, &k);
    if (rc != 0) {
      say(fd, "FAIL bounds: %s on %s\n",
          rc > 0 ? "setkey refused the key" : "not enough memory", ctxplace);
      return 0;
    }
    long offset = 0;
    if (canarybroken(&k.region, k.cipherctx, ctxsize, &offset)) {
      say(fd, "FAIL bounds: setkey wrote outside the context of %ld bytes, at offset %ld %s (%s)\n",
          ctxsize, offset, offset < 0 ? "from its start" : "past its end", ctxplace);
      return 0;
    }
    for (int place = 0; place < BUF_PLACES; ++place) {
      for (int i = 0; i < 4; ++i) {
        long n = lengths[i], len = n * b;
        if (i > 0 && n == lengths[i - 1]) continue;
        testbuf buf;
        if (allocbuf(&buf, len + 1) != 0) {
          say(fd, "FAIL bounds: not enough memory\n");
          return 0;
        }
        unsigned char *data = place == BUF_ALIGNED     ? buf.region.base
                              : place == BUF_UNALIGNED ? buf.region.base + 1
                                                       : buf.region.base + buf.region.size - len;
        for (int decrypting = 0; decrypting <= 1; ++decrypting) {
          const char *what = callname(decrypting);
          memset(buf.region.base, CANARY, buf.region.size);
          fillrandom(&random, data, static_cast<size_t>(len));
          say(fd, "@%s of %ld bytes, %s, %s\n", what, len, bufplaces[place], ctxplace);
          callcipher(decrypting, data, k.cipherctx, CIPHERPLUGIN_MAXROUNDS, len);
          if (canarybroken(&buf.region, data, len, &offset)) {
            sayoutside(fd, what, len, "buffer", offset, bufplaces[place], ctxplace);
            return 0;
          }
          if (canarybroken(&k.region, k.cipherctx, ctxsize, &offset)) {
            sayoutside(fd, what, len, "context", offset, bufplaces[place], ctxplace);
            return 0;
          }
        }
        unmaplast();
      }
    }
  }
  say(fd,
      "PASS bounds: no write outside the buffer or the context, with either at aligned "
      "and unaligned starts and against guard pages, runs of %ld to %ld bytes\n",
      b, longestrun(b) * b);
  return 0;
}

// -------------------------------------------------------------- throughput

// How long each figure is measured.
#define MEASURENS 200000000LL
// Runs a pass over: as many chunks as the host deciphers between two reads.
#define PASSRUNS 64

static long long nowns(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

static int throughputbody(void *arg, int fd) {
  const checkedplugin *p = static_cast<const checkedplugin *>(arg);
  long b = p->binding->blocksize;
  long runlen = roundup(CHUNKSIZE, b);
  uint64_t random = p->seed ^ 0x6666;
  keyedctx k;
  testbuf buf;
  int rc = keycontext(p, AT_START, &k);
  if (rc != 0 || allocbuf(&buf, runlen * PASSRUNS) != 0) {
    say(fd, "INFO throughput: not measured: %s\n",
        rc > 0 ? "setkey refused the key" : "not enough memory");
    return 0;
  }
  fillrandom(&random, buf.data, static_cast<size_t>(runlen * PASSRUNS));
  static const int roundset[] = {1, CIPHERPLUGIN_MAXROUNDS};
  double rate[2] = {0, 0};
  for (int r = 0; r < 2; ++r) {
    int rounds = roundset[r];
    say(fd, "@decrypt in runs of %ld bytes, rounds %d, timed\n", runlen, rounds);
    for (int i = 0; i < PASSRUNS; ++i)  // warm-up
      callcipher(1, buf.data + i * runlen, k.cipherctx, rounds, runlen);
    long long bytes = 0;
    long long start = nowns(), elapsed = 0;
    do {
      for (int i = 0; i < PASSRUNS; ++i)
        callcipher(1, buf.data + i * runlen, k.cipherctx, rounds, runlen);
      bytes += runlen * PASSRUNS;
      elapsed = nowns() - start;
    } while (elapsed < MEASURENS);
    rate[r] = static_cast<double>(bytes) / (1024.0 * 1024.0) /
              (static_cast<double>(elapsed) / 1e9);
  }
  say(fd, "INFO throughput: decrypt %.1f MiB/s at %d round, %.1f MiB/s at %d rounds, in runs of "
          "%ld bytes\n",
      rate[0], roundset[0], rate[1], roundset[1], runlen);
  return 0;
}

// ------------------------------------------------------ the parent's side

static void addfailed(checktally *tally, const char *name) {
  size_t used = strlen(tally->failednames);
  snprintf(tally->failednames + used, sizeof tally->failednames - used, "%s%s",
           used > 0 ? ", " : "", name);
}

void reportinitcrypt(const cipherbinding *binding, int pass, const char *reason,
                     checktally *tally) {
  if (pass) {
    printf("PASS initcrypt: block size %d, key length %d, context size %d\n", binding->blocksize,
           binding->keylen, binding->ctxsize);
    ++tally->passed;
  } else {
    printf("FAIL initcrypt: %s\n", reason != NULL ? reason : "the plug-in was refused");
    ++tally->failed;
    addfailed(tally, "initcrypt");
  }
}

// A check's body and what it checks, as its child runs them. figure: the
// lines are figures, not a check.
struct checkjob {
  const char *name;
  childbody *body;
  const checkedplugin *plugin;
  int figure;
};

// The line of a check that could not run its body in the child: a FAIL
// line, or for a figure an INFO line that says it was not measured.
static void sayunrun(int fd, const checkjob *job, const char *why, const char *detail) {
  if (job->figure)
    say(fd, "INFO %s: not measured: %s%s\n", job->name, why, detail);
  else
    say(fd, "FAIL %s: %s%s\n", job->name, why, detail);
}

// The check's child: mounts the plug-in as the host does, in this process
// only, runs the body on that binding and releases the module as at the
// end of a run. A plug-in whose sizes differ from the first mounting's
// would be run on buffers made for other sizes, so its check fails.
static int runbody(void *arg, int fd) {
  const checkjob *job = static_cast<const checkjob *>(arg);
  const checkedplugin *p = job->plugin;
  cipherbinding *binding = createbinding();
  if (binding == NULL) {
    sayunrun(fd, job, "not enough memory", "");
    return 0;
  }
  int code = 0;
  char *reason = NULL;
  say(fd, "@the loading of the plug-in or its initcrypt\n");
  if (mountcipher(binding, p->cipher, &reason) != 0) {
    sayunrun(fd, job, "the plug-in could not be mounted again: ",
             reason != NULL ? reason : "no reason given");
  } else if (binding->blocksize != p->binding->blocksize || binding->keylen != p->binding->keylen ||
             binding->ctxsize != p->binding->ctxsize) {
    char sizes[96];
    snprintf(sizes, sizeof sizes, "block size %d, key length %d, context size %d",
             binding->blocksize, binding->keylen, binding->ctxsize);
    sayunrun(fd, job, "initcrypt reported other sizes when mounted again: ", sizes);
  } else {
    checkedplugin mounted = *p;
    mounted.binding = binding;
    code = job->body(&mounted, fd);
    unmapall();
  }
  free(reason);
  say(fd, "@the unloading of the plug-in\n");
  releasebinding(binding);
  return code;
}

static void countfailed(checktally *tally, const char *name) {
  ++tally->failed;
  addfailed(tally, name);
}

// Runs one check's body in a child and prints its lines. A child that
// ended without its whole report (it crashed, hung, or ended the process
// from inside the plug-in) gets a FAIL line that says how it ended and what
// it was doing; one that left a process of the plug-in running fails even
// when its body passed. Sets *keyed when the child reported a key
// accepted. 1 when the check ran out of the time of all checks.
static int runcheck(const char *name, childbody *body, checkedplugin *plugin, int figure,
                    checktally *tally, int *keyed) {
  childrun run;
  checkjob job = {name, body, plugin, figure};
  if (runchild(runbody, &job, plugin->deadline, &run) != 0) {
    printf("FAIL %s: the check's process could not be started\n", name);
    countfailed(tally, name);
    return 0;
  }
  static const char strayed[] =
      "the plug-in started a process that was still running when the check ended; it was "
      "killed";
  int verdict = 0;
  for (char *line = run.reported ? run.text : NULL; line != NULL && *line != '\0';) {
    char *end = strchr(line, '\n');
    size_t length = end != NULL ? static_cast<size_t>(end - line) : strlen(line);
    int pass = strncmp(line, "PASS ", 5) == 0;
    int fail = strncmp(line, "FAIL ", 5) == 0;
    int info = strncmp(line, "INFO ", 5) == 0;
    if (length == 6 && strncmp(line, "=keyed", 6) == 0) {
      if (keyed != NULL) *keyed = 1;
    } else if (run.strays && (pass || (info && figure))) {
      if (figure) {
        printf("INFO %s: not measured: %s\n", name, strayed);
      } else {
        printf("FAIL %s: %s\n", name, strayed);
        countfailed(tally, name);
      }
      verdict = 1;
    } else if (pass || fail || info || strncmp(line, "WARN ", 5) == 0) {
      printf("%.*s\n", static_cast<int>(length), line);
      if (pass) ++tally->passed;
      if (fail) countfailed(tally, name);
      if (!pass && !fail && !info) ++tally->warnings;
      if (pass || fail || info) verdict = 1;
    }
    line = end != NULL ? end + 1 : line + length;
  }
  if (!verdict) {
    char how[96];
    if (run.reported)
      snprintf(how, sizeof how, "the report holds no verdict");
    else
      howended(&run, plugin->timelimit, how, sizeof how);
    const char *doing = NULL;
    size_t doinglength = 0;
    if (figure) {
      printf("INFO %s: not measured: %s\n", name, how);
    } else {
      if (findline(run.text, "@", &doing, &doinglength))
        printf("FAIL %s: %s during %.*s\n", name, how, static_cast<int>(doinglength), doing);
      else
        printf("FAIL %s: %s\n", name, how);
      countfailed(tally, name);
    }
  }
  free(run.text);
  return run.end == CHILD_TIMEDOUT;
}

// Every check after initcrypt, in order, with the figure last.
static const struct {
  const char *name;
  childbody *body;
  int figure;
} laterchecks[] = {
    {"setkey", setkeybody, 0},           {"inverse", inversebody, 0},
    {"independence", independencebody, 0}, {"determinism", determinismbody, 0},
    {"length 0", lengthzerobody, 0},     {"bounds", boundsbody, 0},
    {"throughput", throughputbody, 1},
};

void skipchecks(const char *why, checktally *tally) {
  for (const auto &check : laterchecks) {
    if (check.figure) continue;
    printf("SKIP %s: %s\n", check.name, why);
    ++tally->skipped;
  }
}

void runchecks(checkedplugin *plugin, checktally *tally) {
  int keyed = 0;
  const char *ranout = NULL;
  if (runcheck(laterchecks[0].name, laterchecks[0].body, plugin, 0, tally, &keyed))
    ranout = laterchecks[0].name;
  for (size_t i = 1; i < sizeof laterchecks / sizeof laterchecks[0]; ++i) {
    if (ranout != NULL) {
      if (!laterchecks[i].figure) {
        printf("SKIP %s: no time left, the %d s for all checks ran out in %s\n",
               laterchecks[i].name, plugin->timelimit, ranout);
        ++tally->skipped;
      }
    } else if (keyed) {
      if (runcheck(laterchecks[i].name, laterchecks[i].body, plugin, laterchecks[i].figure,
                   tally, NULL))
        ranout = laterchecks[i].name;
    } else if (!laterchecks[i].figure) {
      printf("SKIP %s: setkey accepted no key\n", laterchecks[i].name);
      ++tally->skipped;
    }
  }
}

int reportverdict(const checktally *tally) {
  int checks = tally->passed + tally->failed + tally->skipped;
  if (tally->failed == 0 && tally->skipped == 0) {
    printf("Verdict: PASS, all %d checks passed", checks);
    if (tally->warnings > 0)
      printf(" (%d warning%s)", tally->warnings, tally->warnings == 1 ? "" : "s");
    printf("\n");
    return 0;
  }
  printf("Verdict: FAIL, %d of %d checks failed", tally->failed, checks);
  if (tally->failed > 0) printf(": %s", tally->failednames);
  if (tally->skipped > 0) printf("; %d skipped", tally->skipped);
  printf("\n");
  return 1;
}
