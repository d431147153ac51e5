// vaultcheck: runs a cipher plug-in through its contract with the host and
// says, check by check, whether vaults made with it would restore.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "common/closeout.h"
#include "common/driver.h"
#include "os2/doscalls.h"
#include "format/cipher.h"
#include "format/binding.h"
#include "tools/vaultcheck/checks.h"
#include "tools/vaultcheck/keytext.h"
#include "tools/vaultcheck/runner.h"

// How long loading the module and initcrypt may take in the trial run.
#define MOUNTSECONDS 60

#define PROGRAM "vaultcheck"

static void printusage(const char *programpath) {
  printf("\nCipher plugin check utility\n");
  printf("\nUsage:\n\n");
  printf("%s <cipher> [<key>]\n\n", programname(programpath));
  printf("Where:\n\n");
  printf("cipher            - name (searches in .\\vaultmods\\ciphers and LIBPATH)\n");
  printf("                    or full path to cipher dll.\n");
  printf("key               - full path to key file; without it a random key of\n");
  printf("                    the cipher's key length is used.\n");
}


// The trial run of the mounting in a child: a module whose loading or
// initcrypt crashes must not take the checker with it.
struct trialmount {
  cipherbinding *binding;
  const char *cipher;
};

static int mountbody(void *arg, int fd) {
  (void)fd;
  trialmount *trial = static_cast<trialmount *>(arg);
  return mountcipher(trial->binding, trial->cipher, NULL) == 0 ? 0 : 1;
}

// Ends a run whose verdict is already written.
static int finish(cipherbinding *binding, const checktally *tally) {
  int result = reportverdict(tally);
  releasebinding(binding);
  if (closeoutput(PROGRAM) != 0) result = 1;
  return result;
}

int main(int argc, char **argv) {
  if (helporversion(argc, argv, PROGRAM, printusage)) return closeoutput(PROGRAM);
  if (argc != 2 && argc != 3) return refuse(PROGRAM, printusage, argv[0]);
  const char *cipher = argv[1];
  const char *keypath = argc == 3 ? argv[2] : NULL;

  cipherbinding *binding = createbinding();
  if (binding == NULL) {
    printf("\nNot enough memory\n");
    closeoutput(PROGRAM);
    return 1;
  }
  checktally tally;
  memset(&tally, 0, sizeof tally);

  trialmount trial = {binding, cipher};
  childrun run;
  if (cipher[0] != '\0' && runchild(mountbody, &trial, MOUNTSECONDS, &run) == 0) {
    free(run.text);
    if (run.end == CHILD_SIGNALED || run.end == CHILD_TIMEDOUT) {
      char signame[32];
      char reason[160];
      if (run.end == CHILD_SIGNALED)
        snprintf(reason, sizeof reason, "loading cipher module %.80s or its initcrypt was killed by %s",
                 cipher, signalname(run.signal, signame, sizeof signame));
      else
        snprintf(reason, sizeof reason, "loading cipher module %.80s or its initcrypt did not end within %d s",
                 cipher, MOUNTSECONDS);
      reportinitcrypt(binding, 0, reason, &tally);
      skipchecks("the plug-in was not mounted", &tally);
      return finish(binding, &tally);
    }
  }

  // A module that was not found or does not load is refused as unvault
  // refuses it; one that loaded but breaks the contract fails the check.
  char *reason = NULL;
  if (mountcipher(binding, cipher, &reason) != 0) {
    if (binding->hmodule == 0) {
      tellwhy(PROGRAM, reason);
      printf("\nCan't mount cipher %s\n", cipher);
      releasebinding(binding);
      return refuse(PROGRAM, printusage, argv[0]);
    }
    reportinitcrypt(binding, 0, reason, &tally);
    free(reason);
    skipchecks("the plug-in was not mounted", &tally);
    return finish(binding, &tally);
  }

  checkedplugin plugin;
  memset(&plugin, 0, sizeof plugin);
  plugin.binding = binding;
  plugin.keypath = keypath;
  if (keypath != NULL && readkeytext(keypath, binding->keylen, &plugin.keytext) != 0) {
    // Nothing was read to hand to setkey, so the host's own key loading
    // stops before it and gives the reason in its words.
    if (loadkey(binding, keypath, &reason) != 0) tellwhy(PROGRAM, reason);
    printf("\nWrong key was specified %s\n", keypath);
    releasebinding(binding);
    return refuse(PROGRAM, printusage, argv[0]);
  }
  if ((keypath == NULL && randomkeytext(binding->keylen, &plugin.keytext) != 0) ||
      randomseed(&plugin.seed) != 0) {
    fprintf(stderr, "vaultcheck: no random bytes to be had for the key and data\n");
    releasebinding(binding);
    closeoutput(PROGRAM);
    return 1;
  }

  reportinitcrypt(binding, 1, NULL, &tally);
  runchecks(&plugin, &tally);
  wipememory(plugin.keytext, strlen(plugin.keytext));
  free(plugin.keytext);
  return finish(binding, &tally);
}
