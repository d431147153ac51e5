/*
 * Separates leading options from positional arguments by moving one index, at, over argv; the
 * final count check decides whether the command line is accepted.
 */
#include "common/options.h"

#include <stdio.h>
#include <string.h>

// The spec of the option arg names, or NULL.
static const optionspec *specof(const char *arg, const optionspec *specs, size_t count) {
  for (size_t i = 0; i < count; i++) {
    if (strcmp(arg, specs[i].name) == 0) return &specs[i];
  }
  return NULL;
}

int readoptions(const char *program, int argc, char **argv, int positionals,
                const optionspec *specs, size_t count, int *first) {
  int at = 1;
  int ended = 0;
  // With two positionals, "-x key" gives argc 3, so the loop is skipped and "-x" stays positional.
  if (argc - 1 != positionals) {
    while (at < argc) {
      const char *arg = argv[at];
      if (strcmp(arg, "--") == 0) {
        ended = 1;
        at++;
        break;
      }
      const optionspec *spec = specof(arg, specs, count);
      if (spec == NULL) break;
      if (spec->values != NULL) {
        if (at + 1 >= argc) {
          fprintf(stderr, "%s: %s needs a path\n", program, arg);
          return 1;
        }
        // The value is taken whatever it starts with, even "--"; the at++ below then steps past
        // it.
        spec->values[(*spec->count)++] = argv[++at];
      } else {
        *spec->flag = 1;
      }
      at++;
    }
  }
  if (argc - at != positionals) {
    // A lone "-" is not reported as an option, nor is anything after "--".
    if (!ended && at < argc && argv[at][0] == '-' && argv[at][1] != '\0') {
      fprintf(stderr, "%s: unknown option %s\n", program, argv[at]);
    }
    return 1;
  }
  *first = at;
  return 0;
}
