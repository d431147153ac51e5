/* A keyed toy cipher for tests, built as several plug-ins from this one file.

   The block size comes from TC_BLOCKSIZE (default 16). Each round r adds
   key[(j + r) % 16] + j to byte j of every block, then reverses the block's
   byte order; decrypt undoes the rounds in reverse. A byte's transform thus
   depends on its position in the block, on the key and on the round count,
   so a wrong block geometry, a run that does not start on a block boundary,
   a wrong key or a wrong round count all garble the output.

   Key: 16 bytes, the key text must begin with 32 hexadecimal digits (either
   case); anything behind them is ignored. setkey also checks that it was
   given a zero-filled context, and decrypt that it is handed whole blocks,
   1 to 10 rounds and a keyed context.

   When VAULTTEST_LOG names a file, every call appends one line to it:
     initcrypt
     setkey <key text, bytes outside '!'..'~' and '\' written as \xHH>
     decrypt <len> <rounds>
     encrypt <len> <rounds>

   Variants (compile definitions):
     TC_BLOCKSIZE=n  block size (0, negative or 16384 for faulty plug-ins)
     TC_KEYLEN=n     key length reported by initcrypt (default 16)
     TC_CTXSIZE=n    context size reported by initcrypt (default 32)
     TC_NOENCRYPT    no encrypt export
     TC_INITFAIL     initcrypt reports its sizes but returns 5
     TC_KEYREFUSE    setkey always returns 9
     TC_IDENTITY     any key accepted; encrypt and decrypt change nothing
     TC_HEADERFAIL   decrypt returns 7 for every call
     TC_DATAFAIL     decrypt deciphers every run, but returns 11 for a run
                     whose length is neither the name block's nor the info
                     block's
     TC_KEYEDIDENTITY  keyed and checked like the test cipher, but encrypt
                     and decrypt change nothing
     TC_OVERRUN      decrypt also changes the byte just behind its buffer
     TC_UNDERRUN     encrypt also changes the byte just before its buffer
     TC_POSITIONAL   each block's transform also depends on the block's
                     place in the call, so a run does not decipher as its
                     blocks alone
     TC_NOINVERT     decrypt takes the key one byte off, so it does not undo
                     encrypt
     TC_VERSION2     exports cipherversion (contract version 2): its state is
                     all in the context, so contexts are independent
     TC_CONTRACT=n   with TC_VERSION2, cipherversion returns n (default 2)
     TC_SHAREDSCRATCH  claims version 2 too, but encrypt and decrypt
                     transform the buffer in one scratch buffer of the
                     module's, yielding the processor half way: calls on
                     several threads at once garble one another's bytes */
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "cipherplugin.h"

#ifndef TC_BLOCKSIZE
#define TC_BLOCKSIZE 16
#endif
#ifndef TC_KEYLEN
#define TC_KEYLEN 16
#endif
#ifndef TC_CTXSIZE
#define TC_CTXSIZE 32
#endif

/* The variant switches as plain values, so that every variant compiles the
   same code paths. */
#ifdef TC_INITFAIL
#define INITFAIL 1
#else
#define INITFAIL 0
#endif
#ifdef TC_KEYREFUSE
#define KEYREFUSE 1
#else
#define KEYREFUSE 0
#endif
#ifdef TC_IDENTITY
#define IDENTITY 1
#else
#define IDENTITY 0
#endif
#ifdef TC_HEADERFAIL
#define HEADERFAIL 1
#else
#define HEADERFAIL 0
#endif
#ifdef TC_DATAFAIL
#define DATAFAIL 1
#else
#define DATAFAIL 0
#endif

#ifdef TC_KEYEDIDENTITY
#define KEYEDIDENTITY 1
#else
#define KEYEDIDENTITY 0
#endif
#ifdef TC_OVERRUN
#define OVERRUN 1
#else
#define OVERRUN 0
#endif
#ifdef TC_UNDERRUN
#define UNDERRUN 1
#else
#define UNDERRUN 0
#endif
#ifdef TC_POSITIONAL
#define POSITIONAL 1
#else
#define POSITIONAL 0
#endif
#ifdef TC_NOINVERT
#define NOINVERT 1
#else
#define NOINVERT 0
#endif

#ifdef TC_SHAREDSCRATCH
#define SHAREDSCRATCH 1
#define TC_VERSION2
#else
#define SHAREDSCRATCH 0
#endif

/* Not const: the faulty variants have a block size of 0, which must not
   become a constant division by zero in code they never run. */
static int blocksize_ = TC_BLOCKSIZE;

#define KEYBYTES 16
#define KEYED_MAGIC 0x4b455945u

/* Result codes, distinct so that a test can tell which check refused. */
#define TC_BADKEY 3
#define TC_DIRTYCTX 4
#define TC_INITFAILED 5
#define TC_NOTKEYED 5
#define TC_BADLENGTH 6
#define TC_HEADERFAILED 7
#define TC_BADROUNDS 8
#define TC_KEYREFUSED 9
#define TC_DATAFAILED 11

struct tcstate {
  unsigned char key[KEYBYTES];
  unsigned int magic;
};

static FILE *openlog(void) {
  const char *path = getenv("VAULTTEST_LOG");
  if (path == NULL || *path == '\0') return NULL;
  return fopen(path, "a");
}

static void logcall(const char *what, int32_t len, int32_t rounds) {
  FILE *f = openlog();
  if (f == NULL) return;
  fprintf(f, "%s %ld %ld\n", what, (long)len, (long)rounds);
  fclose(f);
}

int32_t initcrypt(int16_t *blocksize, int16_t *keylen, int16_t *ctxsize) {
  FILE *f = openlog();
  if (f != NULL) {
    fputs("initcrypt\n", f);
    fclose(f);
  }
  *blocksize = (int16_t)(TC_BLOCKSIZE);
  *keylen = (int16_t)(TC_KEYLEN);
  *ctxsize = (int16_t)(TC_CTXSIZE);
  return INITFAIL ? TC_INITFAILED : 0;
}

static int hexvalue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

int32_t setkey(char *keytext, void *ctx) {
  FILE *f = openlog();
  if (f != NULL) {
    fputs("setkey ", f);
    for (const unsigned char *p = (const unsigned char *)keytext; *p; ++p) {
      if (*p < '!' || *p > '~' || *p == '\\') {
        fprintf(f, "\\x%02x", *p);
      } else {
        fputc(*p, f);
      }
    }
    fputc('\n', f);
    fclose(f);
  }
  if (KEYREFUSE) return TC_KEYREFUSED;

  const unsigned char *c = (const unsigned char *)ctx;
  for (size_t i = 0; i < sizeof(struct tcstate); ++i) {
    if (c[i] != 0) return TC_DIRTYCTX;
  }
  struct tcstate state;
  memset(&state, 0, sizeof state);
  if (!IDENTITY) {
    /* Stops at the first character that is not a hex digit, the
       terminating zero of a short key text included. */
    for (int i = 0; i < KEYBYTES; ++i) {
      int hi = hexvalue((unsigned char)keytext[2 * i]);
      if (hi < 0) return TC_BADKEY;
      int lo = hexvalue((unsigned char)keytext[2 * i + 1]);
      if (lo < 0) return TC_BADKEY;
      state.key[i] = (unsigned char)(hi * 16 + lo);
    }
  }
  state.magic = KEYED_MAGIC;
  memcpy(ctx, &state, sizeof state);
  return 0;
}

/* Checks shared by both directions; 0 when the call may go ahead. */
static int32_t checkcall(const void *ctx, int32_t rounds, int32_t len) {
  const struct tcstate *state = (const struct tcstate *)ctx;
  if (blocksize_ <= 0) return TC_BADLENGTH;
  if (state->magic != KEYED_MAGIC) return TC_NOTKEYED;
  if (rounds < 1 || rounds > 10) return TC_BADROUNDS;
  if (len < 0 || len % blocksize_ != 0) return TC_BADLENGTH;
  return 0;
}

static void reverse(unsigned char *b) {
  for (int i = 0, j = blocksize_ - 1; i < j; ++i, --j) {
    unsigned char t = b[i];
    b[i] = b[j];
    b[j] = t;
  }
}

#ifndef TC_NOENCRYPT
static void encipher(unsigned char *buf, const struct tcstate *s,
                     int32_t rounds, int32_t len) {
  for (int32_t off = 0; off < len; off += blocksize_) {
    unsigned char *b = buf + off;
    const int place = POSITIONAL ? (int)(off / blocksize_) : 0;
    for (int32_t r = 0; r < rounds; ++r) {
      for (int j = 0; j < blocksize_; ++j) {
        b[j] = (unsigned char)(b[j] + s->key[(j + r) % KEYBYTES] + j + place);
      }
      reverse(b);
    }
  }
}
#endif

static void decipher(unsigned char *buf, const struct tcstate *s,
                     int32_t rounds, int32_t len) {
  const int shift = NOINVERT ? 1 : 0;
  for (int32_t off = 0; off < len; off += blocksize_) {
    unsigned char *b = buf + off;
    const int place = POSITIONAL ? (int)(off / blocksize_) : 0;
    for (int32_t r = rounds - 1; r >= 0; --r) {
      reverse(b);
      for (int j = 0; j < blocksize_; ++j) {
        b[j] = (unsigned char)(b[j] - s->key[(j + r + shift) % KEYBYTES] - j - place);
      }
    }
  }
}

/* The one scratch buffer of TC_SHAREDSCRATCH: room for the longest run. */
static unsigned char scratch_[4096 + 2 * 16383];

/* Runs transform on the len bytes of buf: in place, or with
   TC_SHAREDSCRATCH through the module's one scratch buffer, letting
   another thread run while the bytes lie there. */
static void inscratch(void (*transform)(unsigned char *, const struct tcstate *,
                                        int32_t, int32_t),
                      unsigned char *buf, const struct tcstate *s,
                      int32_t rounds, int32_t len) {
  if (!SHAREDSCRATCH || len <= 0 || (size_t)len > sizeof scratch_) {
    transform(buf, s, rounds, len);
    return;
  }
  memcpy(scratch_, buf, (size_t)len);
  sched_yield();
  transform(scratch_, s, rounds, len);
  sched_yield();
  memcpy(buf, scratch_, (size_t)len);
}

#ifdef TC_VERSION2
#ifndef TC_CONTRACT
#define TC_CONTRACT 2
#endif
int32_t cipherversion(void) { return TC_CONTRACT; }
#endif

#ifndef TC_NOENCRYPT
int32_t encrypt(void *buf, void *ctx, int32_t rounds, int32_t len) {
  logcall("encrypt", len, rounds);
  int32_t rc = checkcall(ctx, rounds, len);
  if (rc != 0) return rc;
  if (!IDENTITY && !KEYEDIDENTITY)
    inscratch(encipher, (unsigned char *)buf, (const struct tcstate *)ctx, rounds, len);
  if (UNDERRUN && len > 0) ((unsigned char *)buf)[-1] ^= 0x5a;
  return 0;
}
#endif

int32_t decrypt(void *buf, void *ctx, int32_t rounds, int32_t len) {
  logcall("decrypt", len, rounds);
  if (HEADERFAIL) return TC_HEADERFAILED;
  int32_t rc = checkcall(ctx, rounds, len);
  if (rc != 0) return rc;
  if (!IDENTITY && !KEYEDIDENTITY)
    inscratch(decipher, (unsigned char *)buf, (const struct tcstate *)ctx, rounds, len);
  if (OVERRUN && len > 0) ((unsigned char *)buf)[len] ^= 0x5a;
  if (DATAFAIL) {
    const int32_t nameblock = ((blocksize_ + 259) / blocksize_) * blocksize_;
    const int32_t infoblock = ((blocksize_ + 23) / blocksize_) * blocksize_;
    if (len != nameblock && len != infoblock) return TC_DATAFAILED;
  }
  return 0;
}
