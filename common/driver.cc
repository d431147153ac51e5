/*
 * Holds the argument handling that programs with a cipher and a key share: taking the program name
 * from its path, checking for a directory, printing the argument descriptions and binding cipher,
 * key and rounds. bindcipher makes a binding and fills it in a fixed order of rounds, plug-in and
 * key. The first failure prints a reason on standard error and a fixed text on standard output,
 * releases the binding and returns through refuse.
 */
#include "common/driver.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "common/closeout.h"
#include "common/text.h"
#include "format/binding.h"
#include "format/cipher.h"
#include "format/rounds.h"
#include "os2/doscalls.h"
#include "os2/separator.h"

// Returns a pointer into programpath, not a copy. Without any separator the whole string is the
// name; after a final separator the name is empty.
const char *programname(const char *programpath) {
  if (programpath == NULL) return "";
  const char *name = programpath;
  for (const char *p = programpath; *p != '\0'; ++p) {
    if (isseparator(*p)) name = p + 1;
  }
  return name;
}

int isdirectory(const char *path) {
  // An empty path is turned away before the system is asked, so the answer does not depend on how
  // the query treats one.
  if (path[0] == '\0') return 0;
  FILESTATUS3 status;
  memset(&status, 0, sizeof status);
  // && keeps attrFile from being judged unless the query filled it in. Denied access and a missing
  // path both give 0.
  return DosQueryPathInfo(path, FIL_STANDARD, &status, sizeof status) == NO_ERROR &&
         (status.attrFile & FILE_DIRECTORY) != 0;
}

void printcipherusage(void) {
  printf("cipher            - name (searches in .\\vaultmods\\ciphers and LIBPATH)\n");
  printf("                    or full path to cipher dll.\n");
  printf("key               - full path to key file.\n");
  printf("round             - the number of crypting rounds (1 - 10).\n");
}

void printcipherhelp(void) {
  printf("cipher            - a cipher plug-in: a bare name NAME (NAME.dll) is looked\n");
  printf("                    for in ./vaultmods/ciphers, then in the plug-in directory\n");
  printf("                    installed beside the program, then on the library search\n");
  printf("                    path; a name with a '/' is the module's path itself.\n");
  printf("key               - a file of key text, as vaultgen --random LENGTH --output\n");
  printf("                    FILE writes it (- reads it from standard input); only the\n");
  printf("                    characters the cipher needs are read.\n");
  printf("round             - the number of crypting rounds, 1 to 10; a vault is read\n");
  printf("                    with the key and rounds it was packed with.\n");
}

// On success the caller owns *out and must release it with releasebinding. On failure *out is NULL
// and the return value is the exit status.
int bindcipher(const char *program, const char *cipher, const char *keypath,
               const char *round, void (*printusage)(const char *programpath),
               const char *programpath, cipherbinding **out) {
  *out = NULL;
  // Without memory for the binding nothing can run; the usage text alone
  // tells the user the run was refused.
  cipherbinding *binding = createbinding();
  if (binding == NULL) {
    fprintf(stderr, "%s: not enough memory to start the run; free some and run it again\n",
            program);
    return refuse(program, printusage, programpath);
  }

  // Nothing is mounted or read before the round is accepted.
  if (convertround(round, &binding->rounds) != 0) {
    // Only the binding exists at this point, so releasing it undoes everything done so far.
    fprintf(stderr,
            "%s: round value %s is not a whole number from 1 to 10; give the rounds the "
            "vault was packed with\n",
            program, round);
    printf("\nWrong round value %s was entered\n", round);
    releasebinding(binding);
    return refuse(program, printusage, programpath);
  }
  // A failed mounting may leave the module loaded; the release drops it.
  char *reason = NULL;
  if (mountcipher(binding, cipher, &reason) != 0) {
    // A step may fail without giving a reason. This general text keeps the line on standard error
    // from being dropped, since tellwhy prints nothing for NULL.
    if (reason == NULL) reason = formattext("cipher %s cannot be mounted", cipher);
    tellwhy(program, reason);
    printf("\nCan't mount cipher %s\n", cipher);
    releasebinding(binding);
    return refuse(program, printusage, programpath);
  }
  // The key is loaded into a binding whose cipher is already mounted, so the two steps cannot
  // change places.
  if (loadkey(binding, keypath, &reason) != 0) {
    if (reason == NULL) reason = formattext("the key in %s cannot be set", keypath);
    // tellwhy releases reason, whether it came from loadkey or from the line above, so it must not
    // be used after this call.
    tellwhy(program, reason);
    printf("\nWrong key was specified %s\n", keypath);
    releasebinding(binding);
    return refuse(program, printusage, programpath);
  }
  *out = binding;
  // The binding is handed over only once all three arguments are accepted, so a caller never sees
  // one that is half filled.
  return 0;
}
