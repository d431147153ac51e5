#include "tools/vaultverify/verify.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/components.h"
#include "common/pathmatch.h"
#include "common/paths.h"
#include "common/progress.h"
#include "common/text.h"
#include "format/entries.h"
#include "format/header.h"
#include "format/manifestreader.h"
#include "format/piececheck.h"
#include "os2/hostcalls.h"
#include "restore/copy.h"
#include "tools/vaultverify/treecompare.h"

// Bytes read, deciphered and compared at a time: whole chunks.
#define BATCHBYTES ((uint64_t)BATCHCHUNKS * CHUNKSIZE)

namespace {

// One hidden file whose header deciphered.
struct vaultitem {
  std::string stored;  // its name in the crypted data directory
  std::string key;     // its path, '/' between components (empty and "."
                       // ones left out); as recorded for an unsafe one
  FILESTATUS3 status;  // as recorded (copystatus)
  LONGLONG size;       // of the entry file, -1 when it could not be found
  int unsafe;
  int directory;
};

// What an entry file's bytes came to.
enum {
  DATA_WHOLE,
  DATA_TRUNCATED,    // shorter than its record (or than packed) calls for
  DATA_CORRUPT,      // a piece is not as packed
  DATA_UNREADABLE,   // a read failed
  DATA_TREEFAILED,   // the tree's file could not be read
  DATA_NOMEMORY,
};

struct verifier {
  const cipherbinding *binding;
  const verifysetup *setup;
  eventlist *events;
  verifytotals *totals;
  manifest *sealed;  // vault.manifest, opened; NULL when none
  copybuffers buffers;
  unsigned char *other;  // BATCHBYTES: the tree's bytes, or an entry's raw
                         // bytes for the piece check
  std::vector<vaultitem> items;
  std::vector<std::string> undeciphered;  // stored names
  char reason[160];
};

// The path as components joined with '/'.
std::string keyof(const char *path) {
  std::string key;
  size_t at = 0;
  pathcomponent c;
  while (nextcomponent(path, &at, &c)) {
    if (!key.empty()) key += '/';
    key.append(c.text, c.length);
  }
  return key;
}

std::string shownpath(const char *path) {
  std::string shown(path);
  std::replace(shown.begin(), shown.end(), '\\', '/');
  return shown;
}

// The header of every hidden file, in listing order.
int listitems(verifier *v) {
  char *pattern = joinpath(v->setup->crypteddir, "*");
  if (pattern == NULL) return 1;
  entrylisting listing;
  beginentries(&listing, pattern, ENTRYMASK | FILE_NOACCESSTIME);
  int result = 0;
  const char *name;
  while (result == 0 && (name = nextentry(&listing)) != NULL) {
    v->totals->hidden++;
    char *path = joinpath(v->setup->crypteddir, name);
    if (path == NULL) {
      result = 1;
      break;
    }
    HFILE entry = 0;
    char recorded[NAMEBUFSIZE];
    FILESTATUS3 status;
    int deciphered = 0;
    LONGLONG size = -1;
    if (openuntouched(path, &entry) == NO_ERROR) {
      deciphered = readheader(entry, recorded, &status, v->binding) == 0;
      if (DosSetFilePtrL(entry, 0, FILE_END, &size) != NO_ERROR) size = -1;
      DosClose(entry);
    }
    free(path);
    if (!deciphered) {
      v->undeciphered.push_back(name);
      continue;
    }
    v->totals->deciphered++;
    recorded[NAMEFIELDSIZE] = '\0';
    vaultitem item;
    item.stored = name;
    copystatus(&status, &item.status);
    item.size = size;
    item.unsafe = isunsafepath(recorded) != 0;
    item.directory = (item.status.attrFile & FILE_DIRECTORY) != 0;
    item.key = item.unsafe ? shownpath(recorded) : keyof(recorded);
    v->items.push_back(item);
  }
  endentries(&listing);
  free(pattern);
  return result;
}

// The entry file's bytes against the tags vault.manifest records for its
// stored name: DATA_WHOLE when they match or the manifest does not list it.
int checkpieces(verifier *v, const std::string &stored, HFILE entry) {
  size_t position = 0;
  if (v->sealed == NULL ||
      manifestfind(v->sealed, stored.data(), stored.size(), &position) != 0) {
    return DATA_WHOLE;
  }
  piececheck check;
  if (piececheckbegin(&check, v->sealed, position) != PIECE_MATCHES) {
    piececheckfree(&check);
    return DATA_NOMEMORY;
  }
  LONGLONG reached = -1;
  int result = DATA_WHOLE;
  if (DosSetFilePtrL(entry, 0, FILE_BEGIN, &reached) != NO_ERROR || reached != 0) {
    result = DATA_UNREADABLE;
  }
  while (result == DATA_WHOLE) {
    ULONG got = 0;
    if (DosRead(entry, v->other, (ULONG)BATCHBYTES, &got) != NO_ERROR) {
      result = DATA_UNREADABLE;
    } else if (got == 0) {
      break;
    } else {
      if (piececheckfeed(&check, v->other, got) != PIECE_MATCHES) break;
    }
  }
  if (result == DATA_WHOLE) {
    int rc = piececheckend(&check);
    if (rc == PIECE_MISMATCH) {
      snprintf(v->reason, sizeof v->reason,
               "corrupt: piece %llu is not as vault.manifest records it",
               (unsigned long long)check.badpiece);
      result = DATA_CORRUPT;
    } else if (rc == PIECE_SHORT) {
      snprintf(v->reason, sizeof v->reason,
               "truncated: %llu bytes of the %llu vault.manifest records",
               (unsigned long long)check.fed, (unsigned long long)check.entry.storedsize);
      result = DATA_TRUNCATED;
    } else if (rc == PIECE_EXTRA) {
      snprintf(v->reason, sizeof v->reason,
               "corrupt: longer than the %llu bytes vault.manifest records",
               (unsigned long long)check.entry.storedsize);
      result = DATA_CORRUPT;
    } else if (rc != PIECE_MATCHES) {
      result = DATA_NOMEMORY;
    }
  }
  piececheckfree(&check);
  return result;
}

// Reads up to size bytes of the tree's file, as many reads as it takes:
// fewer only at its end. NO_ERROR or the read's code.
APIRET readtree(HFILE file, unsigned char *into, ULONG size, ULONG *got) {
  *got = 0;
  while (*got < size) {
    ULONG now = 0;
    APIRET rc = DosRead(file, into + *got, size - *got, &now);
    if (rc != NO_ERROR) return rc;
    if (now == 0) break;
    *got += now;
  }
  return NO_ERROR;
}

// Deciphers the entry's data area to its recorded size, chunk by chunk as
// a restore does, and compares it with the tree's file (when one is
// given; *differs set when a byte differs or the file ends elsewhere).
int checkdata(verifier *v, const vaultitem *item, HFILE entry, HFILE tree, int *differs) {
  const uint64_t total = item->status.cbFile;
  const uint64_t headersize = (uint64_t)v->binding->headersize;
  if (item->size < 0 || (uint64_t)item->size < headersize + total) {
    snprintf(v->reason, sizeof v->reason, "truncated: %llu of the %llu data bytes recorded",
             item->size < 0 || (uint64_t)item->size < headersize
                 ? 0ull
                 : (unsigned long long)((uint64_t)item->size - headersize),
             (unsigned long long)total);
    return DATA_TRUNCATED;
  }
  for (uint64_t offset = 0; offset < total;) {
    const uint64_t length = std::min(BATCHBYTES, total - offset);
    ULONG got = 0;
    APIRET rc = readblocks(entry, offset, length, v->binding, v->buffers.stored, &got);
    unsigned char *plain = NULL;
    ULONG placed = 0, whole = 0;
    decipherpieces(v->buffers.stored, got, rc, offset, length, v->binding, &v->buffers,
                   &plain, &placed, &whole);
    if (whole != length) {
      snprintf(v->reason, sizeof v->reason, "%s at data byte %llu",
               rc != NO_ERROR ? "unreadable: a read failed" : "truncated: it ends",
               (unsigned long long)(offset + whole));
      return rc != NO_ERROR ? DATA_UNREADABLE : DATA_TRUNCATED;
    }
    progressbytes(length);
    if (tree != 0 && !*differs) {
      ULONG have = 0;
      rc = readtree(tree, v->other, (ULONG)length, &have);
      if (rc != NO_ERROR) {
        snprintf(v->reason, sizeof v->reason, "cannot read the tree's file (error %lu)",
                 (unsigned long)rc);
        return DATA_TREEFAILED;
      }
      if (have != length || memcmp(plain, v->other, length) != 0) *differs = 1;
    }
    offset += length;
  }
  if (tree != 0 && !*differs) {
    // A file that grew after it was looked at has more.
    ULONG have = 0;
    if (readtree(tree, v->other, 1, &have) == NO_ERROR && have != 0) *differs = 1;
  }
  return DATA_WHOLE;
}

int kindof(const vaultitem *item) { return item->directory ? KIND_DIRECTORY : KIND_FILE; }

int failed(verifier *v, const vaultitem *item, const char *reason) {
  return addevent(v->events, EVENT_FAILED, 0, kindof(item), 0, item->key.c_str(), reason);
}

// One entry read whole, and compared with the tree when there is one.
int checkitem(verifier *v, const vaultitem *item) {
  v->totals->entries++;
  if (item->unsafe) return failed(v, item, "unsafe path: a restore refuses it");
  char *entrypath = joinpath(v->setup->crypteddir, item->stored.c_str());
  if (entrypath == NULL) return 1;
  HFILE entry = 0;
  APIRET rc = openuntouched(entrypath, &entry);
  free(entrypath);
  if (rc != NO_ERROR) {
    snprintf(v->reason, sizeof v->reason, "unreadable: the entry %s does not open (error %lu)",
             item->stored.c_str(), (unsigned long)rc);
    return failed(v, item, v->reason);
  }
  int data = checkpieces(v, item->stored, entry);
  // What the tree holds there, and how it differs from the record.
  const char *tree = v->setup->tree;
  treelook look;
  unsigned what = 0;
  HFILE treefile = 0;
  if (tree != NULL) {
    char *treepath = joinpath(tree, item->key.c_str());
    if (treepath == NULL) {
      DosClose(entry);
      return 1;
    }
    lookattree(treepath, &look);
    if (look.state == TREE_THERE) {
      what = comparestatus(&item->status, item->directory, &look);
      if (!item->directory && what == 0) {
        rc = openuntouched(treepath, &treefile);
        if (rc != NO_ERROR) {
          treefile = 0;
          look.state = TREE_UNKNOWN;
          look.rc = rc;
        }
      }
    }
    free(treepath);
  }
  int differs = 0;
  if (data == DATA_WHOLE && !item->directory) {
    data = checkdata(v, item, entry, treefile, &differs);
  }
  if (treefile != 0) DosClose(treefile);
  DosClose(entry);
  progressdone(1);
  if (data == DATA_NOMEMORY) return 1;
  if (data != DATA_WHOLE && data != DATA_TREEFAILED) return failed(v, item, v->reason);
  if (tree == NULL) {
    return addevent(v->events, EVENT_SAME, 0, kindof(item), 0, item->key.c_str(), NULL);
  }
  switch (look.state) {
    case TREE_ABSENT:
      return addevent(v->events, EVENT_MISSING, 0, kindof(item), 0, item->key.c_str(), NULL);
    case TREE_LINKED:
      return addevent(v->events, EVENT_DIFFERS, 0, kindof(item), DIFF_KIND, item->key.c_str(),
                      "a symbolic link is there, or on the way");
    case TREE_UNKNOWN:
      snprintf(v->reason, sizeof v->reason, "cannot be read in the tree (error %lu)",
               (unsigned long)look.rc);
      return failed(v, item, v->reason);
    default:
      break;
  }
  if (data == DATA_TREEFAILED) return failed(v, item, v->reason);
  if (differs) what |= DIFF_CONTENT;
  return addevent(v->events, what != 0 ? EVENT_DIFFERS : EVENT_SAME, 0, kindof(item), what,
                  item->key.c_str(), NULL);
}

// What vault.manifest lists against what the directory holds, by stored
// name: entries missing, hidden files it does not list.
int checklisting(verifier *v) {
  if (v->sealed == NULL) return 0;
  std::vector<std::string> present;
  for (const vaultitem &item : v->items) present.push_back(item.stored);
  for (const std::string &name : v->undeciphered) present.push_back(name);
  std::sort(present.begin(), present.end());
  for (const std::string &name : present) {
    size_t position = 0;
    if (manifestfind(v->sealed, name.data(), name.size(), &position) != 0 &&
        addevent(v->events, EVENT_EXTRA, 1, KIND_UNKNOWN, 0, name.c_str(),
                 "not listed in vault.manifest") != 0) {
      return 1;
    }
  }
  const size_t listed = manifestcount(v->sealed);
  for (size_t i = 0; i < listed; i++) {
    manifestentry e;
    manifestentryat(v->sealed, i, &e);
    std::string name((const char *)e.name, e.namesize);
    if (std::binary_search(present.begin(), present.end(), name)) continue;
    if (addevent(v->events, EVENT_MISSING, 1, KIND_UNKNOWN, 0, name.c_str(),
                 "listed in vault.manifest, not in the directory") != 0) {
      return 1;
    }
  }
  return 0;
}

// The hidden files that are no entry under this key: a manifest that lists
// one says it was one (its header changed).
int checkundeciphered(verifier *v) {
  for (const std::string &name : v->undeciphered) {
    const char *reason = "its header does not decipher: no entry under this key";
    size_t position = 0;
    if (v->sealed != NULL &&
        manifestfind(v->sealed, name.data(), name.size(), &position) == 0) {
      reason = "corrupt: its header does not decipher, though vault.manifest lists it";
    }
    if (addevent(v->events, EVENT_FAILED, 1, KIND_UNKNOWN, 0, name.c_str(), reason) != 0) {
      return 1;
    }
  }
  return 0;
}

struct extrafilter {
  const verifysetup *setup;
};

int wantedextra(void *arg, const char *path) {
  const verifysetup *setup = ((extrafilter *)arg)->setup;
  if (setup->onlycount == 0) return 1;
  for (size_t i = 0; i < setup->onlycount; i++) {
    if (pathwithin(path, setup->only[i])) return 1;
  }
  return 0;
}

// What the tree holds below the vault's directories (the tree itself, the
// directory entries and every level above an entry) that the vault does not.
int checkextras(verifier *v) {
  std::vector<const char *> keys;
  std::vector<std::string> directories;
  directories.push_back("");
  for (const vaultitem &item : v->items) {
    if (item.unsafe) continue;
    keys.push_back(item.key.c_str());
    if (item.directory) directories.push_back(item.key);
    for (size_t at = item.key.find('/'); at != std::string::npos;
         at = item.key.find('/', at + 1)) {
      directories.push_back(item.key.substr(0, at));
    }
  }
  std::sort(keys.begin(), keys.end(),
            [](const char *a, const char *b) { return strcmp(a, b) < 0; });
  std::sort(directories.begin(), directories.end());
  directories.erase(std::unique(directories.begin(), directories.end()), directories.end());
  extrafilter filter = {v->setup};
  for (const std::string &directory : directories) {
    // Only a directory that is one (no link, no file of that name) is read.
    char *path = directory.empty() ? joinpath(NULL, v->setup->tree)
                                   : joinpath(v->setup->tree, directory.c_str());
    if (path == NULL) return 1;
    treelook look;
    lookattree(path, &look);
    free(path);
    if (look.state != TREE_THERE || look.kind != KIND_DIRECTORY) continue;
    if (listextras(v->setup->tree, directory.c_str(), keys.data(), keys.size(), wantedextra,
                   &filter, v->events) != 0) {
      return 1;
    }
  }
  return 0;
}

}  // namespace

int verifyvault(const cipherbinding *binding, const verifysetup *setup, eventlist *events,
                verifytotals *totals) {
  memset(totals, 0, sizeof *totals);
  HCONFINE cryptedtree = 0, decodedtree = 0;
  if (DosConfineTree(setup->crypteddir, &cryptedtree) != NO_ERROR) return 1;
  if (setup->tree != NULL && DosConfineTree(setup->tree, &decodedtree) != NO_ERROR) {
    DosReleaseTree(cryptedtree);
    return 1;
  }
  verifier v;
  v.binding = binding;
  v.setup = setup;
  v.events = events;
  v.totals = totals;
  v.sealed = NULL;
  const uint64_t blocksize = (uint64_t)binding->blocksize;
  int failed = allocbuffers(&v.buffers, blocksize, BATCHBYTES, CHUNKSIZE % blocksize == 0);
  v.other = (unsigned char *)malloc(BATCHBYTES);
  if (v.other == NULL) failed = 1;
  totals->manifestresult =
      manifestopen(&v.sealed, setup->crypteddir, binding->keytext, binding->keytextsize);
  if (totals->manifestresult == MANIFEST_NOMEMORY) failed = 1;
  if (failed == 0) failed = listitems(&v);
  if (failed == 0) {
    std::stable_sort(v.items.begin(), v.items.end(),
                     [](const vaultitem &a, const vaultitem &b) { return a.key < b.key; });
    progresslisted(v.items.size());
    progresslistingcomplete();
  }
  for (size_t i = 0; failed == 0 && i < v.items.size(); i++) {
    const vaultitem &item = v.items[i];
    int chosen = setup->selection == NULL ||
                 chosenentry(setup->selection, item.key.c_str(), item.directory);
    if (chosen) failed = checkitem(&v, &item);
  }
  if (failed == 0) failed = checkundeciphered(&v);
  if (failed == 0) failed = checklisting(&v);
  if (failed == 0 && setup->tree != NULL) failed = checkextras(&v);
  totals->nomemory = failed;
  manifestclose(v.sealed);
  free(v.other);
  free(v.buffers.stored);
  if (decodedtree != 0) DosReleaseTree(decodedtree);
  DosReleaseTree(cryptedtree);
  return 0;
}
