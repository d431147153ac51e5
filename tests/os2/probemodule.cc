// A module for the loader tests. probe_answer is its own; it also calls
// into libc so that libc is one of its dependencies.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

extern "C" __attribute__((visibility("default"))) int32_t probe_answer(void) {
  char *text = static_cast<char *>(malloc(8));
  if (text == nullptr) return -1;
  snprintf(text, 8, "%d", 42);
  int32_t answer = static_cast<int32_t>(strtol(text, nullptr, 10));
  free(text);
  return answer;
}
