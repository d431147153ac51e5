// The manifest's piece tags of one large entry made on a thread of their
// own, beside the thread that enciphers and writes it: the bytes written
// are copied into a few recycled buffers and fed to the manifest writer
// from there, in the order they were written. Memory stays bounded by
// TAGGERBUFFERS buffers; the writing thread waits only when all of them
// are still being tagged.
#ifndef TOOLS_VAULTPACK_TAGGER_H
#define TOOLS_VAULTPACK_TAGGER_H

#include <stddef.h>

#include "format/manifestwriter.h"

#define TAGGERBUFFERS 4
#define TAGGERBUFFERSIZE (256u << 10)
// The least data for which a thread is started: below it the bytes are
// tagged on the writing thread, where a thread's start would cost more
// than the tagging it takes off.
#define TAGGERLEAST (1u << 20)

struct tagger;

// Starts tagging the current entry of manifest (begun, perhaps fed) on a
// thread of its own. NULL when no memory or no thread could be had: the
// caller then feeds the manifest itself, with the same result.
tagger *taggerstart(manifestwriter *manifest);

// Hands over bytes of the entry just written, in order (copied: the caller
// may reuse them at once).
void taggerfeed(tagger *tags, const void *bytes, size_t size);

// Ends the thread and releases the tagger. keep: every byte handed over
// has been fed to the manifest when it returns; otherwise the entry is to
// be dropped, and what was not fed yet is let go. Either way the manifest
// is the caller's alone again, to end or drop the entry. NULL is allowed.
void taggerstop(tagger *tags, int keep);

#endif  // TOOLS_VAULTPACK_TAGGER_H
