// The hand-off between the stages of the parallel restore (see handoff.h).
// The invariants the stages rely on are asserted in debug builds, with
// relaxed loads that add no ordering of their own.
#include "restore/handoff.h"

#include <assert.h>

#include <new>

int beginhandoff(handoff *h, size_t ringsize, size_t budget) {
  assert(ringsize > 0 && (ringsize & (ringsize - 1)) == 0);
  h->marks.reset(new (std::nothrow) stagemarks[ringsize]);
  if (h->marks == nullptr) return 1;
  h->ringmask = ringsize - 1;
  h->budget = budget;
  return 0;
}

void publish(handoff *h, size_t index, stagemark stage) {
  std::atomic<size_t> &mark = markof(h, index)->*stage;
  // The entry holds its slot (the one of the round before is retired), it
  // passes each stage once, and past the reading only once handed on.
  assert(index - h->retired.load(std::memory_order_relaxed) <= h->ringmask);
  assert(mark.load(std::memory_order_relaxed) <= index);
  assert(stage == &stagemarks::read || index <= h->handedon.load(std::memory_order_relaxed));
  mark.store(index + 1);
}

size_t handon(handoff *h, size_t upto) {
  size_t before = h->handedon.exchange(upto);
  assert(before <= upto);
  return before;
}

void retire(handoff *h, size_t upto) {
  assert(upto >= h->retired.load(std::memory_order_relaxed));
  assert(upto <= h->handedon.load(std::memory_order_relaxed));
  h->retired.store(upto);
}

// A sleeper counts itself and looks at the change with the lock held, so
// taking the lock once here makes sure it is asleep or has seen the change.
void wake(handoff *h, gate &g) {
  if (g.waiting.load() == 0) return;
  { std::lock_guard<std::mutex> hold(h->lock); }
  g.sleepers.notify_all();
}

void wakesome(handoff *h, gate &g, size_t count) {
  if (g.waiting.load() == 0) return;
  { std::lock_guard<std::mutex> hold(h->lock); }
  for (size_t i = 0; i < count; i++) g.sleepers.notify_one();
}

// Entries below retired passed every stage.
size_t advance(handoff *h, watermark *w) {
  size_t at = w->upto.load();
  size_t retired = h->retired.load();
  if (at < retired) at = retired;
  size_t limit = h->handedon.load();
  while (at < limit && (markof(h, at)->*w->passed).load() == at + 1) at++;
  size_t seen = w->upto.load();
  while (seen < at && !w->upto.compare_exchange_weak(seen, at)) {
  }
  assert(w->upto.load(std::memory_order_relaxed) >= at);
  return at;
}

// The sleeper says what it waits for before it looks, so that a thread that
// moves the watermark either sees it there or is seen by it.
void awaitbelow(handoff *h, watermark *w, size_t upto) {
  // Entries not handed on are passed by no stage beyond the reading: a wait
  // for them would never end.
  assert(upto <= h->handedon.load(std::memory_order_relaxed));
  if (advance(h, w) >= upto) return;
  gate &g = w->waiters;
  std::unique_lock<std::mutex> hold(h->lock);
  for (;;) {
    size_t lowest = g.lowest.load();
    while (upto < lowest && !g.lowest.compare_exchange_weak(lowest, upto)) {
    }
    g.waiting.fetch_add(1);
    if (advance(h, w) >= upto) {
      g.waiting.fetch_sub(1);
      return;
    }
    g.sleepers.wait(hold);
    g.waiting.fetch_sub(1);
  }
}

void wakebelow(handoff *h, watermark *w) {
  gate &g = w->waiters;
  if (g.waiting.load() == 0) return;
  if (advance(h, w) < g.lowest.load()) return;
  {
    std::lock_guard<std::mutex> hold(h->lock);
    g.lowest.store(SIZE_MAX);
  }
  g.sleepers.notify_all();
}

void charge(handoff *h, size_t index, size_t bytes) {
  auto fits = [&](size_t now) {
    return now == 0 || now + bytes <= h->budget || index == h->handedon.load();
  };
  size_t now = h->charged.load();
  for (;;) {
    if (fits(now)) {
      if (h->charged.compare_exchange_weak(now, now + bytes)) break;
      continue;
    }
    std::unique_lock<std::mutex> hold(h->lock);
    await(hold, h->budgetgate, [&] { return fits(h->charged.load()); });
    now = h->charged.load();
  }
}

void refund(handoff *h, size_t bytes) {
  if (bytes == 0) return;
  size_t before = h->charged.fetch_sub(bytes);
  assert(before >= bytes);
  (void)before;
  wake(h, h->budgetgate);
}
