#include "tools/vaultmount/decipherer.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>

// How long each side spins before it sleeps: about the time the kernel
// takes to bring the next request of a copy, and longer than deciphering a
// small file takes.
#define SPINMICROSECONDS 100

struct decipherqueue {
  std::mutex lock;
  std::condition_variable work;      // a job came, or the stop
  std::condition_variable answered;  // a job has run
  decipherjob *first = nullptr;      // the jobs waiting, under lock
  decipherjob *last = nullptr;
  std::atomic<int> waiting{0};       // how many jobs wait: read while spinning
  bool stopping = false;
  bool serverasleep = false;         // the deciphering thread waits on work
  int askersasleep = 0;              // workers that wait on answered
};

static void relax(void) {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// Spins until ready() or the spin time is over; true when ready() came.
template <typename ready_t>
static bool spinfor(ready_t ready) {
  auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(SPINMICROSECONDS);
  for (;;) {
    for (int i = 0; i < 64; i++) {
      if (ready()) return true;
      relax();
    }
    if (std::chrono::steady_clock::now() >= until) return ready();
  }
}

int createqueue(decipherqueue **queue) {
  decipherqueue *made = new (std::nothrow) decipherqueue;
  if (made == nullptr) return 1;
  *queue = made;
  return 0;
}

void freequeue(decipherqueue *queue) { delete queue; }

void submitjob(decipherqueue *queue, decipherjob *job) {
  job->done.store(0, std::memory_order_relaxed);
  job->refused = 0;
  job->next = nullptr;
  {
    std::lock_guard<std::mutex> hold(queue->lock);
    if (queue->stopping) {
      job->refused = 1;
      return;
    }
    if (queue->last != nullptr) {
      queue->last->next = job;
    } else {
      queue->first = job;
    }
    queue->last = job;
    queue->waiting.fetch_add(1, std::memory_order_release);
    if (queue->serverasleep) queue->work.notify_one();
  }
  if (spinfor([job] { return job->done.load(std::memory_order_acquire) != 0; })) return;
  std::unique_lock<std::mutex> hold(queue->lock);
  queue->askersasleep++;
  queue->answered.wait(hold, [job] { return job->done.load(std::memory_order_acquire) != 0; });
  queue->askersasleep--;
}

void servequeue(decipherqueue *queue) {
  for (;;) {
    spinfor([queue] { return queue->waiting.load(std::memory_order_acquire) != 0; });
    std::unique_lock<std::mutex> hold(queue->lock);
    queue->serverasleep = true;
    queue->work.wait(hold, [queue] { return queue->first != nullptr || queue->stopping; });
    queue->serverasleep = false;
    if (queue->first == nullptr) break;
    // Every job waiting now, run in the order they came.
    decipherjob *batch = queue->first;
    queue->first = queue->last = nullptr;
    queue->waiting.store(0, std::memory_order_relaxed);
    hold.unlock();
    for (decipherjob *j = batch; j != nullptr;) {
      // The asker may go on (and its job go away) as soon as done is set.
      decipherjob *next = j->next;
      j->run(j->arg);
      j->done.store(1, std::memory_order_release);
      j = next;
    }
    hold.lock();
    if (queue->askersasleep > 0) queue->answered.notify_all();
  }
}

void stopqueue(decipherqueue *queue) {
  std::lock_guard<std::mutex> hold(queue->lock);
  queue->stopping = true;
  queue->work.notify_one();
}
