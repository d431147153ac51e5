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
#include "tools/vaultcheck/pluginoutput.h"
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
//
// A check's child does the calls and sends back what they returned and
// left: the comparisons that make a verdict are the parent's. Only what
// the child alone can see (bytes written around a buffer, the speed) comes
// back as its word.

// A word of the child's, and what it is doing now.
#define tell(fd, ...) sendtext((fd), REC_TEXT, __VA_ARGS__)
#define nowdoing(fd, ...) sendtext((fd), REC_DOING, __VA_ARGS__)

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

// ------------------------------------------------------------ call plans

// One call the parent plans: the bytes pool[from, from + span) are placed
// in the child's buffer with lead of them before the address handed to
// the call, len bytes are handed over (in calls of piece bytes, each in a
// buffer of its own, when piece is set), and the span comes back with the
// call's result.
struct plannedcall {
  int decrypting;
  int context;  // which of the plan's keyed contexts
  int rounds;
  long from, span, lead, len, piece;
  char doing[128];  // what the child does, for "during ..."
};

struct callplan {
  int contexts;  // contexts keyed alike, each with a setkey of its own
  unsigned char *pool;
  long poolsize, poolcapacity;
  plannedcall *calls;
  int count, capacity;
  int broken;  // memory ran out while it was made
};

static void initplan(callplan *plan, int contexts) {
  memset(plan, 0, sizeof *plan);
  plan->contexts = contexts;
}

static void freeplan(callplan *plan) {
  free(plan->pool);
  free(plan->calls);
  memset(plan, 0, sizeof *plan);
}

// Room for n more bytes of the pool: their offset, or -1 (the plan is then
// broken).
static long poolroom(callplan *plan, long n) {
  if (plan->broken) return -1;
  if (plan->poolsize + n > plan->poolcapacity) {
    long want = plan->poolcapacity == 0 ? 65536 : plan->poolcapacity;
    while (plan->poolsize + n > want) want *= 2;
    unsigned char *grown = static_cast<unsigned char *>(realloc(plan->pool, static_cast<size_t>(want)));
    if (grown == NULL) {
      plan->broken = 1;
      return -1;
    }
    plan->pool = grown;
    plan->poolcapacity = want;
  }
  long at = plan->poolsize;
  plan->poolsize += n;
  return at;
}

static long addrandom(callplan *plan, uint64_t *random, long n) {
  long at = poolroom(plan, n);
  if (at >= 0) fillrandom(random, plan->pool + at, static_cast<size_t>(n));
  return at;
}

static long addcopy(callplan *plan, const unsigned char *bytes, long n) {
  long at = poolroom(plan, n);
  if (at >= 0) memcpy(plan->pool + at, bytes, static_cast<size_t>(n));
  return at;
}

// Adds a call on the pool's bytes at from: the whole span handed over
// unless len or piece say otherwise. Its index, or -1.
__attribute__((format(printf, 10, 11))) static int addcall(
    callplan *plan, int decrypting, int context, int rounds, long from, long span, long lead,
    long len, long piece, const char *fmt, ...) {
  if (plan->broken || from < 0) {
    plan->broken = 1;
    return -1;
  }
  if (plan->count == plan->capacity) {
    int want = plan->capacity == 0 ? 64 : plan->capacity * 2;
    plannedcall *grown =
        static_cast<plannedcall *>(realloc(plan->calls, static_cast<size_t>(want) * sizeof *grown));
    if (grown == NULL) {
      plan->broken = 1;
      return -1;
    }
    plan->calls = grown;
    plan->capacity = want;
  }
  plannedcall *c = &plan->calls[plan->count];
  c->decrypting = decrypting;
  c->context = context;
  c->rounds = rounds;
  c->from = from;
  c->span = span;
  c->lead = lead;
  c->len = len;
  c->piece = piece;
  va_list args;
  va_start(args, fmt);
  vsnprintf(c->doing, sizeof c->doing, fmt, args);
  va_end(args);
  return plan->count++;
}

// The child's side of a plan: keys its contexts, does its calls in order
// and sends each call's result and span back.
static int executebody(const checkedplugin *p, const void *work, int fd) {
  const callplan *plan = static_cast<const callplan *>(work);
  keyedctx k[2];
  for (int c = 0; c < plan->contexts && c < 2; ++c) {
    nowdoing(fd, "setkey on a fresh zero-filled context");
    int rc = keycontext(p, AT_START, &k[c]);
    if (rc != 0) {
      tell(fd, "fail %s", rc > 0 ? "setkey refused the key" : "not enough memory");
      return 0;
    }
  }
  long most = 1, piece = 1, span = 0;
  for (int i = 0; i < plan->count; ++i) {
    const plannedcall *c = &plan->calls[i];
    if (c->span - c->lead > most) most = c->span - c->lead;
    if (c->piece > piece) piece = c->piece;
    if (c->span > span) span = c->span;
  }
  testbuf buf, one;
  unsigned char *out = static_cast<unsigned char *>(malloc(static_cast<size_t>(span) + 4));
  if (out == NULL || allocbuf(&buf, most) != 0 || allocbuf(&one, piece) != 0) {
    free(out);
    tell(fd, "fail not enough memory");
    return 0;
  }
  for (int i = 0; i < plan->count; ++i) {
    const plannedcall *c = &plan->calls[i];
    unsigned char *cipherctx = k[c->context].cipherctx;
    unsigned char *start = buf.data - c->lead;
    memcpy(start, plan->pool + c->from, static_cast<size_t>(c->span));
    nowdoing(fd, "%s", c->doing);
    int32_t rc = 0;
    if (c->piece > 0) {
      for (long at = 0; at + c->piece <= c->len; at += c->piece) {
        memcpy(one.data, buf.data + at, static_cast<size_t>(c->piece));
        int32_t got = callcipher(c->decrypting, one.data, cipherctx, c->rounds, c->piece);
        if (rc == 0) rc = got;
        memcpy(buf.data + at, one.data, static_cast<size_t>(c->piece));
      }
    } else {
      rc = callcipher(c->decrypting, buf.data, cipherctx, c->rounds, c->len);
    }
    memcpy(out, &rc, sizeof rc);
    memcpy(out + sizeof rc, start, static_cast<size_t>(c->span));
    if (sendrecord(fd, REC_DATA, out, sizeof rc + static_cast<size_t>(c->span)) != 0) break;
  }
  free(out);
  return 0;
}

// ------------------------------------------------- the child-only checks

static int setkeybody(const checkedplugin *p, const void *, int fd) {
  if (p->keypath != NULL) {
    // The key file's text, read once as unvault and vaultpack read it
    // (standard input may be read only once), handed over as they hand it.
    nowdoing(fd, "setkey with key file %s, read as unvault reads it", p->keypath);
    char *reason = NULL;
    int rc = setkeytext(p->binding, p->keytext, p->keypath, &reason);
    tell(fd, "loadkey %d %s", rc, reason != NULL ? reason : "");
    free(reason);
    if (rc != 0) return 0;
  }
  keyedctx k;
  nowdoing(fd, "setkey on a fresh zero-filled context");
  int rc = keycontext(p, AT_START, &k);
  tell(fd, "keyed %d", rc);
  if (rc != 0) return 0;
  // The host never hands over an empty key text; a plug-in that would take
  // one keys itself from nothing.
  nowdoing(fd, "setkey with an empty key text");
  guardedregion empty;
  if (mapregion(&empty, static_cast<size_t>(p->binding->ctxsize)) != 0) {
    tell(fd, "fail not enough memory for the context");
    return 0;
  }
  char nothing[1] = {'\0'};
  tell(fd, "empty %d", static_cast<int>(cipherfn.setkey(nothing, empty.base)));
  return 0;
}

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
  tell(fd, "seen %s of %ld bytes wrote outside the %s, at offset %ld %s (%s, %s)", what, len,
       object, offset, offset < 0 ? "from its start" : "past its end", bufplace, ctxplace);
}

// Only the child sees the bytes around its buffers: it says what it saw
// ("seen clean", or "seen" and the write outside).
static int boundsbody(const checkedplugin *p, const void *, int fd) {
  long b = p->binding->blocksize;
  long ctxsize = p->binding->ctxsize;
  uint64_t random = p->seed ^ 0x5555;
  long lengths[4] = {1, roundup(STATUSSIZE, b) / b, roundup(NAMEFIELDSIZE, b) / b, longestrun(b)};
  for (int where = AT_START; where <= AT_END; ++where) {
    const char *ctxplace = ctxplaces[where];
    keyedctx k;
    nowdoing(fd, "setkey on %s", ctxplace);
    int rc = keycontext(p, where, &k);
    if (rc != 0) {
      tell(fd, "fail %s on %s", rc > 0 ? "setkey refused the key" : "not enough memory",
           ctxplace);
      return 0;
    }
    long offset = 0;
    if (canarybroken(&k.region, k.cipherctx, ctxsize, &offset)) {
      tell(fd, "seen setkey wrote outside the context of %ld bytes, at offset %ld %s (%s)",
           ctxsize, offset, offset < 0 ? "from its start" : "past its end", ctxplace);
      return 0;
    }
    for (int place = 0; place < BUF_PLACES; ++place) {
      for (int i = 0; i < 4; ++i) {
        long n = lengths[i], len = n * b;
        if (i > 0 && n == lengths[i - 1]) continue;
        testbuf buf;
        if (allocbuf(&buf, len + 1) != 0) {
          tell(fd, "fail not enough memory");
          return 0;
        }
        unsigned char *data = place == BUF_ALIGNED     ? buf.region.base
                              : place == BUF_UNALIGNED ? buf.region.base + 1
                                                       : buf.region.base + buf.region.size - len;
        for (int decrypting = 0; decrypting <= 1; ++decrypting) {
          const char *what = callname(decrypting);
          memset(buf.region.base, CANARY, buf.region.size);
          fillrandom(&random, data, static_cast<size_t>(len));
          nowdoing(fd, "%s of %ld bytes, %s, %s", what, len, bufplaces[place], ctxplace);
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
  tell(fd, "seen clean");
  return 0;
}

// How long each figure is measured.
#define MEASURENS 200000000LL
// Runs a pass over: as many chunks as the host deciphers between two reads.
#define PASSRUNS 64

static long long nowns(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

// The speed is measured where the calls are made: "figure R1 R10".
static int throughputbody(const checkedplugin *p, const void *, int fd) {
  long b = p->binding->blocksize;
  long runlen = roundup(CHUNKSIZE, b);
  uint64_t random = p->seed ^ 0x6666;
  keyedctx k;
  testbuf buf;
  int rc = keycontext(p, AT_START, &k);
  if (rc != 0 || allocbuf(&buf, runlen * PASSRUNS) != 0) {
    tell(fd, "fail %s", rc > 0 ? "setkey refused the key" : "not enough memory");
    return 0;
  }
  fillrandom(&random, buf.data, static_cast<size_t>(runlen * PASSRUNS));
  static const int roundset[] = {1, CIPHERPLUGIN_MAXROUNDS};
  double rate[2] = {0, 0};
  for (int r = 0; r < 2; ++r) {
    int rounds = roundset[r];
    nowdoing(fd, "decrypt in runs of %ld bytes, rounds %d, timed", runlen, rounds);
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
  tell(fd, "figure %.1f %.1f", rate[0], rate[1]);
  return 0;
}

// ------------------------------------------------------ the parent's side

static void addfailed(checktally *tally, const char *name) {
  size_t used = strlen(tally->failednames);
  snprintf(tally->failednames + used, sizeof tally->failednames - used, "%s%s",
           used > 0 ? ", " : "", name);
}

static void countfailed(checktally *tally, const char *name) {
  ++tally->failed;
  addfailed(tally, name);
}

void reportinitcrypt(const cipherbinding *binding, int pass, const char *reason,
                     checktally *tally) {
  if (pass) {
    printf("PASS initcrypt: block size %d, key length %d, context size %d\n", binding->blocksize,
           binding->keylen, binding->ctxsize);
    ++tally->passed;
  } else {
    printf("FAIL initcrypt: %s\n", reason != NULL ? reason : "the plug-in was refused");
    countfailed(tally, "initcrypt");
  }
}

// The line of a check that failed: "FAIL <check>: ...".
__attribute__((format(printf, 3, 4))) static void failline(checktally *tally, const char *name,
                                                           const char *fmt, ...) {
  printf("FAIL %s: ", name);
  va_list args;
  va_start(args, fmt);
  vprintf(fmt, args);
  va_end(args);
  printf("\n");
  countfailed(tally, name);
}

// What a child of a check runs: the body on the plug-in as that child
// mounted it, and the work the parent planned for it.
typedef int jobbody(const checkedplugin *plugin, const void *work, int fd);

struct checkjob {
  jobbody *body;
  const void *work;
  const checkedplugin *plugin;
};

// The check's child: mounts the plug-in as the host does, in this process
// only, runs the body on that binding and releases the module as at the
// end of a run. A plug-in whose sizes differ from the first mounting's
// would be run on buffers made for other sizes, so its check fails.
static int runbody(void *arg, int fd) {
  const checkjob *job = static_cast<const checkjob *>(arg);
  const checkedplugin *p = job->plugin;
  cipherbinding *binding = createbinding();
  if (binding == NULL) {
    tell(fd, "fail not enough memory");
    return 0;
  }
  int code = 0;
  char *reason = NULL;
  nowdoing(fd, "the loading of the plug-in or its initcrypt");
  if (mountcipher(binding, p->cipher, &reason) != 0) {
    tell(fd, "fail the plug-in could not be mounted again: %s",
         reason != NULL ? reason : "no reason given");
  } else if (binding->blocksize != p->binding->blocksize || binding->keylen != p->binding->keylen ||
             binding->ctxsize != p->binding->ctxsize) {
    tell(fd, "fail initcrypt reported other sizes when mounted again: block size %d, key length "
             "%d, context size %d",
         binding->blocksize, binding->keylen, binding->ctxsize);
  } else {
    checkedplugin mounted = *p;
    mounted.binding = binding;
    code = job->body(&mounted, job->work, fd);
    unmapall();
  }
  free(reason);
  nowdoing(fd, "the unloading of the plug-in");
  releasebinding(binding);
  return code;
}

static const char strayed[] =
    "the plug-in started a process that was still running when the check ended; it was killed";

// Runs one child of check name: body on work. 0 when the child gave its
// whole report, wrote nothing else into its channel and left no process
// running; *run then holds the report, for the caller to read and free.
// Otherwise the check's FAIL line (for a figure an INFO line) says what
// happened and what the child was doing, and 1 is returned; *ranout is set
// when the time of all checks ran out.
static int runpart(const char *name, jobbody *body, const void *work, checkedplugin *plugin,
                   int figure, checktally *tally, childrun *run, int *ranout,
                   int *keyed) {
  checkjob job = {body, work, plugin};
  if (runchild(runbody, &job, plugin->deadline, run) != 0) {
    if (figure)
      printf("INFO %s: not measured: the check's process could not be started\n", name);
    else
      failline(tally, name, "the check's process could not be started");
    return 1;
  }
  keepoutput(name, run);
  char how[128], why[1024];
  if (run->strays) {
    snprintf(how, sizeof how, "%s", strayed);
    // The key was taken all the same: the checks that need one run, and
    // each says what it left behind.
    if (keyed != NULL && run->reported && findword(run, "keyed", why, sizeof why) &&
        atoi(why) == 0)
      *keyed = 1;
  } else if (run->reported) {
    if (!findword(run, "fail", why, sizeof why)) return 0;
    // The child could not do what was planned (no memory, a refused key):
    // in its words.
    if (figure)
      printf("INFO %s: not measured: %s\n", name, why);
    else
      failline(tally, name, "%s", why);
    freechildrun(run);
    return 1;
  } else {
    howended(run, plugin->timelimit, how, sizeof how);
    if (run->end == CHILD_TIMEDOUT) *ranout = 1;
  }
  childrecord doing;
  int during = !run->strays && lastrecord(run, REC_DOING, &doing);
  if (figure) {
    printf("INFO %s: not measured: %s\n", name, how);
  } else if (during) {
    failline(tally, name, "%s during %.*s", how, static_cast<int>(doing.length),
             reinterpret_cast<const char *>(doing.data));
  } else {
    failline(tally, name, "%s", how);
  }
  freechildrun(run);
  return 1;
}

// What came back of a plan's calls: for each, what it returned and the
// bytes of its span.
struct planresults {
  childrun run;
  int32_t *rc;
  const unsigned char **bytes;
};

static void freeresults(planresults *results) {
  free(results->rc);
  free(results->bytes);
  freechildrun(&results->run);
}

// Runs a plan in a child of check name and takes its results. 0 when every
// call's result came back whole; otherwise the check's FAIL line is out
// and nothing is left to free.
static int runplan(const char *name, const callplan *plan, checkedplugin *plugin,
                   checktally *tally, planresults *results, int *ranout) {
  memset(results, 0, sizeof *results);
  if (plan->broken) {
    failline(tally, name, "not enough memory");
    return 1;
  }
  if (runpart(name, executebody, plan, plugin, 0, tally, &results->run, ranout, NULL) != 0) return 1;
  size_t count = static_cast<size_t>(plan->count > 0 ? plan->count : 1);
  results->rc = static_cast<int32_t *>(calloc(count, sizeof *results->rc));
  results->bytes =
      static_cast<const unsigned char **>(calloc(count, sizeof *results->bytes));
  if (results->rc == NULL || results->bytes == NULL) {
    freeresults(results);
    failline(tally, name, "not enough memory");
    return 1;
  }
  int got = 0;
  size_t at = 0;
  childrecord r;
  while (nextrecord(&results->run, &at, &r)) {
    if (r.type != REC_DATA) continue;
    if (got == plan->count ||
        r.length != sizeof(int32_t) + static_cast<size_t>(plan->calls[got].span)) {
      got = -1;
      break;
    }
    memcpy(&results->rc[got], r.data, sizeof(int32_t));
    results->bytes[got] = r.data + sizeof(int32_t);
    ++got;
  }
  if (got != plan->count) {
    freeresults(results);
    failline(tally, name, "the check's process sent back %s results than it made calls",
             got < 0 ? "other" : "fewer");
    return 1;
  }
  return 0;
}

// ------------------------------------------------------------------ setkey

// The child keys a context with the key (a key file first loaded as unvault
// loads it) and then tries an empty key text; the verdict is made here from
// what setkey returned.
static void checksetkey(checkedplugin *p, checktally *tally, int *ranout, int *keyed) {
  static const char name[] = "setkey";
  int keylen = p->binding->keylen;
  if (keylen == 0) {
    failline(tally, name, "key length 0: the host refuses every key without calling setkey, so "
                          "no vault can be restored");
    return;
  }
  childrun run;
  if (runpart(name, setkeybody, NULL, p, 0, tally, &run, ranout, keyed) != 0) return;
  char word[1024];
  int rc = 0;
  if (p->keypath != NULL) {
    char *reason = NULL;
    if (!findword(&run, "loadkey", word, sizeof word) ||
        (rc = static_cast<int>(strtol(word, &reason, 10))) != 0) {
      if (reason != NULL && *reason == ' ' && reason[1] != '\0')
        failline(tally, name, "%s", reason + 1);
      else
        failline(tally, name, "the key in key file %s was refused (%d)", p->keypath, rc);
      freechildrun(&run);
      return;
    }
  }
  const char *which = p->keypath != NULL ? "the key of key file" : "a random key of";
  if (!findword(&run, "keyed", word, sizeof word)) {
    failline(tally, name, "the check's process said nothing of setkey");
  } else if ((rc = atoi(word)) < 0) {
    failline(tally, name, "not enough memory for the context");
  } else if (rc != 0) {
    if (p->keypath != NULL)
      failline(tally, name, "refused %s %s (returned %d)", which, p->keypath, rc);
    else
      failline(tally, name, "refused %s %d bytes, %d hexadecimal digits (returned %d)", which,
               keylen, 2 * keylen, rc);
  } else {
    *keyed = 1;
    int emptyrc = 0;
    if (!findword(&run, "empty", word, sizeof word))
      failline(tally, name, "the check's process said nothing of the empty key text");
    else if ((emptyrc = atoi(word)) == 0)
      failline(tally, name, "accepts an empty key text (returned 0)");
    else if (p->keypath != NULL)
      printf("PASS setkey: accepts %s %s, refuses an empty key (returned %d)\n", which,
             p->keypath, emptyrc);
    else
      printf("PASS setkey: accepts %s %d bytes, refuses an empty key (returned %d)\n", which,
             keylen, emptyrc);
    if (emptyrc != 0) ++tally->passed;
  }
  freechildrun(&run);
}

// ----------------------------------------------------------------- inverse

// Random data is enciphered in one process and deciphered in another, as
// vaultpack and unvault do; the parent compares what comes back with what
// it sent.
static void checkinverse(checkedplugin *p, checktally *tally, int *ranout) {
  static const char name[] = "inverse";
  long b = p->binding->blocksize;
  uint64_t random = p->seed ^ 0x1111;
  runset runs;
  makeruns(b, &runs);
  long longest = runs.blocks[runs.count - 1];
  callplan encipher, decipher;
  initplan(&encipher, 1);
  initplan(&decipher, 1);
  planresults enciphered, deciphered;
  memset(&enciphered, 0, sizeof enciphered);
  memset(&deciphered, 0, sizeof deciphered);
  long calls = 0, unchanged = 0;
  for (int rounds = CIPHERPLUGIN_MINROUNDS; rounds <= CIPHERPLUGIN_MAXROUNDS; ++rounds) {
    for (int i = 0; i < runs.count; ++i) {
      long n = runs.blocks[i], len = n * b;
      addcall(&encipher, 0, 0, rounds, addrandom(&encipher, &random, len), len, 0, len, 0,
              "encrypt of %ld bytes (%ld %s), rounds %d", len, n, blockword(n), rounds);
    }
  }
  if (runplan(name, &encipher, p, tally, &enciphered, ranout) != 0) goto done;
  for (int i = 0; i < encipher.count; ++i) {
    const plannedcall *c = &encipher.calls[i];
    if (enciphered.rc[i] != 0) {
      failline(tally, name, "encrypt returned %d for %ld bytes, rounds %d",
               static_cast<int>(enciphered.rc[i]), c->len, c->rounds);
      goto done;
    }
    ++calls;
    if (memcmp(enciphered.bytes[i], encipher.pool + c->from, static_cast<size_t>(c->len)) == 0)
      ++unchanged;
    long n = c->len / b;
    addcall(&decipher, 1, 0, c->rounds, addcopy(&decipher, enciphered.bytes[i], c->len), c->len,
            0, c->len, 0, "decrypt of %ld bytes (%ld %s) enciphered in another process, rounds %d",
            c->len, n, blockword(n), c->rounds);
  }
  if (runplan(name, &decipher, p, tally, &deciphered, ranout) != 0) goto done;
  for (int i = 0; i < decipher.count; ++i) {
    const plannedcall *c = &decipher.calls[i];
    long n = c->len / b;
    if (deciphered.rc[i] != 0) {
      failline(tally, name, "decrypt returned %d for %ld bytes, rounds %d",
               static_cast<int>(deciphered.rc[i]), c->len, c->rounds);
      goto done;
    }
    long at = firstdifference(deciphered.bytes[i], encipher.pool + encipher.calls[i].from, c->len);
    if (at >= 0) {
      failline(tally, name,
               "decrypt(encrypt(x)) differs from x at byte %ld of a run of %ld %s (%ld bytes), "
               "rounds %d",
               at, n, blockword(n), c->len, c->rounds);
      goto done;
    }
  }
  printf("PASS inverse: decrypt(encrypt(x)) = x for rounds %d to %d, runs of 1 to %ld %s (%d "
         "lengths), each enciphered and deciphered in processes of their own\n",
         CIPHERPLUGIN_MINROUNDS, CIPHERPLUGIN_MAXROUNDS, longest, blockword(longest), runs.count);
  ++tally->passed;
  if (unchanged == calls) {
    printf("WARN unchanged: encrypt left the data unchanged in all %ld calls: vaults would hold "
           "their files as they are\n", calls);
    ++tally->warnings;
  }
done:
  freeresults(&enciphered);
  freeresults(&deciphered);
  freeplan(&encipher);
  freeplan(&decipher);
}

// ------------------------------------------------------------ independence

// Runs of blocks are deciphered whole in one process and block by block,
// each block in a buffer of its own, in another; so are the runs the host
// makes of a data area, one per 4096-byte chunk. The parent compares.
static void checkindependence(checkedplugin *p, checktally *tally, int *ranout) {
  static const char name[] = "independence";
  long b = p->binding->blocksize;
  uint64_t random = p->seed ^ 0x2222;
  runset runs;
  makeruns(b, &runs);
  long longest = runs.blocks[runs.count - 1];
  // The data area the host's runs are played over.
  long total = AREACHUNKS * CHUNKSIZE + AREATAIL;
  long area = roundup(total, b);
  static const int roundset[] = {1, 3, CIPHERPLUGIN_MAXROUNDS};
  static const int arearounds[] = {1, CIPHERPLUGIN_MAXROUNDS};
  callplan whole, alone;
  initplan(&whole, 1);
  initplan(&alone, 1);
  planresults inrun, byblock;
  memset(&inrun, 0, sizeof inrun);
  memset(&byblock, 0, sizeof byblock);
  int firstchunk = 0;  // the first call of whole that is a chunk's run
  int overlaps = 0;
  for (int rounds : roundset) {
    for (int i = 0; i < runs.count; ++i) {
      long n = runs.blocks[i], len = n * b;
      if (n < 2) continue;
      long stored = addrandom(&whole, &random, len);
      addcall(&whole, 1, 0, rounds, stored, len, 0, len, 0,
              "decrypt of a run of %ld blocks, rounds %d", n, rounds);
      addcall(&alone, 1, 0, rounds, addcopy(&alone, whole.pool + stored, len), len, 0, len, b,
              "decrypt of each block of a run of %ld blocks alone, rounds %d", n, rounds);
    }
  }
  firstchunk = whole.count;
  for (int rounds : arearounds) {
    long stored = addrandom(&alone, &random, area);
    addcall(&alone, 1, 0, rounds, stored, area, 0, area, b,
            "decrypt of each block of a %ld-byte data area alone, rounds %d", area, rounds);
    for (long c = 0; c * CHUNKSIZE < total; ++c) {
      long offset = c * CHUNKSIZE;
      long length = total - offset < CHUNKSIZE ? total - offset : CHUNKSIZE;
      long start = offset / b * b;
      long end = roundup(offset + length, b);
      long from = stored >= 0 ? addcopy(&whole, alone.pool + stored + start, end - start) : -1;
      addcall(&whole, 1, 0, rounds, from, end - start, 0, end - start, 0,
              "decrypt of chunk %ld's run, bytes %ld to %ld of the data area, rounds %d", c,
              start, end, rounds);
    }
  }
  if (runplan(name, &whole, p, tally, &inrun, ranout) != 0 ||
      runplan(name, &alone, p, tally, &byblock, ranout) != 0)
    goto done;
  for (int i = 0; i < firstchunk; ++i) {
    const plannedcall *c = &whole.calls[i];
    long at = firstdifference(inrun.bytes[i], byblock.bytes[i], c->len);
    if (at >= 0) {
      failline(tally, name, "block %ld of a run of %ld blocks deciphers differently in the run "
                            "than alone (rounds %d)", at / b, c->len / b, c->rounds);
      goto done;
    }
  }
  for (int i = firstchunk, a = firstchunk; a < alone.count; ++a) {
    const unsigned char *deciphered = byblock.bytes[a];
    long previousend = 0;
    for (long c = 0; c * CHUNKSIZE < total; ++c, ++i) {
      const plannedcall *call = &whole.calls[i];
      long offset = c * CHUNKSIZE;
      long start = offset / b * b;
      long end = start + call->len;
      long at = firstdifference(inrun.bytes[i], deciphered + start, call->len);
      if (at >= 0) {
        long block = (start + at) / b;
        if (start + at < previousend)
          failline(tally, name, "block %ld of the data area, deciphered again from its stored "
                                "bytes as the first block of chunk %ld's run, differs from the "
                                "previous run's result (rounds %d)", block, c, call->rounds);
        else
          failline(tally, name, "block %ld of the data area deciphers differently in chunk "
                                "%ld's run than alone (rounds %d)", block, c, call->rounds);
        goto done;
      }
      if (start < previousend) ++overlaps;
      previousend = end;
    }
  }
  printf("PASS independence: runs of 2 to %ld blocks decipher as their blocks alone; the host's "
         "chunk runs agree%s\n", longest,
         overlaps > 0 ? ", blocks shared by two runs decipher alike both times"
                      : " (no block is shared by two runs at this block size)");
  ++tally->passed;
done:
  freeresults(&inrun);
  freeresults(&byblock);
  freeplan(&whole);
  freeplan(&alone);
}

// ------------------------------------------------------------- determinism

// The same bytes through repeated calls, after calls on other data, on a
// second context keyed alike, and in another process keyed alike.
static void checkdeterminism(checkedplugin *p, checktally *tally, int *ranout) {
  static const char name[] = "determinism";
  long b = p->binding->blocksize;
  uint64_t random = p->seed ^ 0x3333;
  long longest = longestrun(b);
  static const int roundset[] = {1, CIPHERPLUGIN_MAXROUNDS};
  const long lengths[] = {1, longest};
  static const char *const hows[] = {
      "a second call on the same context, after a call on other data",
      "a fresh context keyed alike",
      "the first context again, after calls on the second",
      "a context keyed alike in another process",
  };
  // For each case: the first call's index in here, those of the three that
  // follow it; the call in the other process has the case's index there.
  struct {
    int first, again[3];
  } cases[8];
  int count = 0;
  callplan here, there;
  initplan(&here, 2);
  initplan(&there, 1);
  planresults mine, theirs;
  memset(&mine, 0, sizeof mine);
  memset(&theirs, 0, sizeof theirs);
  for (int decrypting = 0; decrypting <= 1; ++decrypting) {
    const char *what = callname(decrypting);
    for (int rounds : roundset) {
      for (long n : lengths) {
        long len = n * b;
        long x = addrandom(&here, &random, len), y = addrandom(&here, &random, len);
        const int contexts[3] = {0, 1, 0};
        cases[count].first = addcall(&here, decrypting, 0, rounds, x, len, 0, len, 0,
                                     "%s of the same %ld bytes, rounds %d, again and again", what,
                                     len, rounds);
        for (int k = 0; k < 3; ++k) {
          addcall(&here, decrypting, contexts[k], rounds, y, len, 0, len, 0,
                  "%s of other %ld bytes, rounds %d", what, len, rounds);
          cases[count].again[k] =
              addcall(&here, decrypting, contexts[k], rounds, x, len, 0, len, 0,
                      "%s of the same %ld bytes, rounds %d, again and again", what, len, rounds);
        }
        addcall(&there, decrypting, 0, rounds, x >= 0 ? addcopy(&there, here.pool + x, len) : -1,
                len, 0, len, 0, "%s of the same %ld bytes in another process, rounds %d", what,
                len, rounds);
        ++count;
      }
    }
  }
  if (runplan(name, &here, p, tally, &mine, ranout) != 0 ||
      runplan(name, &there, p, tally, &theirs, ranout) != 0)
    goto done;
  for (int i = 0; i < count; ++i) {
    const plannedcall *c = &here.calls[cases[i].first];
    const unsigned char *first = mine.bytes[cases[i].first];
    const unsigned char *others[4] = {mine.bytes[cases[i].again[0]],
                                      mine.bytes[cases[i].again[1]],
                                      mine.bytes[cases[i].again[2]], theirs.bytes[i]};
    for (int k = 0; k < 4; ++k) {
      long at = firstdifference(others[k], first, c->len);
      if (at >= 0) {
        failline(tally, name, "%s of the same %ld bytes gave other bytes (from byte %ld) on %s, "
                              "rounds %d", callname(c->decrypting), c->len, at, hows[k],
                 c->rounds);
        goto done;
      }
    }
  }
  printf("PASS determinism: repeated calls, a fresh context keyed alike and another process "
         "keyed alike give the same bytes\n");
  ++tally->passed;
done:
  freeresults(&mine);
  freeresults(&theirs);
  freeplan(&here);
  freeplan(&there);
}

// ---------------------------------------------------------------- length 0

// A call with len 0 must leave its buffer, and the bytes around it, as they
// were: the whole page comes back and is compared here.
static void checklengthzero(checkedplugin *p, checktally *tally, int *ranout) {
  static const char name[] = "length 0";
  long b = p->binding->blocksize;
  uint64_t random = p->seed ^ 0x4444;
  long span = static_cast<long>(guardedsize(static_cast<size_t>(b) + 2 * SLACK));
  static const int roundset[] = {1, CIPHERPLUGIN_MAXROUNDS};
  callplan plan;
  initplan(&plan, 1);
  planresults results;
  memset(&results, 0, sizeof results);
  for (int decrypting = 0; decrypting <= 1; ++decrypting)
    for (int rounds : roundset)
      addcall(&plan, decrypting, 0, rounds, addrandom(&plan, &random, span), span, SLACK, 0, 0,
              "%s with len 0, rounds %d", callname(decrypting), rounds);
  if (runplan(name, &plan, p, tally, &results, ranout) != 0) goto done;
  for (int i = 0; i < plan.count; ++i) {
    const plannedcall *c = &plan.calls[i];
    if (results.rc[i] != 0) {
      failline(tally, name, "%s with len 0 returned %d (rounds %d)", callname(c->decrypting),
               static_cast<int>(results.rc[i]), c->rounds);
      goto done;
    }
    long at = firstdifference(results.bytes[i], plan.pool + c->from, c->span);
    if (at >= 0) {
      failline(tally, name, "%s with len 0 changed byte %ld of the buffer (rounds %d)",
               callname(c->decrypting), at, c->rounds);
      goto done;
    }
  }
  printf("PASS length 0: encrypt and decrypt accept len 0 and leave the buffer untouched\n");
  ++tally->passed;
done:
  freeresults(&results);
  freeplan(&plan);
}

// ------------------------------------------------------------------ bounds

// What only the check's process sees: the guard pages make a fault the
// parent sees as the child's end, the bytes around the buffers are the
// child's word, and the lines say so.
static void checkbounds(checkedplugin *p, checktally *tally, int *ranout) {
  static const char name[] = "bounds";
  childrun run;
  if (runpart(name, boundsbody, NULL, p, 0, tally, &run, ranout, NULL) != 0) return;
  char seen[1024];
  long b = p->binding->blocksize;
  if (!findword(&run, "seen", seen, sizeof seen))
    failline(tally, name, "the check's process said nothing of what it saw");
  else if (strcmp(seen, "clean") != 0)
    failline(tally, name, "%s, as the check's process reports", seen);
  else {
    printf("PASS bounds: no write outside the buffer or the context, with either at aligned and "
           "unaligned starts and against guard pages, runs of %ld to %ld bytes, as the check's "
           "process reports\n", b, longestrun(b) * b);
    ++tally->passed;
  }
  freechildrun(&run);
}

// -------------------------------------------------------------- throughput

static void checkthroughput(checkedplugin *p, checktally *tally, int *ranout) {
  static const char name[] = "throughput";
  childrun run;
  if (runpart(name, throughputbody, NULL, p, 1, tally, &run, ranout, NULL) != 0) return;
  char figure[1024];
  double one = 0, ten = 0;
  if (!findword(&run, "figure", figure, sizeof figure) || sscanf(figure, "%lf %lf", &one, &ten) != 2)
    printf("INFO throughput: not measured: the check's process gave no figure\n");
  else
    printf("INFO throughput: decrypt %.1f MiB/s at %d round, %.1f MiB/s at %d rounds, in runs of "
           "%ld bytes, as the check's process measured\n", one, CIPHERPLUGIN_MINROUNDS, ten,
           CIPHERPLUGIN_MAXROUNDS, roundup(CHUNKSIZE, p->binding->blocksize));
  freechildrun(&run);
}

// ------------------------------------------------------------ the checks

typedef void checkfn(checkedplugin *p, checktally *tally, int *ranout);

// Every check after setkey, in order, with the figure last.
static const struct {
  const char *name;
  checkfn *check;
  int figure;
} laterchecks[] = {
    {"inverse", checkinverse, 0},   {"independence", checkindependence, 0},
    {"determinism", checkdeterminism, 0}, {"length 0", checklengthzero, 0},
    {"bounds", checkbounds, 0},     {"throughput", checkthroughput, 1},
};

void skipchecks(const char *why, checktally *tally) {
  printf("SKIP setkey: %s\n", why);
  ++tally->skipped;
  for (const auto &check : laterchecks) {
    if (check.figure) continue;
    printf("SKIP %s: %s\n", check.name, why);
    ++tally->skipped;
  }
}

void runchecks(checkedplugin *plugin, checktally *tally) {
  int keyed = 0, ranout = 0;
  const char *ranoutin = NULL;
  checksetkey(plugin, tally, &ranout, &keyed);
  if (ranout) ranoutin = "setkey";
  for (const auto &check : laterchecks) {
    if (ranoutin != NULL) {
      if (!check.figure) {
        printf("SKIP %s: no time left, the %d s for all checks ran out in %s\n", check.name,
               plugin->timelimit, ranoutin);
        ++tally->skipped;
      }
    } else if (keyed) {
      check.check(plugin, tally, &ranout);
      if (ranout) ranoutin = check.name;
    } else if (!check.figure) {
      printf("SKIP %s: setkey accepted no key\n", check.name);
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
