/*
 * Builds printf text in malloc'd buffers and writes names with unprintable bytes shown as \xNN.
 * The stream writers judge characters by the locale and escape only when preparenames found their
 * stream on a terminal, so it has to run before them. hascontrol and escapecontrols share a plain
 * byte test that needs neither locale nor setup.
 */
#include "base/text.h"

#include <locale.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>
#include <wctype.h>

#include "os2/hostcalls.h"

char *formattextv(const char *format, va_list args) {
  va_list again;
  // The measuring call uses up args, so the writing call needs its own copy.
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

// Set once by preparenames, before any thread reads it.
static int nameterminal = 0;
static int errorterminal = 0;

void preparenames(void) {
  setlocale(LC_CTYPE, "");
  ULONG console = 0;
  if (DosQueryConsole(&console) != NO_ERROR) console = 0;
  nameterminal = (console & CONSOLE_STDOUT) != 0;
  errorterminal = (console & CONSOLE_ERRORS) != 0;
}

// The length of the printable character at p (n bytes left), 0 when the
// byte at p begins none.
static size_t printablelength(const char *p, size_t n) {
  // A fresh state each time, so a malformed sequence cannot affect the next character.
  mbstate_t state;
  memset(&state, 0, sizeof state);
  wchar_t wide = 0;
  size_t length = mbrtowc(&wide, p, n, &state);
  if (length == 0 || length == (size_t)-1 || length == (size_t)-2) return 0;
  return iswprint((wint_t)wide) ? length : 0;
}

// Writes text to stream, escaped when terminal is set.
static void putnamesto(FILE *stream, int terminal, const char *text) {
  if (!terminal) {
    fputs(text, stream);
    return;
  }
  size_t n = strlen(text);
  const char *p = text;
  while (n > 0) {
    // iswprint rejects a newline, so it is let through first.
    size_t length = *p == '\n' ? 1 : printablelength(p, n);
    if (length == 0) {
      // Only one byte is escaped before decoding resumes. Without the unsigned char cast, a signed
      // 0x9b would print as ffffff9b.
      fprintf(stream, "\\x%02x", (unsigned)(unsigned char)*p);
      length = 1;
    } else {
      fwrite(p, 1, length, stream);
    }
    p += length;
    n -= length;
  }
}

void putnames(const char *text) { putnamesto(stdout, nameterminal, text); }

void puterrornames(const char *text) { putnamesto(stderr, errorterminal, text); }

void printnames(const char *format, ...) {
  va_list args;
  va_start(args, format);
  char *text = formattextv(format, args);
  va_end(args);
  if (text != NULL) putnames(text);
  free(text);
}

// The bytes of the control character at p: 0 for none.
static size_t controllength(const unsigned char *p) {
  if ((*p >= 1 && *p < 32) || *p == 127) return 1;
  // Reading p[1] stays inside the string: after C2 comes at worst the terminator.
  if (p[0] == 0xC2 && p[1] >= 0x80 && p[1] <= 0x9F) return 2;
  return 0;
}

int hascontrol(const char *name) {
  for (const unsigned char *p = (const unsigned char *)name; *p != 0; p++) {
    if (controllength(p) != 0) return 1;
  }
  return 0;
}

char *escapecontrols(const char *name) {
  size_t length = strlen(name);
  // A byte grows to at most four characters: C2 9B becomes \xc2\x9b, eight for two.
  char *escaped = (char *)malloc(length * 4 + 1);
  if (escaped == NULL) return NULL;
  char *to = escaped;
  for (const unsigned char *p = (const unsigned char *)name; *p != 0;) {
    size_t control = controllength(p);
    if (control == 0) {
      *to++ = (char)*p++;
      continue;
    }
    for (size_t i = 0; i < control; i++, p++) {
      // Size 5 counts snprintf's terminator, which the next write replaces.
      snprintf(to, 5, "\\x%02x", (unsigned)*p);
      to += 4;
    }
  }
  *to = '\0';
  return escaped;
}
