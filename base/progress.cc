#include "base/progress.h"

#include <stdio.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/events.h"
#include "base/text.h"
#include "os2/hostcalls.h"

namespace {

// One run per process: the counts are process-wide, so that the copy of a
// file deep below the walk can count its bytes without being handed a
// record.
struct progressstate {
  std::atomic<uint64_t> listed{0};
  std::atomic<uint64_t> done{0};
  std::atomic<uint64_t> bytes{0};
  std::atomic<int> listingcomplete{0};
  // A count of the entries made ahead of the listing (progressforecast).
  std::atomic<uint64_t> forecast{0};
  std::atomic<int> forecastcomplete{0};
  std::chrono::steady_clock::time_point start;
  const char *program = "";
  int showerrors = 0;   // standard error is a terminal
  int showline = 0;     // ... and standard output is not it
  // The updating thread sleeps on moved until its next update or the end.
  std::mutex lock;
  std::condition_variable moved;
  int ending = 0;
  std::thread updater;
  int shown = 0;        // a line is on the terminal
  // --json: a status line about once a second, and the totals it gives
  // when the run knows them ahead.
  int statuslines = 0;
  double laststatus = 0;
  int expected = 0;
  uint64_t expectedentries = 0;
  uint64_t expectedbytes = 0;
};

progressstate state;

double elapsed() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - state.start)
      .count();
}

// The line as it stands now, with its "\r" and erase-to-end first.
void drawline() {
  progresscounts c;
  double seconds = 0;
  progressnow(&c, &seconds);
  char bytes[32], rate[32];
  formatbytes(c.bytes, bytes, sizeof bytes);
  formatbytes(seconds > 0 ? (uint64_t)((double)c.bytes / seconds) : 0, rate, sizeof rate);
  char left[48] = "";
  if (c.totalknown && c.done > 0 && c.done < c.total && seconds > 0) {
    double remaining = seconds * (double)(c.total - c.done) / (double)c.done;
    unsigned long s = (unsigned long)(remaining + 0.5);
    snprintf(left, sizeof left, ", about %lu:%02lu left", s / 60, s % 60);
  }
  fprintf(stderr, "\r\033[K%s: %llu of %llu%s entries, %s, %s/s%s", state.program,
          (unsigned long long)c.done, (unsigned long long)c.total,
          c.totalknown ? "" : "+", bytes, rate, left);
  fflush(stderr);
  state.shown = 1;
}

// The status line, once a second has passed since the last one (or the
// start). Written without the lock: a slow reader of standard output never
// holds up a note on standard error.
void tellstatus(std::unique_lock<std::mutex> &hold) {
  progresscounts c;
  double seconds = 0;
  progressnow(&c, &seconds);
  if (seconds - state.laststatus < 1.0) return;
  state.laststatus = seconds;
  const int expected = state.expected;
  const uint64_t entries = expected ? state.expectedentries : c.total;
  const uint64_t bytes = state.expectedbytes;
  hold.unlock();
  eventstatus(c.done, entries, expected || c.totalknown, c.bytes, bytes, expected, seconds);
  hold.lock();
}

void update() {
  std::unique_lock<std::mutex> hold(state.lock);
  // The first line waits a moment: a run that ends at once shows none.
  while (!state.ending) {
    state.moved.wait_for(hold, std::chrono::milliseconds(100));
    if (state.ending) break;
    if (state.showline) drawline();
    if (state.statuslines) tellstatus(hold);
  }
  if (state.shown) {
    fputs("\r\033[K", stderr);
    fflush(stderr);
    state.shown = 0;
  }
}

}  // namespace

void beginprogress(const char *program) {
  state.start = std::chrono::steady_clock::now();
  state.program = program;
  ULONG console = 0;
  if (DosQueryConsole(&console) != NO_ERROR) console = 0;
  state.showerrors = (console & CONSOLE_ERRORS) != 0;
  state.showline = state.showerrors && (console & CONSOLE_OUTPUT) == 0;
  if (!state.showline && !state.statuslines) return;
  try {
    state.updater = std::thread(update);
  } catch (...) {
    // No thread: the run goes on without the line and the status lines.
    state.showline = 0;
    state.statuslines = 0;
  }
}

void progressstatuslines(void) { state.statuslines = 1; }

void progressexpect(uint64_t entries, uint64_t bytes) {
  std::lock_guard<std::mutex> hold(state.lock);
  state.expectedentries = entries;
  state.expectedbytes = bytes;
  state.expected = 1;
}

void progresslisted(uint64_t entries) {
  state.listed.fetch_add(entries, std::memory_order_relaxed);
}

void progresslistingcomplete(void) { state.listingcomplete.store(1); }

void progressforecast(uint64_t entries, int complete) {
  state.forecast.store(entries, std::memory_order_relaxed);
  if (complete) state.forecastcomplete.store(1);
}

int progressshown(void) { return state.updater.joinable(); }

void progressnote(const char *text) {
  std::lock_guard<std::mutex> hold(state.lock);
  if (state.shown) {
    fputs("\r\033[K", stderr);
    state.shown = 0;  // drawn again at the next update
  }
  puterrornames(text);
  fflush(stderr);
}

void progressdone(uint64_t entries) {
  state.done.fetch_add(entries, std::memory_order_relaxed);
}

void progressbytes(uint64_t bytes) {
  state.bytes.fetch_add(bytes, std::memory_order_relaxed);
}

void progressnow(progresscounts *counts, double *seconds) {
  counts->listed = state.listed.load(std::memory_order_relaxed);
  counts->done = state.done.load(std::memory_order_relaxed);
  counts->bytes = state.bytes.load(std::memory_order_relaxed);
  counts->listingcomplete = state.listingcomplete.load();
  // Entries are counted done by other threads than list them: never show
  // more done than listed.
  if (counts->listed < counts->done) counts->listed = counts->done;
  // The total: the listing's once it is complete; before, the count made
  // ahead of it while that is at least what was listed (the directory may
  // have grown since it was counted).
  const uint64_t forecast = state.forecast.load(std::memory_order_relaxed);
  const int forecastcomplete = state.forecastcomplete.load();
  counts->total = counts->listed;
  counts->totalknown = counts->listingcomplete;
  if (!counts->listingcomplete && forecast >= counts->listed) {
    counts->total = forecast;
    counts->totalknown = forecastcomplete;
  }
  *seconds = elapsed();
}

void endprogress(const char *summary) {
  if (state.updater.joinable()) {
    {
      std::lock_guard<std::mutex> hold(state.lock);
      state.ending = 1;
    }
    state.moved.notify_all();
    state.updater.join();
  }
  if (state.showerrors && summary != NULL) {
    fprintf(stderr, "%s: %s\n", state.program, summary);
    fflush(stderr);
  }
}

void formatbytes(uint64_t bytes, char *text, unsigned long size) {
  const char *units[] = {"KiB", "MiB", "GiB", "TiB"};
  if (bytes < 1024) {
    snprintf(text, size, "%llu B", (unsigned long long)bytes);
    return;
  }
  double value = (double)bytes / 1024;
  int unit = 0;
  while (value >= 1024 && unit < 3) {
    value /= 1024;
    unit++;
  }
  snprintf(text, size, value < 10 ? "%.2f %s" : "%.1f %s", value, units[unit]);
}
