#include "tools/vaultmount/decipherer.h"

#include <errno.h>

#include <condition_variable>
#include <mutex>
#include <new>

struct decipherqueue {
  std::mutex lock;
  std::condition_variable work;      // a request came, or the stop
  std::condition_variable answered;  // a request was answered
  readrequest *first = nullptr;
  readrequest *last = nullptr;
  bool stopping = false;
  piececache cache;
};

int createqueue(decipherqueue **queue, const cipherbinding *binding) {
  decipherqueue *made = new (std::nothrow) decipherqueue;
  if (made == nullptr) return 1;
  if (createcache(&made->cache, binding) != 0) {
    delete made;
    return 1;
  }
  *queue = made;
  return 0;
}

void freequeue(decipherqueue *queue) {
  if (queue == nullptr) return;
  freecache(&queue->cache);
  delete queue;
}

void submitread(decipherqueue *queue, readrequest *request) {
  request->done = 0;
  request->next = nullptr;
  std::unique_lock<std::mutex> hold(queue->lock);
  if (queue->stopping) {
    request->got = 0;
    request->error = EIO;
    return;
  }
  if (queue->last != nullptr) {
    queue->last->next = request;
  } else {
    queue->first = request;
  }
  queue->last = request;
  queue->work.notify_one();
  queue->answered.wait(hold, [request] { return request->done != 0; });
}

void servequeue(decipherqueue *queue) {
  std::unique_lock<std::mutex> hold(queue->lock);
  for (;;) {
    queue->work.wait(hold, [queue] { return queue->first != nullptr || queue->stopping; });
    if (queue->first == nullptr) break;
    // Every request waiting now, answered in the order they came.
    readrequest *batch = queue->first;
    queue->first = queue->last = nullptr;
    hold.unlock();
    for (readrequest *r = batch; r != nullptr; r = r->next) {
      r->error = readentry(&queue->cache, r->file, r->offset, r->size, r->out, &r->got);
    }
    hold.lock();
    for (readrequest *r = batch; r != nullptr;) {
      readrequest *next = r->next;
      r->done = 1;
      r = next;
    }
    queue->answered.notify_all();
  }
}

void stopqueue(decipherqueue *queue) {
  std::lock_guard<std::mutex> hold(queue->lock);
  queue->stopping = true;
  queue->work.notify_one();
}
