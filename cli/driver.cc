/*
 * Turns the cipher, key and round arguments of a command line into a binding that a run can use,
 * and says on standard error why that could not be done. bindcipher is the main path: it makes the
 * binding, takes the round count, mounts the plug-in and then loads the key, stopping at the first
 * step that fails. Failures of the last two steps go through tellunbound, which joins the step's
 * reason with advice picked by its failure code. A failed step leaves the caller nothing to
 * release, only an exit status to return.
 */
#include "cli/driver.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "base/closeout.h"
#include "base/text.h"
#include "format/binding.h"
#include "format/cipher.h"
#include "format/keylength.h"
#include "format/rounds.h"
#include "os2/doscalls.h"
#include "os2/separator.h"

// The result points into programpath and lives only as long as that string. Each separator moves
// the start just past itself, so "/usr/bin/vaultpack" gives "vaultpack" and a path that ends in a
// separator gives "".
const char *programname(const char *programpath) {
  if (programpath == NULL) return "";
  const char *name = programpath;
  for (const char *p = programpath; *p != '\0'; ++p) {
    if (isseparator(*p)) name = p + 1;
  }
  return name;
}

int isdirectory(const char *path) {
  if (path[0] == '\0') return 0;
  FILESTATUS3 status;
  memset(&status, 0, sizeof status);
  // The attribute bits are looked at only after the query has succeeded. A query that fails for
  // whatever cause counts as no directory; directorystate tells the causes apart.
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

// How to make a key for a cipher of keylen bytes, on standard error,
// between before and after: vaultgen's command, when vaultgen makes keys
// of that length (nothing otherwise).
static void tellnewkey(int keylen, const char *before, const char *after) {
  // Outside 1 to KEYLEN_MAX even before and after are left out, so the caller's punctuation goes
  // away together with the command. This covers the keylen of 0 passed while no plug-in is
  // mounted.
  if (keylen < 1 || keylen > KEYLEN_MAX) return;
  fprintf(stderr, "%svaultgen --random %d --output my.key%s", before, keylen, after);
}

// "vaultcheck CIPHER", the plug-in checker's command for cipher.
static void tellcheck(const char *cipher) {
  char *shown = escapecontrols(cipher);
  fputs("vaultcheck ", stderr);
  // putshellword adds the quotes and the leading "--" where the name needs them. PLUGIN stands in
  // for the name when it could not be escaped.
  putshellword(shown != NULL ? shown : "PLUGIN");
  free(shown);
}

// Takes over reason and frees it on both ways out, so a caller must not touch it afterwards. The
// line is written in pieces with the newline last, which is why no case of the switch ends its own
// text with one.
void tellunbound(const char *program, char *reason, int failed, const char *cipher,
                 const char *keypath, int keylen) {
  char *shown = reason != NULL ? escapecontrols(reason) : NULL;
  free(reason);
  // Reached both when the step gave no reason and when there was no memory to escape the one it
  // gave.
  if (shown == NULL) {
    // The comparison depends on the order of the BIND_ values: codes from BIND_NOKEYARG upwards
    // are reported as key failures, lower ones as cipher failures. A new code has to be placed on
    // the right side of it.
    fprintf(stderr, "%s: not enough memory to say why the %s was refused; free some and run it "
                    "again\n", program, failed >= BIND_NOKEYARG ? "key" : "cipher");
    return;
  }
  fprintf(stderr, "%s: %s; ", program, shown);
  free(shown);
  // vaultcheck's own refusals do not send the user to vaultcheck.
  const int checker = strcmp(program, "vaultcheck") == 0;
  // A keypath of "-" means the key came from standard input, where advice about a file would not
  // fit.
  const int fromstdin = keypath != NULL && strcmp(keypath, "-") == 0;
  switch (failed) {
    case BIND_NOCIPHER:
      fputs("give the plug-in's name (aes) or the path of its module", stderr);
      break;
    case BIND_NOTFOUND:
      fputs("check the name, or give the path of the plug-in's module", stderr);
      if (!checker) fputs(" (vaultcheck PATH tests a plug-in)", stderr);
      break;
    case BIND_NOTLOADED:
      fputs("check that the path names a plug-in module built for this system", stderr);
      if (!checker) {
        fputs(" (", stderr);
        tellcheck(cipher);
        fputs(" tests it)", stderr);
      }
      break;
    case BIND_BROKEN:
      fputs("the plug-in breaks its contract with the host", stderr);
      if (!checker) {
        fputs("; ", stderr);
        tellcheck(cipher);
        fputs(" says where", stderr);
      }
      break;
    case BIND_NOKEYARG:
      fputs("give the key file the vault was packed with", stderr);
      tellnewkey(keylen, ", or make one (", ")");
      break;
    case BIND_KEYDIRECTORY:
      fputs("give the key file itself, not its directory", stderr);
      break;
    case BIND_NOKEYFILE:
      fputs("check the path", stderr);
      tellnewkey(keylen, "; a new key is made with ", "");
      break;
    case BIND_KEYDENIED:
      fputs("check its permissions: whoever runs the program must be able to read it", stderr);
      break;
    case BIND_KEYUNREADABLE:
      fputs("check that it is a readable file", stderr);
      break;
    // keylen counts bytes, while the key text has two characters for each byte: a 32-byte key is
    // announced as 64 characters.
    case BIND_KEYSHORT:
      if (fromstdin) {
        fprintf(stderr, "send the whole key, %d characters, to standard input (as with "
                        "< my.key)", 2 * keylen);
      } else {
        fprintf(stderr, "give the whole key, %d characters", 2 * keylen);
        tellnewkey(keylen, ", as ", " writes it");
      }
      break;
    case BIND_KEYREFUSED:
      fputs("give the key the vault was packed with", stderr);
      tellnewkey(keylen, ", as vaultgen writes it (", ")");
      break;
    // Codes without a case of their own are treated as a shortage of memory, so a new BIND_ value
    // gets this advice until it has a case.
    default:
      fputs("free some memory and run it again", stderr);
      break;
  }
  fputc('\n', stderr);
}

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
    // tellwhy frees the formatted text and escapes the round value in it; the line on standard
    // output below repeats the value as typed.
    tellwhy(program,
            formattext("round value %s is not a whole number from 1 to 10; give the rounds "
                       "the vault was packed with",
                       round));
    printf("\nWrong round value %s was entered\n", round);
    releasebinding(binding);
    return refuse(program, printusage, programpath);
  }
  // A failed mounting may leave the module loaded; the release drops it.
  char *reason = NULL;
  int failed = BIND_DONE;
  if (mountcipher(binding, cipher, &reason, &failed) != 0) {
    // The key length is passed as 0 because it is not known until a plug-in is mounted.
    tellunbound(program, reason, failed, cipher, keypath, 0);
    printf("\nCan't mount cipher %s\n", cipher);
    releasebinding(binding);
    return refuse(program, printusage, programpath);
  }
  // The key comes after the mounting because its length is a property of the cipher;
  // binding->keylen can now be used for the advice.
  if (loadkey(binding, keypath, &reason, &failed) != 0) {
    tellunbound(program, reason, failed, cipher, keypath, binding->keylen);
    printf("\nWrong key was specified %s\n", keypath);
    releasebinding(binding);
    return refuse(program, printusage, programpath);
  }
  *out = binding;
  // From here the binding belongs to the caller. The earlier returns leave *out at the NULL set on
  // entry.
  return 0;
}
