/*
 * Formats in two passes: vsnprintf without a buffer measures the text, then a second call fills an
 * allocation of that size.
 */
#include "common/text.h"

#include <stdio.h>
#include <stdlib.h>

char *formattextv(const char *format, va_list args) {
  va_list again;
  // The measuring pass uses up args, so the second pass needs its own copy.
  va_copy(again, args);
  int length = vsnprintf(NULL, 0, format, args);
  char *text = NULL;
  if (length >= 0) {
    text = (char *)malloc((size_t)length + 1);
    if (text != NULL) vsnprintf(text, (size_t)length + 1, format, again);
  }
  va_end(again);
  return text;
}

char *formattext(const char *format, ...) {
  va_list args;
  va_start(args, format);
  char *text = formattextv(format, args);
  va_end(args);
  return text;
}
