#include "format/rounds.h"

#include <stddef.h>

static int iswhite(char c) {
  // The C locale's white space.
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' ||
         c == '\r';
}

int convertround(const char *text, int16_t *rounds) {
  if (text == NULL || rounds == NULL) return 1;
  const char *p = text;
  while (iswhite(*p)) ++p;
  int negative = 0;
  if (*p == '+' || *p == '-') {
    negative = (*p == '-');
    ++p;
  }
  // Accumulate in 64 bits and stop growing once the value is past anything a
  // 32-bit count could hold: every such value is out of range anyway, and
  // this way no overflow can bring it back into range.
  int64_t value = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    if (value <= INT64_C(0xFFFFFFFF)) value = value * 10 + (*p - '0');
  }
  if (negative) value = -value;
  if (value < CIPHERPLUGIN_MINROUNDS || value > CIPHERPLUGIN_MAXROUNDS) return 1;
  *rounds = static_cast<int16_t>(value);
  return 0;
}
