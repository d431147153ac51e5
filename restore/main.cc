// unvault: restores a directory tree from a flat directory of crypted
// entries, deciphering each through a cipher plug-in under a key file.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "common/closeout.h"
#include "os2/doscalls.h"
#include "restore/args.h"
#include "restore/cipher.h"
#include "restore/context.h"
#include "restore/walk.h"

// Room for a fully qualified name: the host's own longest path.
#define FULLNAMESIZE 4097

// The program path without its directory part ('\\' or '/' ends it).
static const char *programname(const char *programpath) {
  if (programpath == NULL) return "";
  const char *name = programpath;
  for (const char *p = programpath; *p != '\0'; ++p) {
    if (*p == '\\' || *p == '/') name = p + 1;
  }
  return name;
}

static void printusage(const char *programpath) {
  printf("\nCipher plugin restore utility\n");
  printf("\nUsage:\n\n");
  printf("%s <cipher> <key> <round> <crypted data path> <decoded data path>\n\n",
         programname(programpath));
  printf("Where:\n\n");
  printf("cipher            - name (searches in .\\vaultmods\\ciphers and LIBPATH)\n");
  printf("                    or full path to cipher dll.\n");
  printf("key               - full path to key file.\n");
  printf("round             - the number of crypting rounds (1 - 10).\n");
  printf("crypted data path - full path to the directory where the crypted data\n");
  printf("                    is located.\n");
  printf("decoded data path - full path to the directory where the decoded data\n");
  printf("                    will be placed\n");
}

static int isdirectory(const char *path) {
  // An empty argument names no directory (it must not stand for the
  // current one).
  if (path[0] == '\0') return 0;
  FILESTATUS3 status;
  memset(&status, 0, sizeof status);
  return DosQueryPathInfo(path, FIL_STANDARD, &status, sizeof status) ==
             NO_ERROR &&
         (status.attrFile & FILE_DIRECTORY) != 0;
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

// Every refused run ends here: the usage text after the step's message.
static int refuse(const char *programpath) {
  printusage(programpath);
  closeoutput("unvault");
  return 1;
}

// The one line on standard error that says why a step refused the run,
// ahead of the refusal on standard output; releases reason.
static void tellwhy(char *reason) {
  if (reason == NULL) return;
  fprintf(stderr, "unvault: %s\n", reason);
  free(reason);
}

static void release(restorecontext *ctx) {
  if (ctx->hmodule != 0) {
    DosFreeModule(ctx->hmodule);
    ctx->hmodule = 0;
  }
  freecontext(ctx);
}

int main(int argc, char **argv) {
  const char *programpath = argc > 0 ? argv[0] : NULL;
  // --help and --version count only as the one argument.
  if (argc == 2 && strcmp(argv[1], "--help") == 0) {
    printusage(programpath);
    fflush(stdout);
    return 0;
  }
  if (argc == 2 && strcmp(argv[1], "--version") == 0) {
    printf("unvault %s\n", VAULT_VERSION);
    fflush(stdout);
    return 0;
  }
  if (argc != 6) return refuse(programpath);

  const char *cipher = argv[1];
  const char *keypath = argv[2];
  const char *round = argv[3];
  const char *crypteddir = argv[4];
  const char *decodeddir = argv[5];

  if (!isdirectory(crypteddir)) {
    printf("\nWrong path to crypted data was entered : %s\n", crypteddir);
    return refuse(programpath);
  }
  // A restore into its own crypted data directory would take its own
  // output for entries.
  int same = isdirectory(decodeddir) && samedirectory(crypteddir, decodeddir);
  if (!isdirectory(decodeddir) || same) {
    if (same) {
      fprintf(stderr, "unvault: %s is the crypted data directory itself\n",
              decodeddir);
    }
    printf("\nWrong path to decoded data was entered : %s\n", decodeddir);
    return refuse(programpath);
  }

  // Without memory for the context nothing can run; the usage text alone
  // tells the user the run was refused.
  restorecontext *ctx = createcontext();
  if (ctx == NULL) return refuse(programpath);

  if (convertround(round, &ctx->rounds) != 0) {
    printf("\nWrong round value %s was entered\n", round);
    release(ctx);
    return refuse(programpath);
  }
  // A failed mounting may leave the module loaded; release drops it before
  // the context so that nothing is leaked.
  char *reason = NULL;
  if (mountcipher(ctx, cipher, &reason) != 0) {
    tellwhy(reason);
    printf("\nCan't mount cipher %s\n", cipher);
    release(ctx);
    return refuse(programpath);
  }
  if (loadkey(ctx, keypath, &reason) != 0) {
    tellwhy(reason);
    printf("\nWrong key was specified %s\n", keypath);
    release(ctx);
    return refuse(programpath);
  }

  // The whole walk runs even when its report cannot be written; a report
  // that was lost makes the run a failure.
  int result = restoretree(ctx, crypteddir, decodeddir);
  release(ctx);
  if (closeoutput("unvault") != 0) result = 1;
  return result;
}
