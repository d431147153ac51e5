// vaultls: lists what a crypted data directory holds, from its entries'
// headers, without restoring or changing anything.
#include <stdio.h>
#include <string.h>

#include "common/closeout.h"
#include "common/driver.h"
#include "common/text.h"
#include "format/binding.h"
#include "tools/vaultls/listing.h"
#include "tools/vaultls/report.h"

#define PROGRAM "vaultls"

// Exit status, as unvault's: 1 refused; 2 some entry is not whole or has
// an unsafe path (or the listing is partial); 3 hidden files were found and
// none deciphered.
#define REFUSED 1
#define NOTWHOLE 2
#define NONEDECIPHERED 3

static void printusage(const char *programpath) {
  printf("\nCipher plugin list utility\n");
  printf("\nUsage:\n\n");
  printf("%s [--json] <cipher> <key> <round> <crypted data path>\n\n",
         programname(programpath));
  printf("Where:\n\n");
  printcipherusage();
  printf("crypted data path - full path to the directory where the crypted data\n");
  printf("                    is located.\n");
  printf("--json            - print the listing as one JSON document.\n");
}

// --help: the usage line, then what each argument and option is.
static void printhelp(const char *programpath) {
  printf("\nCipher plugin list utility\n");
  printf("\nUsage:\n\n");
  printf("%s [--json] <cipher> <key> <round> <crypted data path>\n\n",
         programname(programpath));
  printf("Where:\n\n");
  printf("--json            - print the listing as one JSON document; a path that is\n");
  printf("                    not UTF-8 also gets its bytes in hex (path_bytes).\n");
  printcipherhelp();
  printf("crypted data path - the directory of crypted entries to list; nothing in it\n");
  printf("                    is written or gets a new date.\n");
  printf("\nAs the only argument:\n\n");
  printf("-h, --help        - print this text.\n");
  printf("--version         - print the version.\n");
  printf("\nExit status: 0 when every entry is whole and safe, 1 for a refused run,\n");
  printf("2 when some entry is not whole or has an unsafe path, 3 when hidden files\n");
  printf("were found and none deciphered.\n");
}

static int refused(const char *programpath) {
  refuse(PROGRAM, printusage, programpath);
  return REFUSED;
}

int main(int argc, char **argv) {
  preparenames();
  const char *programpath = argc > 0 ? argv[0] : NULL;
  if (helporversion(argc, argv, PROGRAM, printhelp)) return closeoutput(PROGRAM);
  int json = argc > 1 && strcmp(argv[1], "--json") == 0;
  if (argc - json != 5) return refused(programpath);
  const char *cipher = argv[1 + json];
  const char *keypath = argv[2 + json];
  const char *round = argv[3 + json];
  const char *crypteddir = argv[4 + json];

  if (!isdirectory(crypteddir)) {
    printf("\nWrong path to crypted data was entered : %s\n", crypteddir);
    return refused(programpath);
  }
  // The sequence's refusal is already written; its status here is REFUSED.
  cipherbinding *binding = NULL;
  if (bindcipher(PROGRAM, cipher, keypath, round, printusage, programpath, &binding) != 0)
    return REFUSED;

  vaultlisting listing;
  int status = 0;
  if (listvault(binding, crypteddir, &listing) != 0) {
    fprintf(stderr, PROGRAM ": not enough memory to list %s\n", crypteddir);
    status = NOTWHOLE;
  }
  if (json) {
    printjson(&listing);
  } else {
    printlisting(&listing, crypteddir);
  }
  if (listing.truncated != 0 || listing.unsafe != 0) status = NOTWHOLE;
  if (listing.hidden > 0 && listing.undeciphered == listing.hidden) status = NONEDECIPHERED;
  freelisting(&listing);
  releasebinding(binding);
  // A listing that could not be written out is lost: 1, as for unvault.
  if (closeoutput(PROGRAM) != 0) status = 1;
  return status;
}
