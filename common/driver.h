// What the programs' mains share: the program name for the usage text, the
// directory check of an argument, --help and --version, and the usage lines
// of the arguments every cipher-keyed program takes.
#ifndef COMMON_DRIVER_H
#define COMMON_DRIVER_H

// The program path without its directory part ('\\' or '/' ends it); ""
// for NULL.
const char *programname(const char *programpath);

// 1 when path names an existing directory; an empty argument names none (it
// must not stand for the current directory).
int isdirectory(const char *path);

// --help (or -h) or --version as the only argument: prints the help text
// (through printusage, given argv[0]) or "<program> <version>" and returns 1, the run
// then ends with status 0. Returns 0 for every other command line.
int helporversion(int argc, char **argv, const char *program,
                  void (*printusage)(const char *programpath));

// The usage lines of the cipher, key and round arguments.
void printcipherusage(void);

// The --help lines of the cipher, key and round arguments: what each is
// and how it is found or read.
void printcipherhelp(void);

// A refused run: the usage text, the check of standard output; returns 1,
// the run's exit status.
int refuse(const char *program, void (*printusage)(const char *programpath),
           const char *programpath);

// The one line on standard error that says why a step refused the run,
// "<program>: <reason>", ahead of the refusal on standard output; releases
// reason (NULL: no line).
void tellwhy(const char *program, char *reason);

#endif  // COMMON_DRIVER_H
