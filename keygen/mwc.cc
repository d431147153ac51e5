#include "keygen/mwc.h"

void mwcsrand(seedgenerator *sg, ULONG seed) { sg->word = seed; }

ULONG mwcrand(seedgenerator *sg) {
  sg->word = sg->word * 1103515245u + 12345u;  // wraps mod 2^32
  return (sg->word >> 16) & 0x7FFFu;
}

void mwcfresh(mwcgenerator *gen) {
  for (ULONG i = 0; i < MWC_LAG; ++i) gen->table[i] = 0;
  gen->index = MWC_LAG - 1;
  gen->carry = MWC_INITIAL_CARRY;
  gen->seeder.word = 0;
}

void mwcseed(mwcgenerator *gen, ULONG seed) {
  mwcsrand(&gen->seeder, seed);
  for (ULONG i = 0; i < MWC_LAG; ++i) gen->table[i] = mwcrand(&gen->seeder);
  for (ULONG i = 0; i < MWC_LAG; ++i) gen->table[i] ^= mwcrand(&gen->seeder);
}

ULONG mwcstep(mwcgenerator *gen) {
  // With x < 2^32 and carry < M: t <= (2^32 - 1) * M + (M - 1) = 2^32 * M - 1,
  // so t fits in 64 bits and the new carry t >> 32 stays below M.
  uint64_t t = static_cast<uint64_t>(gen->table[gen->index]) * MWC_MULTIPLIER +
               gen->carry;
  ULONG out = static_cast<ULONG>(t);
  gen->carry = static_cast<ULONG>(t >> 32);
  gen->table[gen->index] = out;
  gen->index = gen->index > 0 ? gen->index - 1 : MWC_LAG - 1;
  return out;
}

ULONG mwcdraw(void *gen) { return mwcstep(static_cast<mwcgenerator *>(gen)); }
