// vaultverify: checks a crypted data directory (every entry read whole and
// deciphered), and a restored tree against it, without writing anything.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "common/closeout.h"
#include "common/driver.h"
#include "common/options.h"
#include "common/progress.h"
#include "common/selection.h"
#include "common/text.h"
#include "format/binding.h"
#include "format/manifestreader.h"
#include "tools/vaultverify/events.h"
#include "tools/vaultverify/verify.h"

#define PROGRAM "vaultverify"

// Exit status: 0 everything matches, 1 refused, 2 something differs, is
// missing or could not be read, 3 hidden files were found and none
// deciphered.
#define MATCHES 0
#define REFUSED 1
#define DIFFERS 2
#define NONEDECIPHERED 3

#define USAGELINE                                                                      \
  "%s [--json] [--changed] [--only PATH] <cipher> <key> <round> <crypted data path> " \
  "[<tree>]\n\n"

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
  printf("\nOptions, before the arguments (exact names; -- ends them):\n\n");
  printf("--only PATH       - check only the entries whose path is PATH or lies below\n");
  printf("                    it, as unvault --only restores them; repeatable.\n");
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

static int refused(const char *programpath) {
  refuse(PROGRAM, printusage, programpath);
  return REFUSED;
}

struct verifyoptions {
  int json;
  int changed;
  const char **only;
  size_t onlycount;
};

// Four arguments, or five with a tree. Options are taken from the front by
// their exact names; those that remain (after "--", if given) are the
// arguments. With exactly four or five arguments and no option name in
// front every one is an argument.
static int positionalsof(int argc, char **argv) {
  int at = 1;
  while (at < argc) {
    if (strcmp(argv[at], "--") == 0) {
      at++;
      break;
    }
    if (strcmp(argv[at], "--only") == 0) {
      at += 2;
    } else if (strcmp(argv[at], "--json") == 0 || strcmp(argv[at], "--changed") == 0) {
      at++;
    } else {
      break;
    }
  }
  return argc - at == 5 ? 5 : 4;
}

static int verifywith(const verifyoptions *options, int argc, char **argv, int first,
                      const char *programpath);

int main(int argc, char **argv) {
  preparenames();
  const char *programpath = argc > 0 ? argv[0] : NULL;
  if (helporversion(argc, argv, PROGRAM, printhelp)) return closeoutput(PROGRAM);
  verifyoptions options;
  memset(&options, 0, sizeof options);
  options.only = (const char **)malloc((argc > 0 ? (size_t)argc : 1) * sizeof *options.only);
  if (options.only == NULL) return refused(programpath);
  const optionspec specs[] = {
      {"--json", &options.json, NULL, NULL},
      {"--changed", &options.changed, NULL, NULL},
      {"--only", NULL, options.only, &options.onlycount},
  };
  int first = 1;
  int status = readoptions(PROGRAM, argc, argv, positionalsof(argc, argv), specs,
                           sizeof specs / sizeof specs[0], &first) != 0
                   ? refused(programpath)
                   : verifywith(&options, argc, argv, first, programpath);
  free(options.only);
  return status;
}

static int verifywith(const verifyoptions *options, int argc, char **argv, int first,
                      const char *programpath) {
  const char *cipher = argv[first];
  const char *keypath = argv[first + 1];
  const char *round = argv[first + 2];
  const char *crypteddir = argv[first + 3];
  const char *tree = argc - first == 5 ? argv[first + 4] : NULL;
  if (!isdirectory(crypteddir)) {
    printf("\nWrong path to crypted data was entered : %s\n", crypteddir);
    return refused(programpath);
  }
  if (tree != NULL && !isdirectory(tree)) {
    printf("\nWrong path to the tree was entered : %s\n", tree);
    return refused(programpath);
  }
  cipherbinding *binding = NULL;
  if (bindcipher(PROGRAM, cipher, keypath, round, printusage, programpath, &binding) != 0)
    return REFUSED;

  restoreselection selection;
  int selecting = options->onlycount > 0;
  if (selecting && beginselection(&selection, options->only, options->onlycount) != 0) {
    fprintf(stderr, PROGRAM ": not enough memory to verify %s\n", crypteddir);
    releasebinding(binding);
    closeoutput(PROGRAM);
    return DIFFERS;
  }
  verifysetup setup;
  setup.crypteddir = crypteddir;
  setup.tree = tree;
  setup.selection = selecting ? &selection : NULL;
  setup.only = options->only;
  setup.onlycount = options->onlycount;
  setup.statuslines = options->json;
  eventlist events;
  memset(&events, 0, sizeof events);
  verifytotals totals;
  // The start line comes first, the status lines during the run.
  if (options->json) printstart(crypteddir, tree);
  beginprogress(PROGRAM);
  int unreached = verifyvault(binding, &setup, &events, &totals);
  endprogress(NULL);

  int status = MATCHES;
  if (unreached) {
    fprintf(stderr, PROGRAM ": cannot read %s\n", tree != NULL ? "the directories" : crypteddir);
    status = DIFFERS;
  }
  if (totals.nomemory) {
    fprintf(stderr, PROGRAM ": not enough memory to verify %s whole\n", crypteddir);
    status = DIFFERS;
  }
  if (events.count != events.counts[0]) status = DIFFERS;
  if (totals.manifestresult != MANIFEST_OPENED && totals.manifestresult != MANIFEST_ABSENT) {
    status = DIFFERS;
  }
  if (selecting && tellunmatched(&selection, PROGRAM) != 0) status = DIFFERS;
  const int nonedeciphered = totals.hidden > 0 && totals.deciphered == 0;
  // With nothing deciphered the hidden files are not listed one by one,
  // nor the tree's files as extra: the cipher, the key or the rounds are
  // wrong, not the entries.
  if (nonedeciphered) {
    status = NONEDECIPHERED;
    freeevents(&events);
  }

  eventstyle style = {options->json, options->changed};

  printevents(&events, &style);
  printsummary(&events, &style, totals.entries, totals.manifestresult, status);
  if (nonedeciphered && !style.json) {
    printf("No crypted entry could be deciphered in %s: check the cipher, the key and the "
           "rounds.\n",
           crypteddir);
  }
  freeevents(&events);
  if (selecting) endselection(&selection);
  releasebinding(binding);
  if (closeoutput(PROGRAM) != 0) status = REFUSED;
  return status;
}
