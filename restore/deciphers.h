// How many threads decipher at once: with a plug-in whose contexts are
// independent (contract version 2), one for each processor the run may
// use, each with a spare context of the binding's; with any other, the one
// thread that keyed the plug-in.
#ifndef RESTORE_DECIPHERS_H
#define RESTORE_DECIPHERS_H

#include "format/binding.h"

// Threads that decipher one large file at once, at the most.
#define MAXDECIPHERS 8

// The threads that may decipher one large file at once: the processors
// the process may run on, from 1 to MAXDECIPHERS; 1 for a plug-in of
// contract version 1.
int decipherthreads(const cipherbinding *binding);

// The threads that may check one large file's pieces at once, whatever
// the plug-in: the processors the process may run on, from 1 to
// MAXDECIPHERS.
int checkthreads(void);

// Keys the spare contexts a walk hands out: one for each of its holders
// (the parallel walk's writers; 0 for the serial walk), and one for each
// thread beside the caller's that deciphers a large file. A plug-in of
// contract version 1 gets none. Returns the spares keyed.
int keydeciphers(cipherbinding *binding, int holders);

#endif  // RESTORE_DECIPHERS_H
