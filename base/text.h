// Formatted text in a fresh buffer of the size it needs, and names
// written so that none reaches a terminal raw.
#ifndef BASE_TEXT_H
#define BASE_TEXT_H

#include <stdarg.h>

// The text printf would print, malloc'd; NULL when memory is short. The
// caller frees it.
__attribute__((format(printf, 1, 2))) char *formattext(const char *format, ...);
__attribute__((format(printf, 1, 0))) char *formattextv(const char *format, va_list args);

// Names on a terminal. A stored name never reaches a terminal raw: when
// standard output is one, every byte of a line that is not printable text
// in the current locale (but the line's own '\n') is shown as \xNN, so
// that no name can move the cursor, retitle the window or send the
// terminal a command. To a file or a pipe the bytes go as stored.

// Takes the locale's character type (LC_CTYPE) from the environment and
// notes whether standard output is a terminal. A program calls it once,
// before it prints a name and before it starts a thread; without it
// nothing is escaped.
void preparenames(void);

// Writes text to standard output, escaped as above on a terminal.
void putnames(const char *text);

// Writes text to standard error, escaped as above when standard error is a
// terminal.
void puterrornames(const char *text);

// printf, the result written by putnames.
__attribute__((format(printf, 1, 2))) void printnames(const char *format, ...);

// 1 when name holds a control character: a byte 1 to 31 or 127, or a C1
// control as UTF-8 (C2 80 to C2 9F).
int hascontrol(const char *name);

// name with each control character hascontrol finds written as \xNN
// (each of its bytes), malloc'd; NULL when memory is short. For a line
// that refuses such a name: it never shows the bytes it refuses.
char *escapecontrols(const char *name);

#endif  // BASE_TEXT_H
