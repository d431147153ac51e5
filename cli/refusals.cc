/*
 * Reports why a command line is refused and ends the run with status 1. The line that explains the
 * problem goes to standard error, while the fixed refusal text and the usage text go to standard
 * output. refusedirectory does the whole sequence for a directory argument: it classifies the path
 * with directorystate, gives advice that fits the state and the role, prints the role's text and
 * finishes in refuse. tellwhy, tellcount and telldirectory write only the line on standard error
 * and leave it to the caller to end the run.
 */
#include "cli/refusals.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "base/closeout.h"
#include "base/text.h"
#include "os2/doscalls.h"

int refuse(const char *program, void (*printusage)(const char *programpath),
           const char *programpath) {
  printusage(programpath);
  // The result is not needed: the status is already 1, whether or not standard output could be
  // written.
  closeoutput(program);
  return 1;
}

// Takes over reason, which must come from malloc, and frees it. NULL is accepted, so a caller can
// pass on a text that could not be made.
void tellwhy(const char *program, char *reason) {
  if (reason == NULL) return;
  // An argument in it may hold control characters: the line shows none.
  char *shown = escapecontrols(reason);
  fprintf(stderr, "%s: %s\n", program, shown != NULL ? shown : reason);
  free(shown);
  free(reason);
}

void tellcount(const char *program, int given, int least, int most, const char *arguments) {
  // Two ints of at most 11 characters each, " to " and the end mark need 27 bytes, so 32 hold any
  // range.
  char wanted[32];
  if (least == most) {
    snprintf(wanted, sizeof wanted, "%d", least);
  } else {
    snprintf(wanted, sizeof wanted, "%d to %d", least, most);
  }
  fprintf(stderr, "%s: %d argument%s given, %s wanted (%s); %s --help says more\n", program,
          given, given == 1 ? "" : "s", wanted, arguments, program);
}

int directorystate(const char *path) {
  if (path[0] == '\0') return PATH_EMPTY;
  FILESTATUS3 status;
  memset(&status, 0, sizeof status);
  APIRET rc = DosQueryPathInfo(path, FIL_STANDARD, &status, sizeof status);
  // Only these two codes mean that nothing is there. Other errors become PATH_UNREADABLE, so that
  // nobody is told to create a directory that may already exist.
  if (rc == ERROR_FILE_NOT_FOUND || rc == ERROR_PATH_NOT_FOUND) return PATH_MISSING;
  if (rc != NO_ERROR) return PATH_UNREADABLE;
  return (status.attrFile & FILE_DIRECTORY) != 0 ? PATH_DIRECTORY : PATH_NOTDIRECTORY;
}

// The name the lines give each role, and what its standard output says.
static const char *const rolename[] = {"crypted data path", "decoded data path",
                                       "source data path", "mount point"};
// This table and rolename are indexed by enum directoryrole, so their entries must keep its order
// and a new role needs one in both. Each text is used as a printf format with the path as its one
// argument.
static const char *const rolerefusal[] = {"\nWrong path to crypted data was entered : %s\n",
                                          "\nWrong path to decoded data was entered : %s\n",
                                          "\nWrong path to source data was entered : %s\n",
                                          "\nWrong mount point was entered : %s\n"};

// 1 when path can be typed to a shell as it is.
static int plainword(const char *path) {
  // A list of allowed characters, so that a space, a quote, a '$' or a byte outside ASCII leads to
  // quoting.
  for (const char *c = path; *c != '\0'; c++) {
    if (strchr("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789._/+,:@%=-",
               *c) == NULL)
      return 0;
  }
  // A leading '-' would make the word look like an option, so it too is sent to the quoted form
  // with its "--".
  return path[0] != '-';
}

void putshellword(const char *word) {
  if (plainword(word)) {
    fputs(word, stderr);
    return;
  }
  fputs("-- '", stderr);
  for (const char *c = word; *c != '\0'; c++) {
    // Nothing can be escaped inside single quotes, so the quote is closed, a bare \' is written
    // and the quote is opened again: it's becomes 'it'\''s'.
    if (*c == '\'') {
      fputs("'\\''", stderr);
    } else {
      fputc(*c, stderr);
    }
  }
  fputc('\'', stderr);
}

// A path on standard error, a terminal most often: its control characters
// as \xNN (malloc'd, or NULL when memory is short and the path is left
// out).
static const char *shownpath(const char *path, char **shown) {
  *shown = escapecontrols(path);
  // The caller frees *shown and not the returned pointer, which may be the constant text.
  return *shown != NULL ? *shown : "(a path)";
}

void telldirectory(const char *program, enum directoryrole role, const char *path,
                   const char *what) {
  char *shown = NULL;
  fprintf(stderr, "%s: %s %s %s\n", program, rolename[role], shownpath(path, &shown), what);
  free(shown);
}

int refusedirectory(const char *program, enum directoryrole role, const char *path,
                    void (*printusage)(const char *programpath), const char *programpath) {
  int state = directorystate(path);
  const char *name = rolename[role];
  // The line shows the path escaped; standard output keeps it as typed.
  char *shown = NULL;
  // path is about to be replaced by its escaped form, so the caller's string is kept for standard
  // output.
  const char *typed = path;
  path = shownpath(typed, &shown);
  if (state == PATH_EMPTY) {
    fprintf(stderr, "%s: the %s argument is empty; give a directory\n", program, name);
  } else if (state == PATH_MISSING) {
    fprintf(stderr, "%s: %s %s does not exist; ", program, name, path);
    // Making the directory helps only where an empty one will do. The crypted and source roles
    // need contents that are already there, so they get other advice.
    if (role == DIR_DECODED || role == DIR_MOUNTPOINT) {
      fprintf(stderr, "make it first (mkdir ");
      putshellword(path);
      fprintf(stderr, ")\n");
    } else if (role == DIR_CRYPTED) {
      fprintf(stderr, "give the directory of crypted entries vaultpack wrote\n");
    } else {
      fprintf(stderr, "give the directory tree to pack\n");
    }
  } else if (state == PATH_NOTDIRECTORY) {
    fprintf(stderr, "%s: %s %s is not a directory; give a directory\n", program, name, path);
  } else if (state == PATH_UNREADABLE) {
    fprintf(stderr, "%s: %s %s cannot be read; check the permissions of the directories "
                    "above it\n", program, name, path);
  } else {
    // What remains is PATH_DIRECTORY: the path is a directory, yet the caller refused it.
    fprintf(stderr, "%s: %s %s cannot be opened as a directory; check its permissions\n",
            program, name, path);
  }
  free(shown);
  printf(rolerefusal[role], typed);
  return refuse(program, printusage, programpath);
}
