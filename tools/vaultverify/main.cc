// vaultverify: checks a crypted data directory (every entry read whole and
// deciphered), and a restored tree against it, without writing anything.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "base/closeout.h"
#include "cli/driver.h"
#include "base/events.h"
#include "cli/options.h"
#include "base/progress.h"
#include "cli/refusals.h"
#include "base/selection.h"
#include "base/text.h"
#include "format/binding.h"
#include "format/manifestreader.h"
#include "tools/vaultverify/events.h"
#include "tools/vaultverify/verify.h"

// A string literal rather than a variable, because the messages below join it to their text at
// compile time.
#define PROGRAM "vaultverify"

// Exit status: 0 everything matches, 1 refused, 2 something differs, is
// missing or could not be read, 3 hidden files were found and none
// deciphered.
#define MATCHES 0
#define REFUSED 1
// Also the status of a check that could not be completed, such as when memory ran short or a
// directory could not be read.
#define DIFFERS 2
#define NONEDECIPHERED 3

// Holds one %s, for the program's name; printusage and printhelp both print it with exactly that
// argument.
#define USAGELINE                                                                      \
  "%s [--json] [--changed] [--only PATH] [--exclude PATTERN] <cipher> <key> <round> <crypted data path> " \
  "[<tree>]\n\n"

// Handed as a function pointer to the refusal helpers, to bindcipher and to the command form, so
// its signature has to stay as they expect it.
static void printusage(const char *programpath) {
  printf("\nCipher plugin verify utility\n");
  printf("\nUsage:\n\n");
  printf(USAGELINE, programname(programpath));
  printf("Where:\n\n");
  printcipherusage();
  printf("crypted data path - full path to the directory where the crypted data\n");
  printf("                    is located.\n");
  printf("tree              - a restored tree to compare with the vault.\n");
}

// The exit statuses are spelled out as plain numbers in this text, so a change to MATCHES,
// REFUSED, DIFFERS or NONEDECIPHERED has to be made here too.
static void printhelp(const char *programpath) {
  printf("\nCipher plugin verify utility\n");
  printf("\nUsage:\n\n");
  printf(USAGELINE, programname(programpath));
  printf("Where:\n\n");
  printcipherhelp();
  printf("crypted data path - the directory of crypted entries: every entry is read\n");
  printf("                    whole and deciphered, and checked against its\n");
  printf("                    vault.manifest when there is one.\n");
  printf("tree              - a restored tree: each entry is compared with what it\n");
  printf("                    holds at the entry's path (content, size, last-write\n");
  printf("                    time, read-only bit), and what it holds below the\n");
  printf("                    vault's directories that the vault does not is listed.\n");
  printf("Nothing in either directory is written, created or gets a new date.\n");
  printf("\nOptions, anywhere among the arguments (--name VALUE or --name=VALUE; a --\n");
  printf("ends them; with exactly four arguments every one is an argument, even one\n");
  printf("starting with -):\n\n");
  printf("--only PATH       - check only the entries whose path is PATH or lies below\n");
  printf("                    it, as unvault --only restores them; repeatable.\n");
  printf("--exclude PATTERN - leave out the entries PATTERN matches and what lies\n");
  printf("                    below them, as unvault --exclude does: a name at any\n");
  printf("                    depth ('*.bak', build), or, with a '/', a path from\n");
  printf("                    the top (docs/drafts); what the tree holds there is\n");
  printf("                    not listed as extra either; repeatable.\n");
  printf("--changed         - leave out the lines of what is as the vault holds it.\n");
  printf("--json            - one JSON object a line in place of the lines: a start,\n");
  printf("                    a status about once a second, one a path (same,\n");
  printf("                    differs, missing, extra, failed), and a summary with\n");
  printf("                    the counts and the exit status.\n");
  printf("\nLines: '= path' the same, '* path  (what)' differs in content, size, time,\n");
  printf("mode or kind, '- path' in the vault but not in the tree, '+ path' in the\n");
  printf("tree but not in the vault, '! path  (why)' could not be read or checked.\n");
  printf("\nAs the only argument:\n\n");
  printf("-h, --help        - print this text.\n");
  printf("--version         - print the version.\n");
  printf("\nEnvironment:\n\n");
  printf("UNVAULT_THREADS   - readers, 1 to 8, as for unvault (default: from the\n");
  printf("                    processors); 1 checks the entries one after another.\n");
  printf("\nExit status: 0 when everything matches, 1 for a refused run, 2 when\n");
  printf("something differs, is missing or could not be read, 3 when hidden files\n");
  printf("were found and none deciphered.\n");
}

// Lets a caller print the refusal and return its status in one statement.
static int refused(const char *programpath) {
  refuse(PROGRAM, printusage, programpath);
  return REFUSED;
}

// The arrays are allocated and freed by main; verifywith only reads them, and hands them on to the
// selection and the verify setup.
struct verifyoptions {
  int json;
  int changed;
  const char **only;
  size_t onlycount;
  const char **exclude;
  size_t excludecount;
};

static int verifywith(const verifyoptions *options, const char **arguments, int taken,
                      const char *programpath);

// Reads the command line into arrays it owns, then leaves the run to verifywith. There is one way
// out, so the arrays are freed whether the command was refused, answered or run.
int main(int argc, char **argv) {
  preparenames();
  const char *programpath = argc > 0 ? argv[0] : NULL;
  // No option or argument can occur more often than argc, so each array can hold the worst case.
  // With argc 0 the room is 1, since malloc(0) may return NULL and would look like a lack of
  // memory.
  size_t room = argc > 0 ? (size_t)argc : 1;
  verifyoptions options;
  memset(&options, 0, sizeof options);
  options.only = (const char **)malloc(room * sizeof *options.only);
  options.exclude = (const char **)malloc(room * sizeof *options.exclude);
  const char **arguments = (const char **)malloc(room * sizeof *arguments);
  // readcommand gets the address of this, so when it returns nonzero the exit status is what it
  // stored there, or REFUSED if it stored nothing.
  int status = REFUSED;
  if (options.only == NULL || options.exclude == NULL || arguments == NULL) {
    fprintf(stderr, PROGRAM ": not enough memory to read the command line\n");
    status = refused(programpath);
  } else {
    // A switch gives the int to set; an option with a value gives its array, its count and the
    // room in that array.
    const optionspec specs[] = {
        {"--json", 0, &options.json, NULL, NULL, 0, NULL},
        {"--changed", 0, &options.changed, NULL, NULL, 0, NULL},
        {"--only", 0, NULL, options.only, &options.onlycount, room, "PATH"},
        {"--exclude", 0, NULL, options.exclude, &options.excludecount, room, "PATTERN"},
    };
    // Four arguments, or five with a tree; exactly four are all arguments.
    const commandform form = {PROGRAM, 4, 4, 5,
                              "<cipher> <key> <round> <crypted data path> [<tree>]",
                              specs, sizeof specs / sizeof specs[0], printhelp, printusage};
    int taken = 0;
    if (readcommand(&form, argc, argv, arguments, &taken, &status) == 0)
      status = verifywith(&options, arguments, taken, programpath);
  }
  // Reached also when one of the allocations failed; free does nothing with a NULL pointer.
  free(arguments);
  free(options.exclude);
  free(options.only);
  return status;
}

// Does the run itself: checks the directories, binds the cipher, verifies, then prints the events
// and the summary. The directories are checked first, so a mistyped path is refused before the key
// is touched. Once bindcipher has succeeded, each return has to release the binding and close the
// output.
static int verifywith(const verifyoptions *options, const char **arguments, int taken,
                      const char *programpath) {
  const char *cipher = arguments[0];
  const char *keypath = arguments[1];
  const char *round = arguments[2];
  const char *crypteddir = arguments[3];
  // The fifth argument is optional, and arguments[4] is read only when taken says it was given; a
  // NULL tree means that the vault alone is checked.
  const char *tree = taken == 5 ? arguments[4] : NULL;
  if (!isdirectory(crypteddir)) {
    refusedirectory(PROGRAM, DIR_CRYPTED, crypteddir, printusage, programpath);
    return REFUSED;
  }
  if (tree != NULL && !isdirectory(tree)) {
    // As a directory argument's refusal: why on standard error, the line
    // on standard output, the usage text.
    static const char *const why[] = {"", "the tree argument is empty",
                                      "does not exist", "is not a directory",
                                      "cannot be read; check the permissions of the "
                                      "directories above it"};
    // Used as an index into why, so the phrases there must stay in the order of the PATH_ values.
    const int state = directorystate(tree);
    // No control character reaches standard error raw.
    char *shown = escapecontrols(tree);
    if (shown == NULL) {
      tellwhy(PROGRAM, formattext("not enough memory to say why the tree is refused"));
    } else if (state == PATH_EMPTY) {
      tellwhy(PROGRAM, formattext("%s; give the directory a restore was made into", why[state]));
    } else {
      // A tree /r that is a plain file gives "tree /r is not a directory; give the directory a
      // restore was made into". An unreadable one gets no such ending, as its phrase already says
      // what to check.
      tellwhy(PROGRAM, formattext("tree %s %s%s", shown, why[state],
                                  state == PATH_UNREADABLE ? ""
                                                           : "; give the directory a restore "
                                                             "was made into"));
    }
    free(shown);
    printf("\nWrong path to the tree was entered : %s\n", tree);
    return refused(programpath);
  }
  cipherbinding *binding = NULL;
  if (bindcipher(PROGRAM, cipher, keypath, round, printusage, programpath, &binding) != 0)
    return REFUSED;

  restoreselection selection;
  // selection is set up only when this is true, so each later use of it, endselection included,
  // has to be guarded by the same test.
  int selecting = options->onlycount > 0 || options->excludecount > 0;
  if (selecting && beginselection(&selection, options->only, options->onlycount,
                                  options->exclude, options->excludecount) != 0) {
    fprintf(stderr, PROGRAM ": not enough memory to verify %s\n", crypteddir);
    releasebinding(binding);
    closeoutput(PROGRAM);
    return DIFFERS;
  }
  // The setup only borrows its pointers: the selection, the options' arrays and the arguments must
  // outlive verifyvault.
  verifysetup setup;
  setup.crypteddir = crypteddir;
  setup.tree = tree;
  setup.selection = selecting ? &selection : NULL;
  setup.only = options->only;
  setup.onlycount = options->onlycount;
  setup.exclude = options->exclude;
  setup.excludecount = options->excludecount;
  eventlist events;
  // addevent takes a capacity of 0 as an empty list and lets realloc start from a NULL pointer, so
  // the zeroing is needed.
  memset(&events, 0, sizeof events);
  verifytotals totals;
  // The start line comes first, the status lines during the run.
  if (options->json) {
    beginevents(1);
    eventstart(PROGRAM, "crypted", crypteddir, "tree", tree);
    progressstatuslines();
  }
  beginprogress(PROGRAM);
  // With a plug-in whose contexts are independent, a context for each
  // reader (at most 8), which then deciphers what it reads.
  (void)keyspares(binding, 8);
  // The events gathered here are printed only after endprogress, since they must be complete
  // before they can be sorted.
  int unreached = verifyvault(binding, &setup, &events, &totals);
  endprogress(NULL);

  // From here the status only moves up from MATCHES to DIFFERS, whatever the number of reasons;
  // the two special cases further down replace it.
  int status = MATCHES;
  if (unreached) {
    fprintf(stderr, PROGRAM ": cannot read %s\n", tree != NULL ? "the directories" : crypteddir);
    status = DIFFERS;
  }
  if (totals.nomemory) {
    fprintf(stderr, PROGRAM ": not enough memory to verify %s whole\n", crypteddir);
    status = DIFFERS;
  }
  // counts[0] is EVENT_SAME, so this holds as soon as one event is of another type: 10 events with
  // 9 the same give DIFFERS. It has to come before freeevents, which zeroes both numbers and would
  // make them equal.
  if (events.count != events.counts[0]) status = DIFFERS;
  // A vault without a manifest can still match; a manifest that is there but did not open cannot.
  if (totals.manifestresult != MANIFEST_OPENED && totals.manifestresult != MANIFEST_ABSENT) {
    status = DIFFERS;
  }
  if (selecting && tellunmatched(&selection, PROGRAM) != 0) status = DIFFERS;
  // Asking for hidden files first keeps a directory that has none from being reported as a wrong
  // key.
  const int nonedeciphered = totals.hidden > 0 && totals.deciphered == 0;
  // With nothing deciphered the hidden files are not listed one by one,
  // nor the tree's files as extra: the cipher, the key or the rounds are
  // wrong, not the entries.
  if (nonedeciphered) {
    // Replaces a DIFFERS set above: with 12 hidden files and none deciphered the run ends with 3,
    // not 2.
    status = NONEDECIPHERED;
    // This zeroes the counts too, so no event lines follow and the summary shows 0 for each type,
    // though still the number of entries from totals.
    freeevents(&events);
  }

  eventstyle style = {options->json, options->changed};

  printevents(&events, &style);
  printsummary(&events, &style, totals.entries, totals.manifestresult, status);
  // Left out under --json, where a line of plain text would break the one object a line; there the
  // summary's status tells it.
  if (nonedeciphered && !style.json) {
    printf("No crypted entry could be deciphered in %s: check the cipher, the key and the "
           "rounds.\n",
           crypteddir);
  }
  // Does no harm after the earlier call, which left the list zeroed with a NULL array.
  freeevents(&events);
  if (selecting) endselection(&selection);
  releasebinding(binding);
  // Comes last, once everything is printed: output that could not be closed properly turns any
  // result into REFUSED, even MATCHES, because the caller may not have received the findings.
  if (closeoutput(PROGRAM) != 0) status = REFUSED;
  return status;
}
