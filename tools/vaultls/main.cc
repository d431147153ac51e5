// vaultls: lists what a crypted data directory holds, from its entries'
// headers, without restoring or changing anything.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "base/closeout.h"
#include "cli/driver.h"
#include "cli/options.h"
#include "base/selection.h"
#include "base/text.h"
#include "format/binding.h"
#include "format/manifestreader.h"
#include "tools/vaultls/listing.h"
#include "tools/vaultls/report.h"
#include "tools/vaultls/sealcheck.h"
#include "tools/vaultls/treelisting.h"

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
  printf("%s [--json] [--only PATH] <cipher> <key> <round> <crypted data path>\n\n",
         programname(programpath));
  printf("Where:\n\n");
  printcipherusage();
  printf("crypted data path - full path to the directory where the crypted data\n");
  printf("                    is located.\n");
  printf("--json            - print the listing as one JSON document.\n");
  printf("--only PATH       - list only the entries at or below PATH (repeatable).\n");
}

// --help: the usage line, then what each argument and option is.
static void printhelp(const char *programpath) {
  printf("\nCipher plugin list utility\n");
  printf("\nUsage:\n\n");
  printf("%s [--json] [--only PATH] <cipher> <key> <round> <crypted data path>\n\n",
         programname(programpath));
  printf("Where:\n\n");
  printf("--json            - print the listing as one JSON document; a path that is\n");
  printf("                    not UTF-8 also gets its bytes in hex (path_bytes).\n");
  printf("--only PATH       - list only the entries whose path matches PATH or lies\n");
  printf("                    below a match ('/' or '\\' between components; '*' and\n");
  printf("                    '?' within one, '**' for any number of them), and the\n");
  printf("                    directory entries above them: what unvault --only PATH\n");
  printf("                    restores. Repeatable; a PATH that matches no entry is\n");
  printf("                    said on standard error (status 2). The summary counts\n");
  printf("                    what is listed.\n");
  printf("--exclude PATTERN - leave out the entries PATTERN matches and what lies\n");
  printf("                    below them: a name at any depth ('*.bak'), or, with a\n");
  printf("                    '/', a path from the top (docs/drafts); repeatable.\n");
  printf("--                - ends the options, which may stand anywhere; with\n");
  printf("                    exactly four arguments every one is an argument.\n");
  printcipherhelp();
  printf("crypted data path - the directory of crypted entries to list; nothing in it\n");
  printf("                    is written or gets a new date.\n");
  printf("-h, --help        - print this text.\n");
  printf("--version         - print the version.\n");
  printf("\nAfter the listing, the directory is checked against its vault.manifest:\n");
  printf("whether there is one (none: the pack may not have finished), whether it\n");
  printf("opens with the key, and which entries are missing, unlisted, truncated or\n");
  printf("of another size.\n");
  printf("\nExit status: 0 when every entry is whole and safe, 1 for a refused run,\n");
  printf("2 when some entry is not whole or has an unsafe path, or there is a\n");
  printf("vault.manifest that does not open or that the directory does not match,\n");
  printf("3 when hidden files were found and none deciphered.\n");
}

static int refused(const char *programpath) {
  refuse(PROGRAM, printusage, programpath);
  return REFUSED;
}

// The arguments besides the options.
#define POSITIONALS 4

// vaultls's options, ahead of its four arguments.
struct lsoptions {
  int json;
  const char **only;  // --only patterns, room for argc of them
  size_t onlycount;
  const char **exclude;  // --exclude patterns, room for argc of them
  size_t excludecount;
};

// Keeps, in order, the entries the selection chooses, and counts the
// listing's directories, files, bytes, truncated and unsafe entries over
// them alone.
static void keepchosen(vaultlisting *listing, restoreselection *selection) {
  size_t kept = 0;
  zerocounts(listing);
  for (size_t i = 0; i < listing->count; i++) {
    const listedrecord *e = &listing->entries[i];
    int directory = (e->attributes & FILE_DIRECTORY) != 0;
    if (!chosenentry(selection, recordpath(listing, e), directory)) continue;
    countrecord(listing, e);
    if (kept != i) listing->entries[kept] = *e;
    kept++;
  }
  listing->count = kept;
}

static int listwith(const lsoptions *options, const char **arguments,
                    const char *programpath);

int main(int argc, char **argv) {
  preparenames();
  const char *programpath = argc > 0 ? argv[0] : NULL;
  size_t room = argc > 0 ? (size_t)argc : 1;
  lsoptions options;
  memset(&options, 0, sizeof options);
  options.only = (const char **)malloc(room * sizeof *options.only);
  options.exclude = (const char **)malloc(room * sizeof *options.exclude);
  const char **arguments = (const char **)malloc(room * sizeof *arguments);
  int status = REFUSED;
  if (options.only == NULL || options.exclude == NULL || arguments == NULL) {
    fprintf(stderr, PROGRAM ": not enough memory to read the command line\n");
    status = refused(programpath);
  } else {
    const optionspec specs[] = {
        {"--json", 0, &options.json, NULL, NULL, 0, NULL},
        {"--only", 0, NULL, options.only, &options.onlycount, room, "PATH"},
        {"--exclude", 0, NULL, options.exclude, &options.excludecount, room, "PATTERN"},
    };
    const commandform form = {PROGRAM, POSITIONALS, POSITIONALS, POSITIONALS,
                              "<cipher> <key> <round> <crypted data path>",
                              specs, sizeof specs / sizeof specs[0], printhelp, printusage};
    int taken = 0;
    if (readcommand(&form, argc, argv, arguments, &taken, &status) == 0)
      status = listwith(&options, arguments, programpath);
  }
  free(arguments);
  free(options.exclude);
  free(options.only);
  return status;
}

// The listing of the four arguments.
static int listwith(const lsoptions *options, const char **arguments,
                    const char *programpath) {
  const int json = options->json;
  const char *cipher = arguments[0];
  const char *keypath = arguments[1];
  const char *round = arguments[2];
  const char *crypteddir = arguments[3];

  if (!isdirectory(crypteddir)) {
    refusedirectory(PROGRAM, DIR_CRYPTED, crypteddir, printusage, programpath);
    return REFUSED;
  }
  // The sequence's refusal is already written; its status here is REFUSED.
  cipherbinding *binding = NULL;
  if (bindcipher(PROGRAM, cipher, keypath, round, printusage, programpath, &binding) != 0)
    return REFUSED;

  // The manifest is opened first: with items, the listing shows the tree
  // they record; the directory is then checked against it.
  manifest *sealed = NULL;
  const int opened =
      manifestopen(&sealed, crypteddir, binding->keytext, binding->keytextsize);
  const manifest *tree = sealed != NULL && manifestitemcount(sealed) > 0 ? sealed : NULL;
  vaultlisting listing;
  int status = 0;
  if (listvault(binding, crypteddir, tree, &listing) != 0) {
    fprintf(stderr, PROGRAM ": not enough memory to list %s\n", crypteddir);
    status = NOTWHOLE;
  }
  restoreselection selection;
  int selecting = options->onlycount > 0 || options->excludecount > 0;
  if (selecting) {
    if (beginselection(&selection, options->only, options->onlycount, options->exclude,
                       options->excludecount) != 0) {
      fprintf(stderr, PROGRAM ": not enough memory to list %s\n", crypteddir);
      freelisting(&listing);
      manifestclose(sealed);
      releasebinding(binding);
      closeoutput(PROGRAM);
      return NOTWHOLE;
    }
    keepchosen(&listing, &selection);
  }
  // The directory against its manifest: a vault without one (made by a
  // tool that writes none) lists as before, its line says so.
  sealreport seal;
  memset(&seal, 0, sizeof seal);
  if (checkseal(sealed, opened, crypteddir, &seal) != 0) {
    fprintf(stderr, PROGRAM ": not enough memory to check %s against its manifest\n",
            crypteddir);
    status = NOTWHOLE;
  }
  if (json) {
    printjson(&listing, &seal);
  } else {
    printlisting(&listing, crypteddir);
    printseal(&seal);
  }
  if (listing.truncated != 0 || listing.unsafe != 0) status = NOTWHOLE;
  if (seal.result != MANIFEST_ABSENT && !sealclean(&seal)) status = NOTWHOLE;
  freeseal(&seal);
  if (selecting) {
    if (tellunmatched(&selection, PROGRAM) != 0) status = NOTWHOLE;
    endselection(&selection);
  }
  if (listing.hidden > 0 && listing.undeciphered == listing.hidden) status = NONEDECIPHERED;
  freelisting(&listing);
  manifestclose(sealed);
  releasebinding(binding);
  // A listing that could not be written out is lost: 1, as for unvault.
  if (closeoutput(PROGRAM) != 0) status = 1;
  return status;
}
