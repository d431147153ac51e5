// vaultmount: shows a vault as a read-only file system, deciphering only
// what is read, without restoring or changing anything.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "base/closeout.h"
#include "cli/driver.h"
#include "cli/options.h"
#include "format/binding.h"
#include "format/cipher.h"
#include "format/manifest.h"
#include "format/manifestreader.h"
#include "format/rounds.h"
#include "os2/hostcalls.h"
#include "tools/vaultmount/fuseglue.h"
#include "tools/vaultmount/index.h"
#include "tools/vaultmount/options.h"

#define PROGRAM "vaultmount"

// Exit status of a refused run, of a vault where nothing deciphered, and of
// one whose manifest opens but lists none of the entries that decipher.
#define REFUSED 1
#define NOTHINGDECIPHERED 3
#define NOTTHISMANIFEST 4

// Room for a fully qualified name: the host's own longest path.
#define FULLNAMESIZE 4097

static void printusage(const char *programpath) {
  printf("\nCipher plugin mount utility\n");
  printf("\nUsage:\n\n");
  printf("%s [-f] [-o OPTIONS] [--no-manifest] <cipher> <key> <round> <crypted data path> "
         "<mount point>\n\n",
         programname(programpath));
  printf("Where:\n\n");
  printcipherusage();
  printf("crypted data path - full path to the directory where the crypted data\n");
  printf("                    is located.\n");
  printf("mount point       - the directory where the decoded data will be shown,\n");
  printf("                    read-only, until fusermount3 -u unmounts it.\n");
  printf("-f                - stay in the foreground; Ctrl-C unmounts.\n");
  printf("-o OPTIONS        - FUSE mount options, such as allow_other.\n");
  printf("--no-manifest     - do not check the entries against " MANIFESTNAME ".\n");
}

// --help: the usage lines, then how to unmount and the options alone.
static void printhelp(const char *programpath) {
  printusage(programpath);
  printf("\nOptions may stand anywhere among the arguments (-- ends them); with exactly\n");
  printf("five arguments every one is an argument, even one starting with -.\n");
  printf("-f, --foreground  - stay in the foreground; Ctrl-C unmounts.\n");
  printf("-o, --options OPTIONS\n");
  printf("                  - FUSE mount options, such as allow_other (at most 16).\n");
  printf("\nAs the only argument:\n\n");
  printf("-h, --help        - print this text.\n");
  printf("--version         - print the version.\n");
}

static int refused(cipherbinding *binding, const char *programpath) {
  releasebinding(binding);
  refuse(PROGRAM, printusage, programpath);
  return REFUSED;
}

// The arguments besides the options.
#define POSITIONALS 5

// Reads the command line into options. 0 when the run goes on; otherwise
// it was answered (help, version or a refusal) and *status is the run's.
static int readmountline(int argc, char **argv, mountoptions *options, int *status) {
  memset(options, 0, sizeof *options);
  const optionspec specs[] = {
      {"--foreground", 'f', &options->foreground, NULL, NULL, 0, NULL},
      {"--no-manifest", 0, &options->nomanifest, NULL, NULL, 0, NULL},
      {"--options", 'o', NULL, options->fuseoptions, &options->fusecount, MAXFUSEOPTIONS,
       "OPTIONS"},
  };
  const commandform form = {PROGRAM, POSITIONALS, POSITIONALS, POSITIONALS,
                            "<cipher> <key> <round> <crypted data path> <mount point>",
                            specs, sizeof specs / sizeof specs[0], printhelp, printusage};
  const char **room = (const char **)malloc((argc > 0 ? (size_t)argc : 1) * sizeof *room);
  if (room == NULL) {
    fprintf(stderr, PROGRAM ": not enough memory to read the command line\n");
    *status = refuse(PROGRAM, printusage, argc > 0 ? argv[0] : NULL);
    return 1;
  }
  int taken = 0;
  int answered = readcommand(&form, argc, argv, room, &taken, status);
  if (!answered) {
    options->cipher = room[0];
    options->keypath = room[1];
    options->round = room[2];
    options->crypteddir = room[3];
    options->mountpoint = room[4];
  }
  free(room);
  return answered;
}

int main(int argc, char **argv) {
  const char *programpath = argc > 0 ? argv[0] : NULL;
  mountoptions options;
  int status = 0;
  if (readmountline(argc, argv, &options, &status) != 0) return status;

  // Both directories by their full names: the daemon leaves the current
  // directory, and the crypted one is a confined tree while mounted.
  static char crypteddir[FULLNAMESIZE];
  static char mountpoint[FULLNAMESIZE];
  if (!isdirectory(options.crypteddir) ||
      DosQueryPathInfo(options.crypteddir, FIL_QUERYFULLNAME, crypteddir,
                       sizeof crypteddir) != NO_ERROR) {
    return refusedirectory(PROGRAM, DIR_CRYPTED, options.crypteddir, printusage, programpath);
  }
  if (!isdirectory(options.mountpoint) ||
      DosQueryPathInfo(options.mountpoint, FIL_QUERYFULLNAME, mountpoint,
                       sizeof mountpoint) != NO_ERROR) {
    return refusedirectory(PROGRAM, DIR_MOUNTPOINT, options.mountpoint, printusage,
                           programpath);
  }
  options.mountpoint = mountpoint;

  // The plug-in is found and keyed as unvault does it, with its refusals.
  cipherbinding *binding = NULL;
  if (bindcipher(PROGRAM, options.cipher, options.keypath, options.round, printusage,
                 programpath, &binding) != 0) {
    return REFUSED;
  }

  HCONFINE tree = 0;
  if (DosConfineTree(crypteddir, &tree) != NO_ERROR) {
    telldirectory(PROGRAM, DIR_CRYPTED, options.crypteddir,
                  "cannot be opened as a directory; check its permissions");
    printf("\nWrong path to crypted data was entered : %s\n", options.crypteddir);
    return refused(binding, programpath);
  }
  // The vault's manifest, when it has one that opens with this key: only
  // the entries it lists are shown, and every piece read is checked. One
  // that is there but does not open is said, and the mount goes on
  // unchecked, as for a vault without one.
  manifest *sealed = NULL;
  status = 0;
  if (!options.nomanifest) {
    int opened = manifestopen(&sealed, crypteddir, binding->keytext, binding->keytextsize);
    if (opened == MANIFEST_NOMEMORY) {
      fprintf(stderr, PROGRAM ": not enough memory to read %s's " MANIFESTNAME "\n",
              options.crypteddir);
      status = MOUNTFAILED;
    } else if (opened != MANIFEST_OPENED && opened != MANIFEST_ABSENT) {
      fprintf(stderr, PROGRAM ": " MANIFESTNAME " %s: nothing is checked, the mount goes on "
                      "unverified\n",
              manifestresulttext(opened));
    }
  }
  mountindex index;
  memset(&index, 0, sizeof index);
  if (status != 0) {
    // Nothing indexed.
  } else if (buildindex(binding, crypteddir, sealed, &index) != 0) {
    fprintf(stderr, PROGRAM ": not enough memory to index %s\n", options.crypteddir);
    status = MOUNTFAILED;
  } else if (index.hidden > 0 && index.undeciphered == index.hidden) {
    // Hidden files and not one entry among them: most likely the cipher,
    // the key or the rounds are not the vault's. Nothing is mounted.
    printf("No crypted entry could be deciphered in %s: check the cipher, the "
           "key and the rounds.\n",
           options.crypteddir);
    status = NOTHINGDECIPHERED;
  } else if (sealed != NULL && index.listedseen == index.unmatched &&
             index.unlisted + index.unmatched > 0) {
    // Entries decipher and the manifest opens with their key, yet not one
    // of them is as it lists: most likely another vault's manifest, packed
    // with the same key (whose stored names may be this vault's too). The
    // mount would show nothing: nothing is mounted.
    fprintf(stderr,
            PROGRAM ": " MANIFESTNAME " matches none of the entries in %s (another "
                    "vault's?): nothing is mounted\n",
            options.crypteddir);
    status = NOTTHISMANIFEST;
  } else {
    unsigned long leftout = index.undeciphered + index.unsafe + index.clashes;
    if (leftout > 0 || index.truncated > 0) {
      fprintf(stderr,
              PROGRAM ": %lu of %lu hidden files left out (%lu not deciphered, %lu "
                      "with an unsafe path, %lu naming a path taken already); %lu "
                      "truncated\n",
              leftout, index.hidden, index.undeciphered, index.unsafe, index.clashes,
              index.truncated);
    }
    if (sealed != NULL) {
      unsigned long missing = (unsigned long)(manifestcount(sealed) - index.listedseen);
      if (index.unlisted > 0 || index.unmatched > 0 || missing > 0) {
        fprintf(stderr,
                PROGRAM ": against " MANIFESTNAME ": %lu entries not listed and %lu not "
                        "as listed are left out; %lu listed entries are missing\n",
                index.unlisted, index.unmatched, missing);
      }
    }
    // With a plug-in whose contexts are independent, a context for each of
    // the file system's threads; others decipher on the one thread.
    (void)keyspares(binding, MOUNTWORKERS);
    mountrun run = {&index, binding, crypteddir, sealed, &options, programpath};
    status = runmount(&run);
  }
  freeindex(&index);
  manifestclose(sealed);
  DosReleaseTree(tree);
  releasebinding(binding);
  if (closeoutput(PROGRAM) != 0 && status == 0) status = 1;
  return status;
}
