// The refusals of every program: before a run starts, what is wrong with
// its command line. Each says why in one line on standard error,
// "<program>: <what is wrong>; <what to do>", then gives its own text on
// standard output and the usage text, and the run's status is 1.
#ifndef CLI_REFUSALS_H
#define CLI_REFUSALS_H

// A refused run: the usage text, the check of standard output; returns 1,
// the run's exit status.
int refuse(const char *program, void (*printusage)(const char *programpath),
           const char *programpath);

// The one line on standard error that says why a step refused the run,
// "<program>: <reason>" with the reason's control characters escaped,
// ahead of the refusal on standard output; releases reason (NULL: no
// line).
void tellwhy(const char *program, char *reason);

// The line of a wrong count of arguments: how many were given and which
// are wanted (least to most of them, named by arguments).
void tellcount(const char *program, int given, int least, int most, const char *arguments);

// A word of a command the line tells the user to type, on standard error:
// as it is when a shell takes it so, else "-- 'WORD'" (quoted, and after
// "--" so that it starts no option). The caller has escaped its control
// characters.
void putshellword(const char *word);

// The directory arguments, each refused with its own text on standard
// output ("\nWrong path to crypted data was entered : PATH\n", ...).
enum directoryrole { DIR_CRYPTED, DIR_DECODED, DIR_SOURCE, DIR_MOUNTPOINT };

// What a directory argument is: 0 an existing directory, else why not.
enum { PATH_DIRECTORY, PATH_EMPTY, PATH_MISSING, PATH_NOTDIRECTORY, PATH_UNREADABLE };
int directorystate(const char *path);

// Refuses the directory argument path in role: on standard error whether
// it does not exist, is not a directory, cannot be read or is empty, and
// what to do; its role's line on standard output; the usage text. 1.
int refusedirectory(const char *program, enum directoryrole role, const char *path,
                    void (*printusage)(const char *programpath), const char *programpath);

// The line on standard error of a directory argument that is one, but
// cannot serve (is the other directory of the run, say): "<program>:
// <role's name> PATH <what>".
void telldirectory(const char *program, enum directoryrole role, const char *path,
                   const char *what);

#endif  // CLI_REFUSALS_H
