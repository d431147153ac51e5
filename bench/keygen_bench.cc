// How long one 1000-byte key takes: seeding, the warm-up, the key bytes and
// the key text, for several time values. The warm-up length depends on the
// seed, so each seed is its own benchmark; the counters show the warm-up
// iterations that seed needs.
#include <stdio.h>

#include <benchmark/benchmark.h>

#include "format/keylength.h"
#include "keygen/keydraw.h"
#include "keygen/mwc.h"

namespace {

mwcgenerator generator;

void BM_Key1000(benchmark::State &state) {
  const ULONG seed = static_cast<ULONG>(state.range(0));
  UCHAR key[KEYLEN_MAX];
  char text[2 * KEYLEN_MAX + 2];
  ULONG iterations = 0;
  for (auto _ : state) {
    mwcfresh(&generator);
    mwcseed(&generator, seed);
    iterations = warmup(mwcdraw, &generator);
    drawkey(mwcdraw, &generator, key, KEYLEN_MAX);
    char *p = text;
    for (LONG k = 0; k < KEYLEN_MAX; ++k, p += 2) snprintf(p, 3, "%02x", key[k]);
    p[0] = '\n';
    p[1] = '\0';
    benchmark::DoNotOptimize(text);
    benchmark::ClobberMemory();
  }
  state.counters["warmup_iterations"] = static_cast<double>(iterations);
  state.counters["steps"] = static_cast<double>(2 * iterations + 1 + KEYLEN_MAX);
}

// Midnight, 12:34:56.78, 23:59:59.99 and a few times in between.
BENCHMARK(BM_Key1000)
    ->Arg(0)
    ->Arg(4529678)
    ->Arg(8639999)
    ->Arg(1234567)
    ->Arg(3600000)
    ->Arg(6543210)
    ->Unit(benchmark::kMicrosecond);

// One generator step, for the cost the warm-up is made of.
void BM_Step(benchmark::State &state) {
  mwcfresh(&generator);
  mwcseed(&generator, 4529678);
  for (auto _ : state) benchmark::DoNotOptimize(mwcstep(&generator));
}
BENCHMARK(BM_Step);

}  // namespace

BENCHMARK_MAIN();
