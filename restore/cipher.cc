#include "restore/cipher.h"

#include <stdlib.h>
#include <string.h>

// Where a cipher named without a directory part is looked for first,
// relative to the current directory; the host layer accepts '\\' as a
// separator.
static const char kSearchDir[] = ".\\vaultmods\\ciphers\\";
static const char kModuleExt[] = ".dll";

// Size of the buffer that receives the name of whatever made a load fail.
#define FAILNAMESIZE 261

// Largest block size whose header still fits the 16-bit header size field:
// 16383 gives name and info blocks of 16383 bytes each, 32766 in all.
#define MAXBLOCKSIZE 16383

static int hasdirpart(const char *path) {
  return strchr(path, '\\') != NULL || strchr(path, '/') != NULL;
}

// DosQueryProcAddr hands back a generic entry; the plug-in contract gives
// each its real type. The detour through void (*)(void) marks the
// conversion as intended.
template <typename F>
static F *asentry(PFN entry) {
  return reinterpret_cast<F *>(reinterpret_cast<void (*)(void)>(entry));
}

static void clearentries(void) {
  cipherentries.initcrypt = NULL;
  cipherentries.setkey = NULL;
  cipherentries.encrypt = NULL;
  cipherentries.decrypt = NULL;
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
  size_t size = dirlen + baselen + sizeof kModuleExt;
  char *modpath = static_cast<char *>(malloc(size));
  if (modpath == NULL) return ERROR_NOT_ENOUGH_MEMORY;
  memcpy(modpath, dir, dirlen);
  memcpy(modpath + dirlen, base, baselen);
  memcpy(modpath + dirlen + baselen, kModuleExt, sizeof kModuleExt);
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
  static const char kRelDir[] = VAULT_PLUGIN_RELDIR;
  *dir = NULL;
  char *path = NULL;
  for (ULONG size = 256; size <= MAXPROGRAMPATH; size *= 2) {
    // Room behind the program path for the relative directory and two
    // separators.
    path = static_cast<char *>(malloc(size + sizeof kRelDir + 1));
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
  if (sizeof kRelDir > 1) {
    memcpy(end, kRelDir, sizeof kRelDir - 1);
    end += sizeof kRelDir - 1;
    *end++ = '/';
  }
  *end = '\0';
  *dir = path;
  return NO_ERROR;
}

// Loads the module for the cipher argument into *hmodule. Returns the last
// DosLoadModule result, or ERROR_NOT_ENOUGH_MEMORY.
static APIRET loadcipher(const char *cipher, HMODULE *hmodule) {
  if (hasdirpart(cipher)) {
    // A path is taken exactly as given: no extension, no second attempt.
    char failname[FAILNAMESIZE];
    failname[0] = '\0';
    return DosLoadModule(failname, sizeof failname, cipher, hmodule);
  }

  // The base name ends before the last '.', so "name", "name.dll" and
  // "name.txt" all look for name.dll.
  const char *dot = strrchr(cipher, '.');
  size_t baselen = dot != NULL ? static_cast<size_t>(dot - cipher)
                               : strlen(cipher);
  APIRET rc = loadin(kSearchDir, sizeof kSearchDir - 1, cipher, baselen,
                     hmodule);
  if (notthere(rc)) {
    // Not below the current directory: the installed plug-in directory.
    char *dir = NULL;
    rc = installeddir(&dir);
    if (rc != NO_ERROR) return rc;
    rc = ERROR_FILE_NOT_FOUND;
    if (dir != NULL) {
      rc = loadin(dir, strlen(dir), cipher, baselen, hmodule);
      free(dir);
    }
  }
  if (notthere(rc)) {
    // Nor there: the bare base name goes to the system's own module
    // search, which supplies the extension.
    char failname[FAILNAMESIZE];
    failname[0] = '\0';
    char *base = static_cast<char *>(malloc(baselen + 1));
    if (base == NULL) return ERROR_NOT_ENOUGH_MEMORY;
    memcpy(base, cipher, baselen);
    base[baselen] = '\0';
    rc = DosLoadModule(failname, sizeof failname, base, hmodule);
    free(base);
  }
  return rc;
}

int mountcipher(restorecontext *ctx, const char *cipher) {
  if (cipher == NULL || cipher[0] == '\0') return ERROR_INVALID_PARAMETER;
  if (ctx == NULL) return 1;

  HMODULE hmodule = 0;
  if (loadcipher(cipher, &hmodule) != NO_ERROR) return 1;
  ctx->hmodule = hmodule;

  // All four are looked up, encrypt too although it is never called here:
  // a module without it is not a complete plug-in.
  PFN entry[4] = {NULL, NULL, NULL, NULL};
  static const char *const names[4] = {"initcrypt", "setkey", "encrypt",
                                       "decrypt"};
  int missing = 0;
  for (int i = 0; i < 4; ++i) {
    if (DosQueryProcAddr(hmodule, 0, names[i], &entry[i]) != NO_ERROR ||
        entry[i] == NULL) {
      missing = 1;
    }
  }
  cipherentries.initcrypt = asentry<initcrypt_fn>(entry[0]);
  cipherentries.setkey = asentry<setkey_fn>(entry[1]);
  cipherentries.encrypt = asentry<encrypt_fn>(entry[2]);
  cipherentries.decrypt = asentry<decrypt_fn>(entry[3]);
  if (missing) {
    clearentries();
    return 1;
  }

  if (cipherentries.initcrypt(&ctx->blocksize, &ctx->keylen, &ctx->ctxsize) !=
      0) {
    clearentries();
    return 1;
  }

  // Sizes the rest of the restore cannot work with: no block, negative
  // lengths (they would become huge allocations and reads), and blocks so
  // large that the header size no longer fits its 16-bit field.
  int blocksize = ctx->blocksize;
  if (blocksize <= 0 || blocksize > MAXBLOCKSIZE || ctx->keylen < 0 ||
      ctx->ctxsize < 0) {
    clearentries();
    return 1;
  }

  // 260 bytes of name field and 24 of file status, each rounded up to whole
  // blocks.
  int nameblock = ((blocksize + 259) / blocksize) * blocksize;
  int infoblock = ((blocksize + 23) / blocksize) * blocksize;
  ctx->nameblocksize = static_cast<int16_t>(nameblock);
  ctx->infoblocksize = static_cast<int16_t>(infoblock);
  ctx->headersize = static_cast<int16_t>(nameblock + infoblock);
  return 0;
}

int loadkey(restorecontext *ctx, const char *keypath) {
  if (ctx == NULL || cipherentries.setkey == NULL || ctx->keylen < 0 ||
      ctx->ctxsize < 0) {
    return 1;
  }
  ULONG want = 2u * static_cast<ULONG>(ctx->keylen);
  size_t textsize = static_cast<size_t>(want) + 1;
  char *keytext = static_cast<char *>(calloc(textsize, 1));
  if (keytext == NULL) return 1;

  // The cipher context exists from here on, whatever follows; the restore
  // context owns it. A context size of 0 still gets a valid pointer.
  if (ctx->cipherctx != NULL) {
    wipememory(ctx->cipherctx, static_cast<size_t>(ctx->ctxsize));
    free(ctx->cipherctx);
  }
  size_t ctxbytes = ctx->ctxsize > 0 ? static_cast<size_t>(ctx->ctxsize) : 1;
  ctx->cipherctx = static_cast<unsigned char *>(calloc(ctxbytes, 1));

  int result = 1;
  if (ctx->cipherctx != NULL && keypath != NULL && keypath[0] != '\0') {
    HFILE hfile = 0;
    ULONG action = 0;
    APIRET rc = DosOpen(keypath, &hfile, &action, 0, FILE_NORMAL,
                        OPEN_ACTION_OPEN_IF_EXISTS | OPEN_ACTION_FAIL_IF_NEW,
                        OPEN_SHARE_DENYNONE | OPEN_ACCESS_READONLY, NULL);
    if (rc == NO_ERROR) {
      if (action == FILE_EXISTED) {
        // Only the first 2 * keylen characters count; a line end behind key
        // text of the full length is never read.
        ULONG got = 0;
        APIRET readrc = DosRead(hfile, keytext, want, &got);
        if (got > want) got = want;
        keytext[got] = '\0';
        DosClose(hfile);
        if (readrc == NO_ERROR && got > 0) {
          result = cipherentries.setkey(keytext, ctx->cipherctx);
        }
      } else {
        DosClose(hfile);
      }
    }
  }

  wipememory(keytext, textsize);
  free(keytext);
  return result;
}
