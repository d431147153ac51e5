// The options a program takes ahead of its positional arguments, read one
// way for every program: exactly the positional count of arguments are all
// positional, whatever they start with (a cipher may be named "-x");
// otherwise options are taken from the front by their exact names until
// the first other argument or "--", and exactly the positional count must
// follow.
#ifndef COMMON_OPTIONS_H
#define COMMON_OPTIONS_H

#include <stddef.h>

// One option: a flag (flag set to 1) or, when values is set, one that takes
// the next argument, appended to values (room for argc of them; count says
// how many).
struct optionspec {
  const char *name;
  int *flag;
  const char **values;
  size_t *count;
};

// Reads argv's options by specs (count of them) and sets *first to the
// first positional argument. 0, or 1 for a refused command line: one line
// on standard error ("<program>: unknown option X", "<program>: X needs a
// path") says why where there is something to say; a plain wrong count
// says nothing there.
int readoptions(const char *program, int argc, char **argv, int positionals,
                const optionspec *specs, size_t count, int *first);

#endif  // COMMON_OPTIONS_H
