// unvault: restores a directory tree from a flat directory of crypted
// entries, deciphering each through a cipher plug-in under a key file.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "common/closeout.h"
#include "common/driver.h"
#include "common/options.h"
#include "common/text.h"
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
  printf("\nOptions, before the five arguments (exact names; -- ends them; with\n");
  printf("exactly five arguments every one is an argument, even one starting with -):\n\n");
  printf("--only PATH       - restore only the entries whose recorded path is PATH or\n");
  printf("                    lies below it ('/' or '\\' between components), and the\n");
  printf("                    directory entries above them; repeatable. A PATH that\n");
  printf("                    matches no entry is said on standard error (status 2).\n");
  printf("--dry-run         - read the headers only and print what a restore would,\n");
  printf("                    \"would be restored.\" for \"done.\"; nothing is created,\n");
  printf("                    written or re-dated in either directory.\n");
  printf("--quiet           - print only the lines of entries not restored and the\n");
  printf("                    closing line.\n");
  printf("--no-manifest     - do not read the crypted data directory's vault.manifest:\n");
  printf("                    restore every entry unchecked. Without it, a manifest\n");
  printf("                    that opens restores only the entries it lists, each\n");
  printf("                    checked as it is read (a file that fails is not made).\n");
  printf("\nAs the only argument:\n\n");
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

// The run of the five arguments from argv[first] on, under options.
static int restorewith(char **argv, int first, const restoreoptions *options,
                       const char *programpath) {
  const char *cipher = argv[first];
  const char *keypath = argv[first + 1];
  const char *round = argv[first + 2];
  const char *crypteddir = argv[first + 3];
  const char *decodeddir = argv[first + 4];

  if (!isdirectory(crypteddir)) {
    printf("\nWrong path to crypted data was entered : %s\n", crypteddir);
    return refuse(PROGRAM, printusage, programpath);
  }
  // A restore into its own crypted data directory would take its own
  // output for entries.
  int same = isdirectory(decodeddir) && samedirectory(crypteddir, decodeddir);
  if (!isdirectory(decodeddir) || same) {
    if (same) {
      fprintf(stderr, PROGRAM ": %s is the crypted data directory itself\n", decodeddir);
    }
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
  if (helporversion(argc, argv, PROGRAM, printhelp)) return closeoutput(PROGRAM);
  const char **only = (const char **)malloc((argc > 0 ? (size_t)argc : 1) * sizeof *only);
  if (only == NULL) return refuse(PROGRAM, printusage, programpath);
  restoreoptions options;
  memset(&options, 0, sizeof options);
  options.only = only;
  const optionspec specs[] = {
      {"--dry-run", &options.dryrun, NULL, NULL},
      {"--quiet", &options.quiet, NULL, NULL},
      {"--only", NULL, only, &options.onlycount},
      {"--no-manifest", &options.nomanifest, NULL, NULL},
  };
  int first = 1;
  if (readoptions(PROGRAM, argc, argv, POSITIONALS, specs, sizeof specs / sizeof specs[0],
                  &first) != 0) {
    free(only);
    return refuse(PROGRAM, printusage, programpath);
  }
  int result = restorewith(argv, first, &options, programpath);
  free(only);
  return result;
}
