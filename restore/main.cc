// unvault: restores a directory tree from a flat directory of crypted
// entries, deciphering each through a cipher plug-in under a key file.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "base/closeout.h"
#include "cli/driver.h"
#include "cli/options.h"
#include "base/text.h"
#include "format/binding.h"
#include "os2/doscalls.h"
#include "os2/hostcalls.h"
#include "restore/run.h"

#define PROGRAM "unvault"

// Room for a fully qualified name: the host's own longest path.
#define FULLNAMESIZE 4097

static void printusage(const char *programpath) {
  printf("\nCipher plugin restore utility\n");
  printf("\nUsage:\n\n");
  printf("%s <cipher> <key> <round> <crypted data path> <decoded data path>\n\n",
         programname(programpath));
  printf("Where:\n\n");
  printcipherusage();
  printf("crypted data path - full path to the directory where the crypted data\n");
  printf("                    is located.\n");
  printf("decoded data path - full path to the directory where the decoded data\n");
  printf("                    will be placed\n");
}

// --help: the usage line, then what each argument is and what the run
// does with it.
static void printhelp(const char *programpath) {
  printf("\nCipher plugin restore utility\n");
  printf("\nUsage:\n\n");
  printf("%s <cipher> <key> <round> <crypted data path> <decoded data path>\n\n",
         programname(programpath));
  printf("Where:\n\n");
  printcipherhelp();
  printf("crypted data path - an existing directory of crypted entries (its hidden\n");
  printf("                    files), as vaultpack writes them.\n");
  printf("decoded data path - an existing directory the tree is restored into, not the\n");
  printf("                    crypted data directory; no file in it is overwritten.\n");
  printf("\nOptions, anywhere among the five arguments (--name VALUE or --name=VALUE;\n");
  printf("a -- ends them; with exactly five arguments every one is an argument,\n");
  printf("even one starting with -). A key of - is read from standard input.\n\n");
  printf("--only PATH       - restore only the entries whose recorded path matches\n");
  printf("                    PATH or lies below a match ('/' or '\\' between\n");
  printf("                    components; '*' and '?' within one, '**' for any number\n");
  printf("                    of them: --only 'docs/**/*.txt'), and the directory\n");
  printf("                    entries above them; repeatable. A PATH that matches no\n");
  printf("                    entry is said on standard error (status 2).\n");
  printf("--exclude PATTERN - leave out the entries PATTERN matches and what lies\n");
  printf("                    below them: a name at any depth ('*.bak', build), or,\n");
  printf("                    with a '/', a path from the top (docs/drafts);\n");
  printf("                    repeatable.\n");
  printf("-n, --dry-run     - read the headers only and print what a restore would,\n");
  printf("                    \"would be restored.\" for \"done.\"; nothing is created,\n");
  printf("                    written or re-dated in either directory.\n");
  printf("-q, --quiet       - print only the lines of entries neither restored nor\n");
  printf("                    kept (already there as recorded), and the closing line.\n");
  printf("--no-manifest     - do not read the crypted data directory's vault.manifest:\n");
  printf("                    restore every entry unchecked. Without it, a manifest\n");
  printf("                    that opens restores only the entries it lists, each\n");
  printf("                    checked as it is read (a file that fails is not made).\n");
  printf("--json            - one JSON object a line in place of the lines: a start,\n");
  printf("                    a status about once a second, one an entry (restored,\n");
  printf("                    kept, failed, skipped) and a summary with the counts\n");
  printf("                    and the exit status; -q leaves out restored and kept.\n");
  printf("-h, --help        - print this text.\n");
  printf("--version         - print the version.\n");
  printf("\nEnvironment:\n\n");
  printf("UNVAULT_THREADS   - readers of the parallel restore, 1 to 8 (default: from\n");
  printf("                    the processors); 1 is the serial restore.\n");
}

// True when both paths name the same directory, however they are written.
static int samedirectory(const char *first, const char *second) {
  static char firstname[FULLNAMESIZE];
  static char secondname[FULLNAMESIZE];
  return DosQueryPathInfo(first, FIL_QUERYFULLNAME, firstname, sizeof firstname) ==
             NO_ERROR &&
         DosQueryPathInfo(second, FIL_QUERYFULLNAME, secondname,
                          sizeof secondname) == NO_ERROR &&
         strcmp(firstname, secondname) == 0;
}

// The arguments a run takes besides its options.
#define POSITIONALS 5

// The run of the five arguments, under options.
static int restorewith(const char **arguments, const restoreoptions *options,
                       const char *programpath) {
  const char *cipher = arguments[0];
  const char *keypath = arguments[1];
  const char *round = arguments[2];
  const char *crypteddir = arguments[3];
  const char *decodeddir = arguments[4];

  if (!isdirectory(crypteddir))
    return refusedirectory(PROGRAM, DIR_CRYPTED, crypteddir, printusage, programpath);
  if (!isdirectory(decodeddir))
    return refusedirectory(PROGRAM, DIR_DECODED, decodeddir, printusage, programpath);
  // A restore into its own crypted data directory would take its own
  // output for entries.
  if (samedirectory(crypteddir, decodeddir)) {
    telldirectory(PROGRAM, DIR_DECODED, decodeddir,
                  "is the crypted data directory itself; restore into another directory");
    printf("\nWrong path to decoded data was entered : %s\n", decodeddir);
    return refuse(PROGRAM, printusage, programpath);
  }

  cipherbinding *binding = NULL;
  int refused = bindcipher(PROGRAM, cipher, keypath, round, printusage, programpath,
                           &binding);
  if (refused != 0) return refused;

  // From here on Ctrl-C and SIGTERM stop the walk between entries (and
  // between a file's batches), the file being written dropped, and the run
  // ends with 130 or 143 after one line on standard error.
  (void)DosCatchInterrupts();
  // The whole walk runs even when its report cannot be written; a report
  // that was lost makes the run a failure.
  int result = restoretreewith(binding, crypteddir, decodeddir, options);
  releasebinding(binding);
  if (closeoutput(PROGRAM) != 0) result = 1;
  return result;
}

int main(int argc, char **argv) {
  preparenames();
  const char *programpath = argc > 0 ? argv[0] : NULL;
  size_t room = argc > 0 ? (size_t)argc : 1;
  const char **only = (const char **)malloc(room * sizeof *only);
  const char **exclude = (const char **)malloc(room * sizeof *exclude);
  const char **arguments = (const char **)malloc(room * sizeof *arguments);
  int status = 1;
  if (only == NULL || exclude == NULL || arguments == NULL) {
    fprintf(stderr, PROGRAM ": not enough memory to read the command line\n");
    status = refuse(PROGRAM, printusage, programpath);
  } else {
    restoreoptions options;
    memset(&options, 0, sizeof options);
    options.only = only;
    options.exclude = exclude;
    const optionspec specs[] = {
        {"--dry-run", 'n', &options.dryrun, NULL, NULL, 0, NULL},
        {"--quiet", 'q', &options.quiet, NULL, NULL, 0, NULL},
        {"--only", 0, NULL, only, &options.onlycount, room, "PATH"},
        {"--exclude", 0, NULL, exclude, &options.excludecount, room, "PATTERN"},
        {"--no-manifest", 0, &options.nomanifest, NULL, NULL, 0, NULL},
        {"--json", 0, &options.json, NULL, NULL, 0, NULL},
    };
    const commandform form = {PROGRAM, POSITIONALS, POSITIONALS, POSITIONALS,
                              "<cipher> <key> <round> <crypted data path> <decoded data path>",
                              specs, sizeof specs / sizeof specs[0], printhelp, printusage};
    int taken = 0;
    if (readcommand(&form, argc, argv, arguments, &taken, &status) == 0)
      status = restorewith(arguments, &options, programpath);
  }
  free(arguments);
  free(exclude);
  free(only);
  return status;
}
