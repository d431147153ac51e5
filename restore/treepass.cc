// The tree pass: the manifest's tree items made whole in the decoded tree
// once the entries are restored. Every path here is a tree path below the
// decoded tree's confined handle ('/'-separated bytes, a '\\' being part of
// a name), so that a real path the entry format cannot carry is reached
// like any other, and nothing is reached through a symbolic link.
#include "restore/treepass.h"

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/events.h"
#include "base/paths.h"
#include "base/progress.h"
#include "base/text.h"
#include "format/manifest.h"
#include "format/manifestreader.h"
#include "format/treeitem.h"
#include "os2/hostcalls.h"

#define JOINBUFFER (1u << 20)  // bytes copied at a time into a joined file
#define DIRSATTHREAD 32        // directories' statuses worth a thread of their own

// A copy of size bytes as a string (a tree path holds no zero byte).
static char *textof(const unsigned char *bytes, size_t size) {
  char *text = (char *)malloc(size + 1);
  if (text == NULL) return NULL;
  memcpy(text, bytes, size);
  text[size] = '\0';
  return text;
}

// An entry's header path as a tree path: its separators as '/'.
static char *treeform(const char *headerpath) {
  char *path = strdup(headerpath);
  if (path == NULL) return NULL;
  for (char *c = path; *c != '\0'; c++) {
    if (*c == '\\') *c = '/';
  }
  return path;
}

void noteentry(restorerun *run, const entryrecord *e) {
  runseal *s = &run->seal;
  if (s->items == 0 || s->entries == NULL || e->seal.position == SIZE_MAX) return;
  if (e->kind != ENTRY_FILE && e->kind != ENTRY_DIRECTORY) return;
  treeentry *t = &s->entries[e->seal.position];
  free(t->path);
  t->path = NULL;
  t->outcome = e->outcome;
  t->identified = 0;
  t->statusset = 0;
  if (e->kind == ENTRY_FILE && e->outcome == OUTCOME_RESTORED && exactof(e) != NULL) {
    // Named with its item's status already (exactitem): nothing is owed,
    // and the one item that names it (a stored name is named by one at
    // most) passes it by without its path.
    t->statusset = 1;
    return;
  }
  t->path = strdup(e->relativepath);
  if (e->kind == ENTRY_DIRECTORY) {
    t->identified = e->identified;
    t->identity = e->identity;
  } else if (e->outcome == OUTCOME_RESTORED && !run->dryrun) {
    // The file restored now, by its path below the tree (the walk may have
    // let go of its output path already).
    char *path = treeform(e->relativepath);
    t->identified = path != NULL && DosQueryTreeInfo(run->decodedtree, path, FIL_IDENTITY,
                                                     &t->identity,
                                                     sizeof t->identity) == NO_ERROR;
    free(path);
  }
}

void beforeentries(restorerun *run) {
  runseal *s = &run->seal;
  s->standinsbefore = 1;
  size_t index = 0;
  if (manifeststandins(s->m, &index) != 0) return;
  treeitem item;
  manifestitemat(s->m, index, &item);
  char *path = textof(item.path, item.pathsize);
  FILEIDENTITY identity;
  s->standinsbefore = path == NULL || treepathcheck(item.path, item.pathsize) != 0 ||
                      DosQueryTreeInfo(run->decodedtree, path, FIL_IDENTITY, &identity,
                                       sizeof identity) != ERROR_FILE_NOT_FOUND;
  free(path);
}

// The item that names the listed entry e: the one the listing found for
// it (sealfound), else looked up. 0, or 1 when no item names it.
static int itemofentry(const runseal *s, const entryrecord *e, size_t *index) {
  if (s->entries != NULL && s->entries[e->seal.position].hasitem) {
    *index = s->entries[e->seal.position].item;
    return 0;
  }
  manifestentry listed;
  manifestentryat(s->m, e->seal.position, &listed);
  uint32_t part = 0;
  return manifestitemofentry(s->m, (const char *)listed.name, listed.namesize, index, &part);
}

// The mode, times and owner item records, as the host sets them.
static void statusof(const treeitem *item, POSIXSTATUS *st) {
  memset(st, 0, sizeof *st);
  st->flFields = POSIX_TIMES | POSIX_OWNER | (item->kind == TREE_SYMLINK ? 0 : POSIX_MODE);
  st->ulMode = item->mode;
  st->llWriteSeconds = item->mtime;
  st->ulWriteNanos = item->mtimens;
  st->llAccessSeconds = item->atime;
  st->ulAccessNanos = item->atimens;
  st->uid = item->uid;
  st->gid = item->gid;
  memcpy(st->szOwner, item->owner, item->ownersize < 255 ? item->ownersize : 255);
  memcpy(st->szGroup, item->group, item->groupsize < 255 ? item->groupsize : 255);
}

// Whether the entry's header path is item's own path (not a stand-in's):
// the same bytes, a header's '\\' standing for a '/'.
static int atownpath(const entryrecord *e, const treeitem *item) {
  const char *path = e->relativepath;
  size_t i = 0;
  for (; i < item->pathsize && path[i] != '\0'; i++) {
    const unsigned char c = path[i] == '\\' ? '/' : (unsigned char)path[i];
    if (c != item->path[i]) return 0;
  }
  return i == item->pathsize && path[i] == '\0';
}

int chosenbyitem(restorerun *run, const entryrecord *e, int directory) {
  const runseal *s = &run->seal;
  if (s->items == 0 || e->seal.position == SIZE_MAX) {
    return chosenentry(run->selection, e->relativepath, directory);
  }
  size_t index = 0;
  if (itemofentry(s, e, &index) != 0) {
    return chosenentry(run->selection, e->relativepath, directory);
  }
  treeitem item;
  manifestitemat(s->m, index, &item);
  if (item.kind == TREE_STANDINS) return 1;
  char *path = (char *)malloc(item.pathsize + 1);
  if (path == NULL) return 0;
  memcpy(path, item.path, item.pathsize);
  path[item.pathsize] = '\0';
  const int chosen = chosenentry(run->selection, path, item.kind == TREE_DIRECTORY);
  free(path);
  return chosen;
}

void exactitem(const restorerun *run, entryrecord *e) {
  const runseal *s = &run->seal;
  if (s->items == 0 || e->seal.position == SIZE_MAX) return;
  size_t index = 0;
  if (itemofentry(s, e, &index) != 0) {
    return;
  }
  treeitem item;
  manifestitemat(s->m, index, &item);
  if (item.kind != TREE_FILE || item.parts != 1 || treeitemcheck(&item) != TREEITEM_SOUND) return;
  e->exact = atownpath(e, &item);
  e->tree = run->decodedtree;
  // The file is named with its item's status: the tree pass owes it none.
  statusof(&item, &e->exactstatus);
}

int itemdatesdirectory(const restorerun *run, const entryrecord *e) {
  const runseal *s = &run->seal;
  if (s->items == 0 || e->seal.position == SIZE_MAX || e->kind != ENTRY_DIRECTORY) return 0;
  size_t index = 0;
  if (itemofentry(s, e, &index) != 0) {
    return 0;
  }
  treeitem item;
  manifestitemat(s->m, index, &item);
  if (item.kind != TREE_DIRECTORY || treeitemcheck(&item) != TREEITEM_SOUND) return 0;
  return atownpath(e, &item);
}

const POSIXSTATUS *exactof(const entryrecord *e) {
  return e->exact && !e->dryrun ? &e->exactstatus : NULL;
}

int exactdiffers(const entryrecord *e) {
  char *path = treeform(e->relativepath);
  POSIXSTATUS st;
  const int same = path != NULL &&
                   DosQueryTreeInfo(e->tree, path, FIL_POSIXSTATUS, &st, sizeof st) == NO_ERROR &&
                   st.ulKind == POSIX_KIND_FILE &&
                   st.llWriteSeconds == e->exactstatus.llWriteSeconds &&
                   st.ulWriteNanos == e->exactstatus.ulWriteNanos;
  free(path);
  return !same;
}

// What the pass goes through, item by item.
struct treerun {
  restorerun *run;
  HCONFINE tree;
  size_t count;
  unsigned char *there;  // for each item: made or found, its status owed
  unsigned char *kinds;  // for each item: its kind, once the first round saw it
  size_t *entryat;       // for each item: the entry the listing found it names
                         // (its one part's, for a file), SIZE_MAX: none found
  FILEIDENTITY *ids;     // for each item there: which file or directory it is
  FILEIDENTITY *id;      // the one of the item being made
};

// The line for a path on standard error, escaped as stored names are.
static void saypath(const char *format, const char *path, const char *reason) {
  char *escaped = escapecontrols(path);
  char *line = formattext(format, escaped != NULL ? escaped : "?", reason);
  if (line != NULL) progressnote(line);
  free(line);
  free(escaped);
}

// A line on standard output (none for one that succeeded in a quiet run);
// in a --json run its event in its place: "restored" or "failed" with the
// kind, the real path ('/' between its components, a backslash part of a
// name) and, for a failure, the line's words after " ... ".
static void putline(const treerun *t, const char *kind, const char *path, char *line,
                    int succeeded) {
  if (line == NULL || (succeeded && t->run->quiet)) {
    free(line);
    return;
  }
  if (!t->run->json) {
    putnames(line);
    free(line);
    return;
  }
  openevent(succeeded ? "restored" : "failed");
  eventname("path", path);
  eventtext("kind", kind);
  const char *after = strstr(line, " ... ");
  if (!succeeded && after != NULL) {
    std::string reason = after + 5;
    if (!reason.empty() && reason.back() == '\n') reason.pop_back();
    eventtext("reason", reason.c_str());
  }
  if (t->run->dryrun) eventbool("dry_run", 1);
  closeevent();
  free(line);
}

static const char *reasonof(APIRET rc) {
  switch (rc) {
    case ERROR_FILE_EXISTS:
    case ERROR_OPEN_FAILED:
    case ERROR_ACCESS_DENIED:
      return "its name is taken";
    case ERROR_CANT_RESOLVE_FILENAME:
      return "a symbolic link is on its path, or it leads out of the tree";
    case ERROR_PATH_NOT_FOUND:
      return "its directory is not there";
    case ERROR_FILE_NOT_FOUND:
      return "what it is made from is not there";
    case ERROR_NOT_ENOUGH_MEMORY:
      return "not enough memory";
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return "the disk is full";
    default:
      return "the host refused it";
  }
}

// A file, link or directory that could not be made: the restore's line for
// an output that cannot be created, and why on standard error.
static void failmaking(treerun *t, const char *path, APIRET rc) {
  char *output = formattext("%s/%s", t->run->decodeddir, path);
  putline(t, "file", path, formattext("Restoring file %s ... can't create output file %s\n", path,
                        output != NULL ? output : path),
          0);
  free(output);
  saypath("unvault: %s: %s\n", path, reasonof(rc));
  t->run->seal.treefailed++;
}

// An item the pass does not make, said with why on standard error.
static void refuseitem(treerun *t, const char *path, const char *reason) {
  saypath("unvault: item %s refused: %s\n", path, reason);
  t->run->seal.treefailed++;
}

// Makes the directories above path that are not there.
static APIRET makeparents(HCONFINE tree, char *path) {
  for (char *c = path; *c != '\0'; c++) {
    if (*c != '/') continue;
    *c = '\0';
    APIRET rc = DosCreateTreeDir(tree, path);
    *c = '/';
    if (rc != NO_ERROR && rc != ERROR_FILE_EXISTS) return rc;
  }
  return NO_ERROR;
}

// The entry stored as name, as the entry pass left it; NULL when the
// manifest does not list it.
static const treeentry *entryof(const treerun *t, const unsigned char *name, size_t size) {
  size_t position = 0;
  if (manifestfind(t->run->seal.m, (const char *)name, size, &position) != 0) return NULL;
  return &t->run->seal.entries[position];
}

// The entry came to be in the tree (restored now or there already).
static int came(const treeentry *e) {
  return e != NULL && e->path != NULL &&
         (e->outcome == OUTCOME_RESTORED || e->outcome == OUTCOME_KEPT);
}

// What is at path is a file of the item's size and last-write time: the
// item is there already.
static int fileisthere(HCONFINE tree, const char *path, const treeitem *item) {
  POSIXSTATUS st;
  return DosQueryTreeInfo(tree, path, FIL_POSIXSTATUS, &st, sizeof st) == NO_ERROR &&
         st.ulKind == POSIX_KIND_FILE && (uint64_t)st.cbFile == item->size &&
         st.llWriteSeconds == item->mtime && st.ulWriteNanos == item->mtimens;
}

// Removes the entry's file, restored now, if it is still the very file
// restored (nothing else that has its name meanwhile).
static void removemade(const treerun *t, const treeentry *e) {
  if (e->outcome != OUTCOME_RESTORED || !e->identified) return;
  char *host = joinpath(t->run->decodeddir, e->path);
  if (host == NULL) return;
  if (DosDeleteSame(host, &e->identity) != NO_ERROR) {
    saypath("unvault: %s: %s\n", e->path,
            "restored for the tree, but not removed: it changed since");
  }
  free(host);
}

// A file of one part packed under a stand-in path: moved to its real path.
static int movestandin(treerun *t, const treeitem *item, char *path, const treeentry *e,
                       const char *from) {
  if (t->run->dryrun) {
    putline(t, "file", path, formattext("Restoring file %s ... would be restored.\n", path), 1);
    return 0;
  }
  APIRET rc = makeparents(t->tree, path);
  if (rc == NO_ERROR) rc = DosMoveTreePath(t->tree, from, path);
  if (rc == ERROR_FILE_EXISTS && fileisthere(t->tree, path, item)) {
    // A rerun: the file was moved by the run before; the copy made now
    // goes again.
    removemade(t, e);
    t->run->tally.kept++;
    return 0;
  }
  if (rc != NO_ERROR) {
    failmaking(t, path, rc);
    return 0;
  }
  putline(t, "file", path, formattext("Restoring file %s ... done.\n", path), 1);
  // Moved, it is the file restored.
  if (!e->identified) return 0;
  *t->id = e->identity;
  return 1;
}

// Copies the part's file, opened as in, to out at the part's offset: 0, or
// the reason it fails.
static const char *copypart(HFILE in, HFILE out, const treepart *part, unsigned char *buffer) {
  LONGLONG end = 0;
  LONGLONG at = 0;
  if (DosSetFilePtrL(in, 0, FILE_END, &end) != NO_ERROR || end < 0 ||
      DosSetFilePtrL(in, 0, FILE_BEGIN, &at) != NO_ERROR) {
    return "a part could not be read";
  }
  if ((uint64_t)end != part->size) return "a part is not of its recorded size";
  if (DosSetFilePtrL(out, (LONGLONG)part->offset, FILE_BEGIN, &at) != NO_ERROR) {
    return "the joined file could not be written";
  }
  uint64_t left = part->size;
  while (left > 0) {
    const ULONG want = left < JOINBUFFER ? (ULONG)left : JOINBUFFER;
    ULONG got = 0;
    if (DosRead(in, buffer, want, &got) != NO_ERROR || got != want) {
      return "a part could not be read";
    }
    ULONG wrote = 0;
    if (DosWrite(out, buffer, got, &wrote) != NO_ERROR || wrote != got) {
      return "the joined file could not be written";
    }
    left -= got;
    if (DosQueryInterrupt() != 0) return "interrupted";
  }
  return NULL;
}

// Opens the part's file restored by the entry pass, if it is still the
// file restored: 0, or the reason.
static const char *openpart(const treerun *t, const treeentry *e, HFILE *in) {
  char *from = treeform(e->path);
  if (from == NULL) return "not enough memory";
  APIRET rc = DosOpenTreeFile(t->tree, from, OPEN_ACCESS_READONLY, in);
  free(from);
  if (rc != NO_ERROR) return "a part is not there";
  if (e->identified) {
    FILEIDENTITY now;
    if (DosQueryFileInfo(*in, FIL_IDENTITY, &now, sizeof now) != NO_ERROR ||
        now.idVolume != e->identity.idVolume || now.idFile != e->identity.idFile) {
      DosClose(*in);
      return "a part was replaced after it was restored";
    }
  }
  return NULL;
}

// A file of several parts: joined whole in a file without a name, which
// gets the real path only once every part is in; then the parts restored
// now go.
static int joinparts(treerun *t, const treeitem *item, char *path) {
  for (uint32_t i = 0; i < item->parts; i++) {
    treepart part;
    if (treepartat(item, i, &part) != 0 || !came(entryof(t, part.name, part.namesize))) {
      refuseitem(t, path, "a part of it was not restored");
      return 0;
    }
  }
  if (t->run->dryrun) {
    putline(t, "file", path,
            formattext("Restoring file %s ... would be restored (%lu parts joined).\n", path,
                       (unsigned long)item->parts),
            1);
    return 0;
  }
  APIRET rc = makeparents(t->tree, path);
  HFILE out = 0;
  if (rc == NO_ERROR) {
    rc = DosOpenTreeFile(t->tree, path, OPEN_ACCESS_WRITEONLY | OPEN_FLAGS_UNNAMED, &out);
  }
  if (rc != NO_ERROR && rc != ERROR_CANT_RESOLVE_FILENAME && fileisthere(t->tree, path, item)) {
    // Joined by the run before: the parts made now go again.
    for (uint32_t i = 0; i < item->parts; i++) {
      treepart part;
      treepartat(item, i, &part);
      removemade(t, entryof(t, part.name, part.namesize));
    }
    t->run->tally.kept++;
    return 0;
  }
  if (rc != NO_ERROR) {
    failmaking(t, path, rc);
    return 0;
  }
  unsigned char *buffer = (unsigned char *)malloc(JOINBUFFER);
  const char *failed = buffer == NULL ? "not enough memory" : NULL;
  for (uint32_t i = 0; failed == NULL && i < item->parts; i++) {
    treepart part;
    treepartat(item, i, &part);
    HFILE in = 0;
    failed = openpart(t, entryof(t, part.name, part.namesize), &in);
    if (failed != NULL) break;
    failed = copypart(in, out, &part, buffer);
    DosClose(in);
  }
  free(buffer);
  FILEIDENTITY made;
  const int identified =
      DosQueryFileInfo(out, FIL_IDENTITY, &made, sizeof made) == NO_ERROR;
  if (failed == NULL && DosCommitFile(out) != NO_ERROR) failed = "its name is taken";
  // Closed uncommitted, the file leaves nothing.
  DosClose(out);
  if (failed != NULL) {
    char *output = formattext("%s/%s", t->run->decodeddir, path);
    putline(t, "file", path,
            formattext("Restoring file %s ... error writing to output file %s\n", path,
                       output != NULL ? output : path),
            0);
    free(output);
    saypath("unvault: %s: %s; its parts are kept as they were restored\n", path, failed);
    t->run->seal.treefailed++;
    return 0;
  }
  for (uint32_t i = 0; i < item->parts; i++) {
    treepart part;
    treepartat(item, i, &part);
    removemade(t, entryof(t, part.name, part.namesize));
  }
  putline(t, "file", path, formattext("Restoring file %s ... done.\n", path), 1);
  if (!identified) return 0;
  *t->id = made;
  return 1;
}

static int fileitem(treerun *t, const treeitem *item, char *path) {
  if (item->parts > 1) return joinparts(t, item, path);
  treepart part;
  if (treepartat(item, 0, &part) != 0) {
    refuseitem(t, path, "it has no part");
    return 0;
  }
  const treeentry *e = entryof(t, part.name, part.namesize);
  // An entry that did not come to be was said by the entry pass.
  if (!came(e)) return 0;
  char *from = treeform(e->path);
  if (from == NULL) return 0;
  int there;
  if (strcmp(from, path) != 0) {
    there = movestandin(t, item, path, e, from);
  } else {
    // At its own path: its status is owed only to the file restored now.
    there = !t->run->dryrun && e->outcome == OUTCOME_RESTORED && e->identified && !e->statusset;
    if (there) *t->id = e->identity;
  }
  free(from);
  return there;
}

static int directoryitem(treerun *t, const treeitem *item, char *path) {
  if (item->storednamesize > 0) {
    const treeentry *e = entryof(t, item->storedname, item->storednamesize);
    if (!came(e)) return 0;
    char *from = treeform(e->path);
    const int same = from != NULL && strcmp(from, path) == 0;
    free(from);
    if (!same) refuseitem(t, path, "its directory entry holds another path");
    // The directory the entry pass made or found, and only it.
    if (!same || t->run->dryrun || !e->identified) return 0;
    *t->id = e->identity;
    return 1;
  }
  // A directory the entry format cannot name is made from its item.
  if (t->run->dryrun) {
    putline(t, "directory", path, formattext("Restoring directory %s ... would be made.\n", path),
            1);
    return 0;
  }
  APIRET rc = makeparents(t->tree, path);
  if (rc == NO_ERROR) rc = DosCreateTreeDir(t->tree, path);
  if (rc == ERROR_FILE_EXISTS) {
    POSIXSTATUS st;
    if (DosQueryTreeInfo(t->tree, path, FIL_POSIXSTATUS, &st, sizeof st) == NO_ERROR &&
        st.ulKind == POSIX_KIND_DIRECTORY) {
      rc = NO_ERROR;
    }
  }
  if (rc != NO_ERROR) {
    failmaking(t, path, rc);
    return 0;
  }
  if (!t->run->quiet)
    putline(t, "directory", path, formattext("Restoring directory %s ... \n", path), 1);
  return DosQueryTreeInfo(t->tree, path, FIL_IDENTITY, t->id, sizeof *t->id) == NO_ERROR;
}

static int hardlinkitem(treerun *t, const treeitem *item, char *path) {
  char *file = textof(item->target, item->targetsize);
  if (file == NULL) return 0;
  if (t->run->dryrun) {
    putline(t, "hardlink", path,
            formattext("Restoring hard link %s to %s ... would be made.\n", path, file), 1);
    free(file);
    return 0;
  }
  APIRET rc = makeparents(t->tree, path);
  if (rc == NO_ERROR) rc = DosCreateHardLink(t->tree, file, path);
  if (rc == ERROR_FILE_EXISTS) {
    FILEIDENTITY a;
    FILEIDENTITY b;
    if (DosQueryTreeInfo(t->tree, path, FIL_IDENTITY, &a, sizeof a) == NO_ERROR &&
        DosQueryTreeInfo(t->tree, file, FIL_IDENTITY, &b, sizeof b) == NO_ERROR &&
        a.idVolume == b.idVolume && a.idFile == b.idFile) {
      free(file);
      t->run->tally.kept++;
      return 0;
    }
  }
  free(file);
  if (rc != NO_ERROR) {
    failmaking(t, path, rc);
    return 0;
  }
  putline(t, "hardlink", path, formattext("Restoring hard link %s ... done.\n", path), 1);
  // The file it links to has its status: none is owed for the link.
  return 0;
}

static int symlinkitem(treerun *t, const treeitem *item, char *path) {
  char *target = textof(item->target, item->targetsize);
  if (target == NULL) return 0;
  if (t->run->dryrun) {
    putline(t, "link", path,
            formattext("Restoring link %s -> %s ... would be made.\n", path, target), 1);
    free(target);
    return 0;
  }
  APIRET rc = makeparents(t->tree, path);
  if (rc == NO_ERROR) rc = DosCreateSymLink(t->tree, path, target);
  free(target);
  if (rc == ERROR_FILE_EXISTS) {
    POSIXSTATUS st;
    if (DosQueryTreeInfo(t->tree, path, FIL_POSIXSTATUS, &st, sizeof st) == NO_ERROR &&
        st.ulKind == POSIX_KIND_SYMLINK && (uint64_t)st.cbFile == item->targetsize) {
      // Made by the run before.
      t->run->tally.kept++;
      return 0;
    }
  }
  if (rc != NO_ERROR) {
    failmaking(t, path, rc);
    return 0;
  }
  putline(t, "link", path, formattext("Restoring link %s ... done.\n", path), 1);
  return DosQueryTreeInfo(t->tree, path, FIL_IDENTITY, t->id, sizeof *t->id) == NO_ERROR;
}

// Gives what is at path the item's owner (by a privileged run), mode and
// exact times, if it is still the file or directory made or found.
static APIRET givestatus(HCONFINE tree, const treeitem *item, const char *path,
                         const FILEIDENTITY *id) {
  POSIXSTATUS st;
  statusof(item, &st);
  st.flFields |= POSIX_SAMEFILE;
  st.idSame = *id;
  if (item->kind == TREE_DIRECTORY || item->kind == TREE_STANDINS) {
    st.ulKind = POSIX_KIND_DIRECTORY;
  }
  return DosSetTreeInfo(tree, path, FIL_POSIXSTATUS, &st, sizeof st);
}

// The line of a status that could not be given.
static void failstatus(treerun *t, const char *path) {
  char *output = formattext("%s/%s", t->run->decodeddir, path);
  putline(t, "file", path,
          formattext("Restoring file %s ... error restoring file info for %s\n", path,
                     output != NULL ? output : path),
          0);
  free(output);
  t->run->seal.treefailed++;
}

static void setstatus(treerun *t, const treeitem *item, const char *path,
                      const FILEIDENTITY *id) {
  if (givestatus(t->tree, item, path, id) != NO_ERROR) failstatus(t, path);
}

static size_t depthof(const unsigned char *path, size_t size) {
  size_t depth = 0;
  for (size_t i = 0; i < size; i++) depth += path[i] == '/';
  return depth;
}

// Directory statuses, deepest first and in record order among equals.
struct deepitem {
  size_t index;
  size_t depth;
  treeitem item;
  char *path;  // NULL: nothing to give (not sound, or not chosen)
  APIRET rc;
};

static int deeperfirst(const void *a, const void *b) {
  const deepitem *x = (const deepitem *)a;
  const deepitem *y = (const deepitem *)b;
  if (x->depth != y->depth) return x->depth > y->depth ? -1 : 1;
  return x->index < y->index ? -1 : x->index > y->index;
}

// The item at index, its path as a string, and whether it is sound (an
// unsound one is refused with its line when refuse is set).
static char *itemat(treerun *t, size_t index, treeitem *item, int refuse) {
  manifestitemat(t->run->seal.m, index, item);
  char *path = textof(item->path, item->pathsize);
  if (path == NULL) return NULL;
  const int check = treeitemcheck(item);
  if (check != TREEITEM_SOUND) {
    if (refuse) refuseitem(t, path, treeitemreason(check));
    free(path);
    return NULL;
  }
  // The stand-ins' directory is taken whatever is chosen, as its entry is.
  if (t->run->selection != NULL && item->kind != TREE_STANDINS &&
      !chosenentry(t->run->selection, path,
                   item->kind == TREE_DIRECTORY || item->kind == TREE_STANDINS)) {
    free(path);
    return NULL;
  }
  return path;
}

// One round over the items of the kinds wanted, in record order. The
// first one goes through every item and notes each one's kind; the later
// ones look only at the items of theirs.
static void makeround(treerun *t, int round) {
  for (size_t i = 0; i < t->count && DosQueryInterrupt() == 0; i++) {
    if (round == 1 && t->kinds[i] != TREE_HARDLINK) continue;
    if (round == 2 && t->kinds[i] != TREE_SYMLINK) continue;
    // Most files were named with their item's status at their own path
    // (found sound and chosen then, of one part): nothing is owed, and the
    // item need not even be decoded.
    if (round == 0) {
      const int kind = manifestitemkind(t->run->seal.m, i);
      if (kind == TREE_FILE && t->entryat[i] != SIZE_MAX &&
          t->run->seal.entries[t->entryat[i]].statusset) {
        t->kinds[i] = (unsigned char)kind;
        continue;
      }
    }
    treeitem item;
    manifestitemat(t->run->seal.m, i, &item);
    t->kinds[i] = (unsigned char)item.kind;
    int mine;
    switch (round) {
      case 0:
        mine = item.kind == TREE_FILE || item.kind == TREE_DIRECTORY;
        break;
      case 1:
        mine = item.kind == TREE_HARDLINK;
        break;
      default:
        mine = item.kind == TREE_SYMLINK;
        break;
    }
    // Every refusal is said in the first round, whatever its kind.
    if (!mine && !(round == 0 && treeitemcheck(&item) != TREEITEM_SOUND)) continue;
    // The same for a file whose entry is found by its part's name.
    if (item.kind == TREE_FILE && item.parts == 1) {
      treepart part;
      const treeentry *e = t->entryat[i] != SIZE_MAX ? &t->run->seal.entries[t->entryat[i]]
                           : treepartat(&item, 0, &part) == 0
                               ? entryof(t, part.name, part.namesize)
                               : NULL;
      if (e != NULL && e->statusset) continue;
    }
    char *path = itemat(t, i, &item, round == 0);
    if (path == NULL) continue;
    if (mine) {
      t->id = &t->ids[i];
      switch (item.kind) {
        case TREE_FILE:
          t->there[i] = (unsigned char)fileitem(t, &item, path);
          break;
        case TREE_DIRECTORY:
          t->there[i] = (unsigned char)directoryitem(t, &item, path);
          break;
        case TREE_HARDLINK:
          t->there[i] = (unsigned char)hardlinkitem(t, &item, path);
          break;
        default:
          t->there[i] = (unsigned char)symlinkitem(t, &item, path);
          break;
      }
    }
    free(path);
  }
}

// The statuses of the items' directories (deep, deepest first), shared
// out among up to threads threads: each takes the next directory in that
// order, and begins one only once every deeper one is done, so that no
// directory gets its mode before everything below it has its own (the
// directories of one depth hold none of one another). Each one's result in
// its rc.
static void givedirectories(const treerun *t, deepitem *deep, size_t count, int threads) {
  // For each directory, how many come before its depth.
  size_t *deeper = (size_t *)malloc((count > 0 ? count : 1) * sizeof *deeper);
  if (deeper == NULL) threads = 1;
  for (size_t d = 0; deeper != NULL && d < count; d++) {
    deeper[d] = d > 0 && deep[d].depth == deep[d - 1].depth ? deeper[d - 1] : d;
  }
  std::atomic<size_t> next{0};
  std::atomic<size_t> done{0};
  auto give = [&] {
    for (size_t d = next.fetch_add(1); d < count; d = next.fetch_add(1)) {
      // The deeper ones were all taken before this one: only those still
      // being given are waited for.
      for (size_t now = done.load(); deeper != NULL && now < deeper[d]; now = done.load()) {
        done.wait(now);
      }
      deep[d].rc = deep[d].path == NULL ? NO_ERROR
                                        : givestatus(t->tree, &deep[d].item, deep[d].path,
                                                     &t->ids[deep[d].index]);
      done.fetch_add(1);
      done.notify_all();
    }
  };
  // A thread for every DIRSATTHREAD directories, beside this one; one that
  // does not start leaves its share to the others.
  size_t helpers = count / DIRSATTHREAD;
  const size_t most = threads > 1 ? (size_t)threads - 1 : 0;
  if (helpers > most) helpers = most;
  std::vector<std::thread> started;
  for (size_t h = 0; h < helpers; h++) {
    try {
      started.emplace_back(give);
    } catch (...) {
      break;
    }
  }
  give();
  for (std::thread &helper : started) helper.join();
  free(deeper);
}

void treepass(restorerun *run, int threads) {
  runseal *s = &run->seal;
  if (s->items == 0 || s->m == NULL || s->entries == NULL) return;
  treerun t;
  t.run = run;
  t.tree = run->decodedtree;
  t.count = s->items;
  t.id = NULL;
  t.there = (unsigned char *)calloc(t.count, 1);
  t.kinds = (unsigned char *)calloc(t.count, 1);
  t.ids = (FILEIDENTITY *)calloc(t.count, sizeof *t.ids);
  t.entryat = (size_t *)malloc(t.count * sizeof *t.entryat);
  deepitem *deep = (deepitem *)calloc(t.count, sizeof *deep);
  if (t.there == NULL || t.kinds == NULL || t.ids == NULL || t.entryat == NULL ||
      deep == NULL) {
    progressnote("unvault: not enough memory for the tree items of " MANIFESTNAME
                 "; the entries are restored as stored\n");
    s->treefailed++;
    free(t.there);
    free(t.kinds);
    free(t.entryat);
    free(t.ids);
    free(deep);
    return;
  }
  // Each stored name is named by one item at most: the entry the listing
  // found an item for is the one that item names.
  for (size_t i = 0; i < t.count; i++) t.entryat[i] = SIZE_MAX;
  const size_t listed = manifestcount(s->m);
  for (size_t p = 0; p < listed; p++) {
    if (s->entries[p].hasitem && s->entries[p].item < t.count) t.entryat[s->entries[p].item] = p;
  }
  // Files and directories, hard links, then symbolic links once every file
  // is there: nothing made in between can meet one.
  for (int round = 0; round < 3; round++) makeround(&t, round);
  // The stand-ins' directory goes when this run made it and nothing was
  // left in it.
  // (none before the first one the manifest records, if any).
  size_t first = t.count;
  if (manifeststandins(s->m, &first) != 0) first = t.count;
  for (size_t i = first; i < t.count && !run->dryrun; i++) {
    if (manifestitemkind(s->m, i) != TREE_STANDINS) continue;
    treeitem item;
    manifestitemat(s->m, i, &item);
    char *path = itemat(&t, i, &item, 0);
    if (path == NULL) continue;
    const treeentry *e = entryof(&t, item.storedname, item.storednamesize);
    // Made by this run: not there when it began, and the directory the
    // entry pass restored (rmdir takes it only empty).
    if (came(e)) {
      FILEIDENTITY now;
      const int ours = !s->standinsbefore && e->identified &&
                       DosQueryTreeInfo(t.tree, path, FIL_IDENTITY, &now, sizeof now) ==
                           NO_ERROR &&
                       now.idVolume == e->identity.idVolume && now.idFile == e->identity.idFile;
      t.there[i] = e->identified && !(ours && DosDeleteTreeDir(t.tree, path) == NO_ERROR);
      t.ids[i] = e->identity;
    }
    free(path);
  }
  // Statuses: files and links first, then the entries' directories as
  // recorded, then the items' directories, deepest first, so that their
  // times stick.
  size_t directories = 0;
  for (size_t i = 0; i < t.count && !run->dryrun && DosQueryInterrupt() == 0; i++) {
    if (!t.there[i]) continue;
    treeitem item;
    char *path = itemat(&t, i, &item, 0);
    if (path == NULL) continue;
    if (item.kind == TREE_DIRECTORY || item.kind == TREE_STANDINS) {
      deep[directories].index = i;
      deep[directories].depth = depthof(item.path, item.pathsize);
      directories++;
    } else {
      setstatus(&t, &item, path, &t.ids[i]);
    }
    free(path);
  }
  applydeferred(&run->directories, run->decodeddir);
  qsort(deep, directories, sizeof *deep, deeperfirst);
  for (size_t d = 0; d < directories; d++) {
    deep[d].path = itemat(&t, deep[d].index, &deep[d].item, 0);
  }
  givedirectories(&t, deep, directories, threads);
  // Said in the order they were given in.
  for (size_t d = 0; d < directories; d++) {
    if (deep[d].path != NULL && deep[d].rc != NO_ERROR) failstatus(&t, deep[d].path);
    free(deep[d].path);
  }
  free(deep);
  free(t.ids);
  free(t.entryat);
  free(t.kinds);
  free(t.there);
}
