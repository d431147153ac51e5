// The key byte generator: a lag-1019 multiply-with-carry generator in base
// 2^32, whose state table is filled from a 32-bit seed by its own linear
// congruential seeding generator.
#ifndef KEYGEN_MWC_H
#define KEYGEN_MWC_H

#include "os2/doscalls.h"

// Number of words in the state table (the lag of the recurrence).
constexpr ULONG MWC_LAG = 1019;
// The multiplier of every step (0x08CD42A8).
constexpr ULONG MWC_MULTIPLIER = 147669672;
// The carry of a fresh generator. It must stay below MWC_MULTIPLIER; together
// with the seed it fixes every output, so it never changes between runs.
constexpr ULONG MWC_INITIAL_CARRY = 0x01234567;  // 19088743
static_assert(MWC_INITIAL_CARRY < MWC_MULTIPLIER,
              "the carry must start below the multiplier");

// The seeding generator: word = word * 1103515245 + 12345 (mod 2^32), each
// draw giving bits 16 to 30 of the new word. Carried here rather than taken
// from the C library, whose rand may follow another rule and so give other
// keys.
struct seedgenerator {
  ULONG word;
};

void mwcsrand(seedgenerator *sg, ULONG seed);
// The next seeding output, 0 to 32767.
ULONG mwcrand(seedgenerator *sg);

struct mwcgenerator {
  ULONG table[MWC_LAG];  // state words, all 0 until seeded
  ULONG index;           // position the next step reads, 0 to MWC_LAG - 1
  ULONG carry;           // always below MWC_MULTIPLIER
  seedgenerator seeder;  // used by mwcseed only
};

// A fresh generator: table all 0, index MWC_LAG - 1, the initial carry.
void mwcfresh(mwcgenerator *gen);
// Fills the table from the seed: word i becomes the XOR of seeding outputs i
// and MWC_LAG + i (2 * MWC_LAG outputs in all). Index and carry are left as
// they are.
void mwcseed(mwcgenerator *gen, ULONG seed);
// One step: returns the next output and writes it back in the table.
ULONG mwcstep(mwcgenerator *gen);
// mwcstep for a caller that draws through an untyped source pointer.
ULONG mwcdraw(void *gen);

#endif  // KEYGEN_MWC_H
