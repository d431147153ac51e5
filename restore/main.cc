// unvault: restores a directory tree from a flat directory of crypted
// entries, deciphering each through a cipher plug-in under a key file.
#include <stdio.h>
#include <string.h>

#include "os2/doscalls.h"
#include "restore/args.h"
#include "restore/cipher.h"
#include "restore/context.h"
#include "restore/walk.h"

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

// Every refused run ends here: the usage text after the step's message.
static int refuse(const char *programpath) {
  printusage(programpath);
  fflush(stdout);
  return 1;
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
  if (!isdirectory(decodeddir)) {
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
  if (mountcipher(ctx, cipher) != 0) {
    printf("\nCan't mount cipher %s\n", cipher);
    release(ctx);
    return refuse(programpath);
  }
  if (loadkey(ctx, keypath) != 0) {
    printf("\nWrong key was specified %s\n", keypath);
    release(ctx);
    return refuse(programpath);
  }

  int result = restoretree(ctx, crypteddir, decodeddir);
  release(ctx);
  fflush(stdout);
  return result;
}
