#include "format/cipher.h"

#include "base/paths.h"
#include "base/text.h"
#include "os2/hostcalls.h"
#include "os2/separator.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// Where a cipher named without a directory part is looked for first,
// relative to the current directory; the host layer accepts '\\' as a
// separator.
static const char SEARCHDIR[] = ".\\vaultmods\\ciphers\\";
static const char MODULEEXT[] = ".dll";
// The search directory as the reasons for a failure show it, in the form
// the host's own messages name it.
static const char SHOWNSEARCHDIR[] = "./vaultmods/ciphers";

// Size of the buffer that receives the name of whatever made a load fail.
#define FAILNAMESIZE 261

// Gives the caller what failed (a BIND_ value) and the reason for it, when
// it asked for them and has none yet; with memory short it gets no reason.
__attribute__((format(printf, 4, 5))) static void setreason(char **reason, int *failed,
                                                            int kind, const char *fmt,
                                                            ...) {
  if (failed != NULL && *failed == BIND_DONE) *failed = kind;
  if (reason == NULL || *reason != NULL) return;
  va_list args;
  va_start(args, fmt);
  *reason = formattextv(fmt, args);
  va_end(args);
}

// The loader's words for the load that just failed (malloc'd), or a text
// of the error code when it has none.
static char *loadermessage(APIRET rc) {
  ULONG length = 0;
  DosQueryLoadError(NULL, 0, &length);
  if (length == 0) return formattext("error %lu", static_cast<unsigned long>(rc));
  char *text = static_cast<char *>(malloc(static_cast<size_t>(length) + 1));
  if (text == NULL) return NULL;
  if (DosQueryLoadError(text, length + 1, &length) != NO_ERROR) {
    free(text);
    return formattext("error %lu", static_cast<unsigned long>(rc));
  }
  return text;
}

// DosQueryProcAddr hands back a generic entry; the plug-in contract gives
// each its real type. The detour through void (*)(void) marks the
// conversion as intended.
template <typename F>
static F *asentry(PFN entry) {
  return reinterpret_cast<F *>(reinterpret_cast<void (*)(void)>(entry));
}

static void clearentries(void) {
  cipherfn.initcrypt = NULL;
  cipherfn.setkey = NULL;
  cipherfn.encrypt = NULL;
  cipherfn.decrypt = NULL;
  cipherfn.cipherversion = NULL;
}

// A module that is not in a directory lets the search go on.
static int notthere(APIRET rc) {
  return rc == ERROR_FILE_NOT_FOUND || rc == ERROR_PATH_NOT_FOUND;
}

// Loads <dir><base>.dll, dir ending in a separator.
static APIRET loadin(const char *dir, size_t dirlen, const char *base,
                     size_t baselen, HMODULE *hmodule) {
  char failname[FAILNAMESIZE];
  failname[0] = '\0';
  size_t size = dirlen + baselen + sizeof MODULEEXT;
  char *modpath = static_cast<char *>(malloc(size));
  if (modpath == NULL) return ERROR_NOT_ENOUGH_MEMORY;
  memcpy(modpath, dir, dirlen);
  memcpy(modpath + dirlen, base, baselen);
  memcpy(modpath + dirlen + baselen, MODULEEXT, sizeof MODULEEXT);
  APIRET rc = DosLoadModule(failname, sizeof failname, modpath, hmodule);
  free(modpath);
  return rc;
}

// Largest program path asked of the host before the installed plug-in
// directory is given up.
#define MAXPROGRAMPATH (1024u * 1024u)

// The installed plug-in directory: the running program's own directory
// joined with VAULT_PLUGIN_RELDIR (where an install puts the plug-ins,
// relative to where it puts the programs), ending in a separator. Sets
// *dir to a malloc'd string, or to NULL when the program's path cannot be
// had; ERROR_NOT_ENOUGH_MEMORY when memory ran out, else NO_ERROR.
static APIRET installeddir(char **dir) {
  static const char RELDIR[] = VAULT_PLUGIN_RELDIR;
  *dir = NULL;
  char *path = NULL;
  for (ULONG size = 256; size <= MAXPROGRAMPATH; size *= 2) {
    // Room behind the program path for the relative directory and two
    // separators.
    path = static_cast<char *>(malloc(size + sizeof RELDIR + 1));
    if (path == NULL) return ERROR_NOT_ENOUGH_MEMORY;
    APIRET rc = DosQueryModuleName(0, size, path);
    if (rc == NO_ERROR) break;
    free(path);
    path = NULL;
    if (rc == ERROR_NOT_ENOUGH_MEMORY) return rc;
    if (rc != ERROR_BAD_LENGTH) return NO_ERROR;
  }
  if (path == NULL) return NO_ERROR;
  char *slash = strrchr(path, '/');
  if (slash == NULL) {
    free(path);
    return NO_ERROR;
  }
  char *end = slash + 1;
  if (sizeof RELDIR > 1) {
    memcpy(end, RELDIR, sizeof RELDIR - 1);
    end += sizeof RELDIR - 1;
    *end++ = '/';
  }
  *end = '\0';
  *dir = path;
  return NO_ERROR;
}

// Loads the module for the cipher argument into *hmodule. Returns the last
// DosLoadModule result, or ERROR_NOT_ENOUGH_MEMORY. *shown gets a malloc'd
// name of the module for the reasons of later failures (NULL when memory is
// short); on a failure here, *reason and *failed (when asked for) say where
// the module was looked for and what the loader said.
static APIRET loadcipher(const char *cipher, HMODULE *hmodule, char **shown,
                         char **reason, int *failed) {
  *shown = NULL;
  if (hasseparator(cipher)) {
    // A path is taken exactly as given: no extension, no second attempt.
    char failname[FAILNAMESIZE];
    failname[0] = '\0';
    APIRET rc = DosLoadModule(failname, sizeof failname, cipher, hmodule);
    if (rc == NO_ERROR) {
      *shown = formattext("%s", cipher);
    } else {
      char *said = loadermessage(rc);
      setreason(reason, failed, BIND_NOTLOADED, "cipher module %s cannot be loaded: %s", cipher,
                said != NULL ? said : "");
      free(said);
    }
    return rc;
  }

  // The base name ends before the last '.', so "name", "name.dll" and
  // "name.txt" all look for name.dll.
  const char *dot = strrchr(cipher, '.');
  size_t baselen = dot != NULL ? static_cast<size_t>(dot - cipher)
                               : strlen(cipher);
  const int shownlen = static_cast<int>(baselen);

  // Below the current directory first, then in the installed plug-in
  // directory; a module that is in either but cannot be loaded ends the
  // search there.
  APIRET rc = loadin(SEARCHDIR, sizeof SEARCHDIR - 1, cipher, baselen,
                     hmodule);
  char *dir = NULL;
  if (rc == NO_ERROR) {
    *shown = formattext("%s/%.*s%s", SHOWNSEARCHDIR, shownlen, cipher, MODULEEXT);
    return rc;
  }
  if (!notthere(rc)) {
    char *said = loadermessage(rc);
    setreason(reason, failed, BIND_NOTLOADED, "cipher module %s/%.*s%s cannot be loaded: %s",
              SHOWNSEARCHDIR, shownlen, cipher, MODULEEXT,
              said != NULL ? said : "");
    free(said);
    return rc;
  }
  rc = installeddir(&dir);
  if (rc != NO_ERROR) {
    setreason(reason, failed, BIND_MEMORY, "not enough memory to load cipher %s", cipher);
    return rc;
  }
  if (dir != NULL) {
    rc = loadin(dir, strlen(dir), cipher, baselen, hmodule);
    if (rc == NO_ERROR) {
      *shown = formattext("%s%.*s%s", dir, shownlen, cipher, MODULEEXT);
    } else if (!notthere(rc)) {
      char *said = loadermessage(rc);
      setreason(reason, failed, BIND_NOTLOADED, "cipher module %s%.*s%s cannot be loaded: %s", dir,
                shownlen, cipher, MODULEEXT, said != NULL ? said : "");
      free(said);
    }
    if (rc == NO_ERROR || !notthere(rc)) {
      free(dir);
      return rc;
    }
  }

  // Nor there: the bare base name goes to the system's own module search,
  // which supplies the extension.
  char *base = static_cast<char *>(malloc(baselen + 1));
  if (base == NULL) {
    free(dir);
    setreason(reason, failed, BIND_MEMORY, "not enough memory to load cipher %s", cipher);
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  memcpy(base, cipher, baselen);
  base[baselen] = '\0';
  char failname[FAILNAMESIZE];
  failname[0] = '\0';
  rc = DosLoadModule(failname, sizeof failname, base, hmodule);
  free(base);
  if (rc == NO_ERROR) {
    *shown = formattext("%.*s%s from the library search path", shownlen, cipher,
                      MODULEEXT);
  } else {
    char *said = loadermessage(rc);
    const char *text = said != NULL ? said : "";
    if (rc == ERROR_FILE_NOT_FOUND) {
      if (dir != NULL) {
        setreason(reason, failed, BIND_NOTFOUND,
                  "cipher module %.*s%s is neither in %s, nor in %s, nor on the "
                  "library search path: %s",
                  shownlen, cipher, MODULEEXT, SHOWNSEARCHDIR, dir, text);
      } else {
        setreason(reason, failed, BIND_NOTFOUND,
                  "cipher module %.*s%s is neither in %s nor on the library "
                  "search path: %s",
                  shownlen, cipher, MODULEEXT, SHOWNSEARCHDIR, text);
      }
    } else {
      setreason(reason, failed, BIND_NOTLOADED,
                "cipher module %.*s%s from the library search path cannot be "
                "loaded: %s",
                shownlen, cipher, MODULEEXT, text);
    }
    free(said);
  }
  free(dir);
  return rc;
}

int mountcipher(cipherbinding *binding, const char *cipher, char **reason, int *failed) {
  if (reason != NULL) *reason = NULL;
  if (failed != NULL) *failed = BIND_DONE;
  if (cipher == NULL || cipher[0] == '\0') {
    setreason(reason, failed, BIND_NOCIPHER, "the cipher argument is empty");
    return ERROR_INVALID_PARAMETER;
  }
  if (binding == NULL) {
    setreason(reason, failed, BIND_MEMORY, "not enough memory to load cipher %s", cipher);
    return 1;
  }

  HMODULE hmodule = 0;
  char *shown = NULL;
  if (loadcipher(cipher, &hmodule, &shown, reason, failed) != NO_ERROR) return 1;
  binding->hmodule = hmodule;
  // Every reason from here on names the module that was loaded.
  const char *module = shown != NULL ? shown : cipher;

  // All four are looked up, encrypt too although it is never called here:
  // a module without it is not a complete plug-in.
  PFN entry[4] = {NULL, NULL, NULL, NULL};
  static const char *const names[4] = {"initcrypt", "setkey", "encrypt",
                                       "decrypt"};
  int missing = 0;
  char lacking[sizeof "initcrypt, setkey, encrypt, decrypt"];
  lacking[0] = '\0';
  for (int i = 0; i < 4; ++i) {
    if (DosQueryProcAddr(hmodule, 0, names[i], &entry[i]) != NO_ERROR ||
        entry[i] == NULL) {
      if (missing != 0) strcat(lacking, ", ");
      strcat(lacking, names[i]);
      ++missing;
    }
  }
  cipherfn.initcrypt = asentry<initcrypt_fn>(entry[0]);
  cipherfn.setkey = asentry<setkey_fn>(entry[1]);
  cipherfn.encrypt = asentry<encrypt_fn>(entry[2]);
  cipherfn.decrypt = asentry<decrypt_fn>(entry[3]);
  // The optional fifth: a module without it keeps contract version 1.
  PFN version = NULL;
  if (DosQueryProcAddr(hmodule, 0, "cipherversion", &version) != NO_ERROR) version = NULL;
  cipherfn.cipherversion = version != NULL ? asentry<cipherversion_fn>(version) : NULL;
  binding->contract = 1;
  int result = 0;
  // Asked once, after the lookups and before initcrypt.
  const int32_t contract = missing == 0 && cipherfn.cipherversion != NULL
                               ? cipherfn.cipherversion()
                               : 1;
  if (missing) {
    setreason(reason, failed, BIND_BROKEN, "cipher module %s has no entry point%s %s", module,
              missing > 1 ? "s" : "", lacking);
    result = 1;
  } else if (contract < 1) {
    setreason(reason, failed, BIND_BROKEN, "cipherversion of cipher module %s reported contract version %d, below 1",
              module, static_cast<int>(contract));
    result = 1;
  } else {
    if (contract >= 2) binding->contract = 2;
    int rc = cipherfn.initcrypt(&binding->blocksize, &binding->keylen, &binding->ctxsize);
    // Sizes the rest of the restore cannot work with: no block, negative
    // lengths (they would become huge allocations and reads), and blocks so
    // large that the header size no longer fits its 16-bit field.
    if (rc != 0) {
      setreason(reason, failed, BIND_BROKEN, "initcrypt of cipher module %s failed (returned %d)",
                module, rc);
      result = 1;
    } else if (binding->blocksize <= 0 || binding->blocksize > CIPHERPLUGIN_MAXBLOCKSIZE) {
      setreason(reason, failed, BIND_BROKEN,
                "initcrypt of cipher module %s reported block size %d, outside "
                "1 to %d",
                module, binding->blocksize, CIPHERPLUGIN_MAXBLOCKSIZE);
      result = 1;
    } else if (binding->keylen < 0) {
      setreason(reason, failed, BIND_BROKEN,
                "initcrypt of cipher module %s reported key length %d, below 0",
                module, binding->keylen);
      result = 1;
    } else if (binding->ctxsize < 0) {
      setreason(reason, failed, BIND_BROKEN,
                "initcrypt of cipher module %s reported context size %d, "
                "below 0",
                module, binding->ctxsize);
      result = 1;
    }
  }
  free(shown);
  if (result != 0) {
    clearentries();
    return result;
  }

  setgeometry(binding);
  return 0;
}

// Why a key file would not open, in words.
static const char *openfailure(APIRET rc) {
  switch (rc) {
    case ERROR_FILE_NOT_FOUND: return "no such file";
    case ERROR_PATH_NOT_FOUND: return "no such directory on its path";
    case ERROR_ACCESS_DENIED: return "access denied";
    default: return NULL;
  }
}

int readkeyfile(const char *keypath, unsigned long want, char **text, unsigned long *got,
                char **reason, int *failed) {
  *text = NULL;
  *got = 0;
  if (reason != NULL) *reason = NULL;
  if (failed != NULL) *failed = BIND_DONE;
  if (keypath == NULL || keypath[0] == '\0') {
    setreason(reason, failed, BIND_NOKEYARG, "the key file argument is empty");
    return 1;
  }
  size_t textsize = static_cast<size_t>(want) + 1;
  char *keytext = static_cast<char *>(calloc(textsize, 1));
  if (keytext == NULL) {
    setreason(reason, failed, BIND_MEMORY, "not enough memory for the key");
    return 1;
  }
  // "-" is standard input, a pipe say: read as a file is, and left open.
  const int fromstdin = strcmp(keypath, "-") == 0;
  HFILE hfile = 0;
  APIRET rc = fromstdin ? NO_ERROR : openexisting(keypath, &hfile);
  if (rc != NO_ERROR) {
    FILESTATUS3 status;
    const char *why = openfailure(rc);
    if (DosQueryPathInfo(keypath, FIL_STANDARD, &status, sizeof status) == NO_ERROR &&
        (status.attrFile & FILE_DIRECTORY) != 0) {
      setreason(reason, failed, BIND_KEYDIRECTORY, "key file %s is a directory", keypath);
    } else if (why != NULL) {
      setreason(reason, failed, rc == ERROR_ACCESS_DENIED ? BIND_KEYDENIED : BIND_NOKEYFILE,
                "key file %s cannot be opened: %s", keypath, why);
    } else {
      setreason(reason, failed, BIND_KEYUNREADABLE, "key file %s cannot be opened: error %lu",
                keypath, static_cast<unsigned long>(rc));
    }
    free(keytext);
    return 1;
  }
  // Only the first want characters count; a line end behind key text of
  // the full length is never read.
  ULONG read = 0;
  APIRET readrc = want > 0 ? DosRead(hfile, keytext, static_cast<ULONG>(want), &read) : NO_ERROR;
  if (read > want) read = static_cast<ULONG>(want);
  keytext[read] = '\0';
  if (!fromstdin) DosClose(hfile);
  if (readrc != NO_ERROR) {
    setreason(reason, failed, BIND_KEYUNREADABLE, "key file %s cannot be read: error %lu",
              keypath, static_cast<unsigned long>(readrc));
  } else if (want > 0 && read == 0) {
    setreason(reason, failed, BIND_KEYSHORT,
              "key file %s holds 0 of the %lu characters the cipher needs", keypath, want);
  } else {
    *text = keytext;
    *got = read;
    return 0;
  }
  wipememory(keytext, textsize);
  free(keytext);
  return 1;
}

// Keeps the key text as setkey is about to receive it (up to its zero),
// replacing one kept before. 0, or 1 when memory is short.
static int keepkeytext(cipherbinding *binding, const char *keytext) {
  if (binding->keytext != NULL) {
    wipememory(binding->keytext, binding->keytextsize);
    free(binding->keytext);
    binding->keytext = NULL;
    binding->keytextsize = 0;
  }
  size_t size = strlen(keytext);
  binding->keytext = static_cast<unsigned char *>(malloc(size > 0 ? size : 1));
  if (binding->keytext == NULL) return 1;
  memcpy(binding->keytext, keytext, size);
  binding->keytextsize = size;
  return 0;
}

// A mounted cipher and a fresh cipher context for its key: the context
// exists from here on, whatever follows (the binding owns it; a context
// size of 0 still gets a valid pointer). 0, or 1 with the reason.
static int freshcontext(cipherbinding *binding, char **reason, int *failed) {
  if (binding == NULL || cipherfn.setkey == NULL || binding->keylen < 0 ||
      binding->ctxsize < 0) {
    setreason(reason, failed, BIND_BROKEN, "no cipher is mounted to take the key");
    return 1;
  }
  if (binding->cipherctx != NULL) {
    wipememory(binding->cipherctx, static_cast<size_t>(binding->ctxsize));
    free(binding->cipherctx);
  }
  size_t ctxbytes = binding->ctxsize > 0 ? static_cast<size_t>(binding->ctxsize) : 1;
  binding->cipherctx = static_cast<unsigned char *>(calloc(ctxbytes, 1));
  if (binding->cipherctx == NULL) {
    setreason(reason, failed, BIND_MEMORY, "not enough memory for the cipher context");
    return 1;
  }
  return 0;
}

// Hands got characters of key text, read from keypath, to setkey.
static int handkey(cipherbinding *binding, char *keytext, unsigned long got,
                   const char *keypath, char **reason, int *failed) {
  unsigned long want = 2ul * static_cast<unsigned long>(binding->keylen);
  if (keepkeytext(binding, keytext) != 0) {
    setreason(reason, failed, BIND_MEMORY, "not enough memory for the key");
    return 1;
  }
  int result = cipherfn.setkey(keytext, binding->cipherctx);
  if (result != 0 && got < want) {
    setreason(reason, failed, BIND_KEYSHORT,
              "key file %s holds %lu of the %lu characters the cipher needs", keypath, got, want);
  } else if (result != 0) {
    setreason(reason, failed, BIND_KEYREFUSED,
              "the plug-in refused the key in key file %s (setkey returned %d)", keypath,
              static_cast<int>(result));
  }
  return result;
}

int loadkey(cipherbinding *binding, const char *keypath, char **reason, int *failed) {
  if (reason != NULL) *reason = NULL;
  if (failed != NULL) *failed = BIND_DONE;
  if (freshcontext(binding, reason, failed) != 0) return 1;
  unsigned long want = 2ul * static_cast<unsigned long>(binding->keylen);
  char *keytext = NULL;
  unsigned long got = 0;
  if (readkeyfile(keypath, want, &keytext, &got, reason, failed) != 0) return 1;
  int result = 1;
  if (want == 0) {
    setreason(reason, failed, BIND_BROKEN,
              "the cipher asks for a key of 0 characters: there is no key text to read from "
              "key file %s",
              keypath);
  } else {
    result = handkey(binding, keytext, got, keypath, reason, failed);
  }
  wipememory(keytext, static_cast<size_t>(want) + 1);
  free(keytext);
  return result;
}

int setkeytext(cipherbinding *binding, const char *keytext, const char *keypath,
               char **reason, int *failed) {
  if (reason != NULL) *reason = NULL;
  if (failed != NULL) *failed = BIND_DONE;
  if (freshcontext(binding, reason, failed) != 0) return 1;
  // setkey may write into the text it is handed; the caller's stays as it
  // was.
  size_t size = strlen(keytext);
  char *handed = static_cast<char *>(malloc(size + 1));
  if (handed == NULL) {
    setreason(reason, failed, BIND_MEMORY, "not enough memory for the key");
    return 1;
  }
  memcpy(handed, keytext, size + 1);
  int result = handkey(binding, handed, static_cast<unsigned long>(size), keypath, reason, failed);
  wipememory(handed, size + 1);
  free(handed);
  return result;
}
