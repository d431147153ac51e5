// What the programs' mains share: the program name for the usage text, the
// directory check of an argument, the usage lines of
// the arguments every cipher-keyed program takes, and the sequence that
// binds the cipher plug-in and the key of those arguments to a run.
#ifndef CLI_DRIVER_H
#define CLI_DRIVER_H

#include "cli/refusals.h"

struct cipherbinding;

// The program path without its directory part ('\\' or '/' ends it); ""
// for NULL.
const char *programname(const char *programpath);

// 1 when path names an existing directory; an empty argument names none (it
// must not stand for the current directory).
int isdirectory(const char *path);

// The usage lines of the cipher, key and round arguments.
void printcipherusage(void);

// The --help lines of the cipher, key and round arguments: what each is
// and how it is found or read.
void printcipherhelp(void);

// The line on standard error of a refused cipher or key:
// "<program>: <reason>; <what to do>", the reason (from mountcipher,
// loadkey or readkeyfile; released here) with its control characters
// escaped, the advice chosen by failed (a BIND_ value) and naming cipher,
// keypath and the cipher's key length in bytes where it helps (0 before the
// plug-in is mounted).
void tellunbound(const char *program, char *reason, int failed, const char *cipher,
                 const char *keypath, int keylen);

// The cipher, key and round arguments bound to a run, in the order every
// cipher-keyed program takes them: a fresh binding made, the round count
// accepted into it, the plug-in mounted, the key set. Returns 0 and sets
// *out to the binding, which the caller releases (releasebinding). Returns
// 1, the refused run's exit status, after the refusal: the step's message
// ("\nWrong round value %s was entered\n", "\nCan't mount cipher %s\n",
// "\nWrong key was specified %s\n", each with its argument as typed;
// none when memory for the binding is short), ahead of it on standard
// error the reason and what to do (tellunbound),
// then the usage text and the check of standard output (refuse); what was
// made is released and *out is NULL.
int bindcipher(const char *program, const char *cipher, const char *keypath,
               const char *round, void (*printusage)(const char *programpath),
               const char *programpath, cipherbinding **out);

#endif  // CLI_DRIVER_H
