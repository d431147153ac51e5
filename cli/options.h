// The command line of every program, read one way. A command line of
// exactly the program's own count of arguments (exact) is all arguments,
// whatever they start with (a cipher may be named "-x", a path "--quiet").
// Any other is read for options anywhere among the arguments:
//   --name value, --name=value   an option with a value
//   --name                       a flag
//   -x, -xVALUE, -x VALUE, -xy   the short forms, flags bundled
//   --                           every argument after it is an argument
//   -                            an argument (standard input, say)
// -h/--help and --version ask for the help text and the version, and so do
// -help and -version, the long forms typed with one dash (never read as a
// bundle of letters); given alone they are that even where the exact count
// is one.
#ifndef CLI_OPTIONS_H
#define CLI_OPTIONS_H

#include <stddef.h>

// One option: a flag (flag set to 1) or, when values is set, one that takes
// a value, appended to values (room for room of them; count says how
// many).
struct optionspec {
  const char *name;       // "--quiet"
  char shortname;         // 'q', or 0 for none
  int *flag;
  const char **values;
  size_t *count;
  size_t room;
  const char *valuename;  // "PATH": how the help and the refusals name it
};

// A program's command line: its options and its arguments.
struct commandform {
  const char *program;
  int exact;              // the count that is all arguments; 0 for none
  int least, most;        // how many arguments a run takes
  const char *arguments;  // their names, "<cipher> <key> ...", for a refusal
  const optionspec *specs;
  size_t count;
  void (*printhelp)(const char *programpath);
  void (*printusage)(const char *programpath);
};

// Reads argv by form into arguments (room for argc of them; *taken says
// how many). Returns 0 when the run goes on. Otherwise the command line is
// answered and *status is the run's exit status: the help text or the
// version printed (0, or 1 when standard output failed), or a refusal: one
// line on standard error that names what is wrong and what to do, the
// usage text on standard output (1).
int readcommand(const commandform *form, int argc, char **argv, const char **arguments,
                int *taken, int *status);

#endif  // CLI_OPTIONS_H
