// The one deciphering thread of a mount. A plug-in of contract version 1
// is called from one thread only, never two at once: the file system's
// worker threads read the stored bytes themselves and hand only the
// deciphering over to the thread that mounted the plug-in and keyed it,
// which runs the jobs one after another and hands them back. (With a
// plug-in of version 2 a worker deciphers a range itself, with a spare
// context, and hands over only what reads the shared piece cache.)
//
// A hand-over that goes to sleep costs two wake-ups (there and back), each
// far longer than deciphering a small file. Both sides therefore spin for
// a short while before they sleep: the deciphering thread waiting for the
// next job, the worker waiting for its answer.
#ifndef TOOLS_VAULTMOUNT_DECIPHERER_H
#define TOOLS_VAULTMOUNT_DECIPHERER_H

#include <atomic>

// A job for the deciphering thread: run(arg) is called there, once.
struct decipherjob {
  void (*run)(void *arg);
  void *arg;
  std::atomic<int> done;   // set by the deciphering thread after run
  int refused;             // the queue was stopping: run was not called
  decipherjob *next;
};

struct decipherqueue;

// 0, or 1 when memory ran short.
int createqueue(decipherqueue **queue);
void freequeue(decipherqueue *queue);

// From any thread: hands the job over and waits until it has run (or,
// once the queue is stopping, sets job->refused and returns at once).
void submitjob(decipherqueue *queue, decipherjob *job);

// On the thread that keyed the plug-in: runs jobs until stopqueue, then
// returns (jobs handed over before the stop are run first).
void servequeue(decipherqueue *queue);
void stopqueue(decipherqueue *queue);

#endif  // TOOLS_VAULTMOUNT_DECIPHERER_H
