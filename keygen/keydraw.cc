/*
 * Turns text into a key length and a time of day into hundredths of a second, and fills a key with
 * the low bytes of successive values from the caller's draw function.
 */
#include "keygen/keydraw.h"

static bool iswhite(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

LONG parsekeylen(const char *arg) {
  const char *p = arg;
  while (iswhite(*p)) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') {
    negative = *p == '-';
    ++p;
  }
  // Unsigned arithmetic wraps modulo 2^32 without undefined behaviour; the
  // conversion to LONG then reads the bits as two's complement.
  ULONG value = 0;
  while (*p >= '0' && *p <= '9') {
    value = value * 10u + static_cast<ULONG>(*p - '0');
    ++p;
  }
  // Text without digits yields 0, with or without a sign.
  if (negative) value = 0u - value;
  return static_cast<LONG>(value);
}

ULONG timevalue(const DATETIME *dt) {
  return ((static_cast<ULONG>(dt->hours) * 60u + dt->minutes) * 60u + dt->seconds) * 100u +
         dt->hundredths;
}

// A result of n consumes 2n + 1 values: from 2, 5, 1 it compares 2, drops 5, compares 1 and
// returns 1.
ULONG warmup(drawfn *draw, void *source) {
  ULONG n = 0;
  for (;;) {
    ULONG g = draw(source);
    if (n >= g) return n;
    (void)draw(source);
    ++n;
  }
}

void drawkey(drawfn *draw, void *source, UCHAR *key, ULONG keylen) {
  for (ULONG k = 0; k < keylen; ++k) key[k] = static_cast<UCHAR>(draw(source) & 0xFFu);
}
