// Formatted text in a fresh buffer of the size it needs.
#ifndef COMMON_TEXT_H
#define COMMON_TEXT_H

#include <stdarg.h>

// The text printf would print, malloc'd; NULL when memory is short. The
// caller frees it.
__attribute__((format(printf, 1, 2))) char *formattext(const char *format, ...);
__attribute__((format(printf, 1, 0))) char *formattextv(const char *format, va_list args);

#endif  // COMMON_TEXT_H
