// The parts of a key generator run between the command line and the output:
// the key length argument, the time value, the warm-up and the key bytes.
// They draw from any source of 32-bit outputs, so that the real generator and
// a scripted one can be run through the same code.
#ifndef KEYGEN_KEYDRAW_H
#define KEYGEN_KEYDRAW_H

#include "os2/doscalls.h"

// One output of a source; source is whatever state the function needs.
typedef ULONG drawfn(void *source);

// The key length argument as a decimal number: leading white space (space,
// \t, \n, \v, \f, \r), one optional sign, then digits up to the first other
// character, accumulated in 32-bit two's complement (an overlong number
// wraps). No digits gives 0.
LONG parsekeylen(const char *arg);

// Hundredths of a second since midnight, 0 to 8639999, from the time of day
// fields of a DATETIME (the date fields are ignored).
ULONG timevalue(const DATETIME *dt);

// Discards the warm-up run: for n = 0, 1, ... draws a tested output g, stops
// when n >= g, otherwise draws and discards one more output. Returns the n at
// which it stopped; 2n + 1 outputs have then been drawn.
ULONG warmup(drawfn *draw, void *source);

// Draws keylen outputs and stores the low 8 bits of each as the next key byte.
void drawkey(drawfn *draw, void *source, UCHAR *key, ULONG keylen);

#endif  // KEYGEN_KEYDRAW_H
