// The tree record: the walk beneath the source root's handle, the owners'
// names, hard links, stand-ins and parts, and the manifest's items as the
// entries they name are settled.
#include "tools/vaultpack/treerecord.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "base/paths.h"
#include "base/text.h"
#include "format/treeitem.h"
#include "os2/hostcalls.h"
#include "tools/vaultpack/report.h"

int readpartsize(uint64_t *partsize) {
  *partsize = DEFAULTPARTSIZE;
  // The default is already stored, so an unset variable succeeds with it, and a refused value
  // leaves it in place too.
  const char *text = getenv(PARTSIZESETTING);
  if (text == NULL) return 0;
  char *end = NULL;
  errno = 0;
  unsigned long long value = strtoull(text, &end, 10);
  // strtoull by itself is too lenient: it reports overflow only through errno, gives 0 for text
  // without digits, stops quietly at the "k" of "10k" and accepts a minus sign by wrapping the
  // value. Zero is refused because settlerecord divides by the part size.
  if (errno != 0 || end == text || *end != '\0' || text[0] == '-' || value == 0 ||
      value > DEFAULTPARTSIZE) {
    fprintf(stderr, "vaultpack: " PARTSIZESETTING " must be a number of bytes from 1 to %llu\n",
            (unsigned long long)DEFAULTPARTSIZE);
    return 1;
  }
  *partsize = value;
  return 0;
}

// ------------------------------------------------------------ owners

// The name of id, looked up once: "" when it has none (or one longer than
// an item holds). NULL when memory is short.
static const char *nameof(idnames *names, uint32_t id, int group) {
  // An id without a name is kept with "" and found here as well, so a tree full of files from one
  // unknown owner costs a single lookup.
  for (size_t i = 0; i < names->count; i++)
    if (names->names[i].id == id) return names->names[i].name;
  if (names->count == names->capacity) {
    size_t capacity = names->capacity != 0 ? names->capacity * 2 : 8;
    // Growing moves the array of pairs but not the names, which are allocated one by one. The
    // nodes rely on this, as they keep the pointers returned here.
    idname *grown = (idname *)realloc(names->names, capacity * sizeof *grown);
    if (grown == NULL) return NULL;
    names->names = grown;
    names->capacity = capacity;
  }
  size_t room = 16384;
  char *buffer = (char *)malloc(room);
  if (buffer == NULL) return NULL;
  const char *found = NULL;
  if (group) {
    struct group entry, *result = NULL;
    if (getgrgid_r((gid_t)id, &entry, buffer, room, &result) == 0 && result != NULL)
      found = result->gr_name;
  } else {
    struct passwd entry, *result = NULL;
    if (getpwuid_r((uid_t)id, &entry, buffer, room, &result) == 0 && result != NULL)
      found = result->pw_name;
  }
  // found points into buffer, so the name must be copied before buffer is released. A failed
  // lookup, an unknown id and a name over 255 bytes all end as "".
  char *name = strdup(found != NULL && strlen(found) <= 255 ? found : "");
  free(buffer);
  if (name == NULL) return NULL;
  names->names[names->count].id = id;
  names->names[names->count].name = name;
  names->count++;
  return name;
}

// The owner and group pointers of the nodes point to these strings and dangle afterwards, so this
// belongs to the release of the whole record.
static void freenames(idnames *names) {
  for (size_t i = 0; i < names->count; i++) free(names->names[i].name);
  free(names->names);
  memset(names, 0, sizeof *names);
}

// ------------------------------------------------------------ the walk

// The '\\'-separated form of a real path, for lines and patterns (malloc'd).
static char *backslashed(const char *real) {
  char *text = strdup(real);
  if (text == NULL) return NULL;
  for (char *p = text; *p != '\0'; p++)
    if (*p == '/') *p = '\\';
  return text;
}

static int addnode(treerecord *record, treenode **out) {
  if (record->count == record->capacity) {
    size_t capacity = record->capacity != 0 ? record->capacity * 2 : 64;
    // The array may move here, so a node pointer holds only until the next addnode. Whatever must
    // last longer, such as an item's node or linkto, is kept as an index.
    treenode *grown = (treenode *)realloc(record->nodes, capacity * sizeof *grown);
    if (grown == NULL) return 1;
    record->nodes = grown;
    record->capacity = capacity;
  }
  treenode *node = &record->nodes[record->count++];
  memset(node, 0, sizeof *node);
  // Index 0 is a real node, so the zeroed field would already name one.
  node->linkto = NONODE;
  *out = node;
  return 0;
}

// The common fields of a thing from its status.
static int takestatus(treerecord *record, treenode *node, const struct stat *st) {
  node->mode = (uint32_t)(st->st_mode & 07777);
  node->mtime = (int64_t)st->st_mtim.tv_sec;
  node->mtimens = (uint32_t)st->st_mtim.tv_nsec;
  node->atime = (int64_t)st->st_atim.tv_sec;
  node->atimens = (uint32_t)st->st_atim.tv_nsec;
  node->uid = (uint32_t)st->st_uid;
  node->gid = (uint32_t)st->st_gid;
  // Both names are borrowed from the record's tables and are not released with the node.
  node->owner = nameof(&record->owners, node->uid, 0);
  node->group = nameof(&record->groups, node->gid, 1);
  // Links and directories have a size of their own in the status, but no data that is packed, so
  // theirs is recorded as 0.
  node->size = S_ISREG(st->st_mode) ? (uint64_t)st->st_size : 0;
  node->device = (uint64_t)st->st_dev;
  node->inode = (uint64_t)st->st_ino;
  node->links = (uint64_t)st->st_nlink;
  // One part is the starting point. settlerecord raises it for a file that must be split, so it is
  // never 0 where arrays are sized by it.
  node->parts = 1;
  return node->owner == NULL || node->group == NULL;
}

static int comparenames(const void *a, const void *b) {
  return strcmp(*(char *const *)a, *(char *const *)b);
}

// The names in the directory open as fd, sorted, malloc'd. 0, 1 when
// memory ran short, 2 when it could not be read.
static int readdirectory(int fd, char ***names, size_t *count) {
  *names = NULL;
  *count = 0;
  // closedir closes the descriptor given to fdopendir. The copy is spent on that, and the caller's
  // fd stays open for the calls that reach the entries by name.
  int copy = dup(fd);
  if (copy < 0) return 2;
  DIR *directory = fdopendir(copy);
  if (directory == NULL) {
    close(copy);
    return 2;
  }
  size_t capacity = 0;
  int result = 0;
  for (;;) {
    // readdir returns NULL both at the end and on an error. Only errno tells them apart, so it is
    // cleared before each call.
    errno = 0;
    struct dirent *found = readdir(directory);
    if (found == NULL) {
      if (errno != 0) result = 2;
      break;
    }
    const char *name = found->d_name;
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
    if (*count == capacity) {
      capacity = capacity != 0 ? capacity * 2 : 32;
      char **grown = (char **)realloc(*names, capacity * sizeof *grown);
      if (grown == NULL) {
        result = 1;
        break;
      }
      *names = grown;
    }
    // The name lies in storage of the directory stream that a later readdir may overwrite.
    char *copyname = strdup(name);
    if (copyname == NULL) {
      result = 1;
      break;
    }
    (*names)[(*count)++] = copyname;
  }
  closedir(directory);
  // What was read before a failure is sorted and handed back as well, so the caller must release
  // the names whatever the result.
  if (*count != 0) qsort(*names, *count, sizeof **names, comparenames);
  return result;
}

static void freenamelist(char **names, size_t count) {
  for (size_t i = 0; i < count; i++) free(names[i]);
  free(names);
}

// A line that refuses a thing never shows the bytes it refuses. In a
// --json run the event stands in its place, its reason the line's words
// after " ... " (a directory that cannot be listed: "can't list
// directory").
static void refuse(const char *format, const char *real) {
  char *path = backslashed(real);
  if (reportjson()) {
    // Every format with " ... " is a skip with code 2, and its reason is the text behind those
    // five characters: "Skipping %s ... can't read its status\n" gives "can't read its status"
    // once the line end is dropped. A format without it is a directory that can't be listed, a
    // failure with code 1.
    const char *after = strstr(format, " ... ");
    std::string why = after != NULL ? after + 5 : "can't list directory";
    if (!why.empty() && why.back() == '\n') why.pop_back();
    const int listing = after == NULL;
    reportitem(listing ? "failed" : "skipped", listing ? 1 : 2, path != NULL ? path : real,
               why.c_str(), NULL, 0);
    free(path);
    return;
  }
  char *shown = path != NULL ? escapecontrols(path) : NULL;
  // format serves as a format string here, so it must hold exactly one %s, for the path. When
  // memory is short a "?" stands there rather than the raw bytes.
  printnames(format, shown != NULL ? shown : "?");
  free(shown);
  free(path);
}

// Opens the directory name in the one open as fd, never through a link, so
// that reading it leaves its access time as it is where the host allows.
static int opendirectory(int fd, const char *name) {
  const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  int sub = openat(fd, name, flags | O_NOATIME);
  // The host grants O_NOATIME only to the file's owner or a privileged process and answers EPERM
  // to others. The second try then gives up the access time rather than the directory.
  if (sub < 0 && errno == EPERM) sub = openat(fd, name, flags);
  return sub;
}

// Appends the things in the directory open as fd (at real, NULL for the
// root) to record and list, entering subdirectories.
static int walkdirectory(treerecord *record, int fd, const char *real, packlist *list,
                         unsigned long *failed) {
  char **names = NULL;
  size_t count = 0;
  int rc = readdirectory(fd, &names, &count);
  if (rc == 2) {
    if (real != NULL)
      refuse("Can't list directory %s\n", real);
    else if (reportjson())
      reportitem("failed", 1, ".", "can't list directory", NULL, 0);
    else
      printnames("Can't list the source directory\n");
    (*failed)++;
  }
  // Only a memory shortage ends the walk. After a read error the names already found are still
  // walked, and the failure has been counted.
  int result = rc == 1 ? 1 : 0;
  for (size_t i = 0; i < count && result == 0; i++) {
    const char *name = names[i];
    if (real == NULL) {
      // The names at the top, for a stand-ins' directory of a name of its own.
      if (record->topcount == record->topcapacity) {
        size_t capacity = record->topcapacity != 0 ? record->topcapacity * 2 : 32;
        char **grown = (char **)realloc(record->topnames, capacity * sizeof *grown);
        if (grown == NULL) {
          result = 1;
          break;
        }
        record->topnames = grown;
        record->topcapacity = capacity;
      }
      // The name is noted before anything about the thing is checked, so one that is skipped
      // further down still counts as taken. topcount rises only after the copy succeeded, which
      // keeps a NULL out of the names compared later.
      record->topnames[record->topcount] = strdup(name);
      if (record->topnames[record->topcount] == NULL) {
        result = 1;
        break;
      }
      record->topcount++;
    }
    // At the top the path is the bare name, below it the parent's path, a "/" and the name. No
    // path starts with a slash, which openbeneath depends on.
    char *child = real != NULL ? formattext("%s/%s", real, name) : strdup(name);
    if (child == NULL) {
      result = 1;
      break;
    }
    struct stat st;
    // The status is that of a link itself, not of what it points to. A failure costs only this one
    // thing, and the walk goes on with the next name.
    if (fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      refuse("Skipping %s ... can't read its status\n", child);
      (*failed)++;
      free(child);
      continue;
    }
    const char *kind = S_ISDIR(st.st_mode) ? "directory" : S_ISLNK(st.st_mode) ? "link" : "file";
    // A directory skipped here is never opened, so everything below it is left out too and the
    // whole subtree counts as one failure.
    if (strlen(child) > TREEMAXPATH) {
      // The text is formatted twice. This pass fills in the kind and the limit and turns %%s into
      // %s, which refuse then fills with the path.
      char *format = formattext("Skipping %s %%s ... path longer than %d bytes\n", kind,
                                TREEMAXPATH);
      if (format != NULL) refuse(format, child);
      free(format);
      (*failed)++;
      free(child);
      continue;
    }
    if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) {
      refuse("Skipping %s ... not a regular file or directory\n", child);
      (*failed)++;
      free(child);
      continue;
    }
    char *target = NULL;
    ssize_t targetsize = 0;
    if (S_ISLNK(st.st_mode)) {
      // The target as stored, never followed.
      target = (char *)malloc(TREEMAXTARGET + 2);
      if (target == NULL) {
        free(child);
        result = 1;
        break;
      }
      // One byte more than the limit is asked for, because readlinkat cuts a long target without
      // saying so. A result of TREEMAXTARGET + 1 therefore means too long, and the buffer has one
      // further byte for the terminating zero.
      targetsize = readlinkat(fd, name, target, TREEMAXTARGET + 1);
      if (targetsize <= 0 || targetsize > TREEMAXTARGET) {
        refuse(targetsize > TREEMAXTARGET ? "Skipping link %s ... target longer than 4095 bytes\n"
                                          : "Skipping link %s ... can't read its target\n",
               child);
        (*failed)++;
        free(target);
        free(child);
        continue;
      }
      target[targetsize] = '\0';
    }
    treenode *node = NULL;
    if (addnode(record, &node) != 0) {
      free(target);
      free(child);
      result = 1;
      break;
    }
    node->kind = S_ISDIR(st.st_mode) ? TREE_DIRECTORY : S_ISLNK(st.st_mode) ? TREE_SYMLINK : TREE_FILE;
    // From here the node owns child and target, and freerecord releases them. That is why the
    // failures below stop without freeing either, unlike those above.
    node->real = child;
    node->realsize = strlen(child);
    node->target = target;
    node->targetsize = (size_t)targetsize;
    if (takestatus(record, node, &st) != 0) {
      result = 1;
      break;
    }
    // The index is taken now, since the recursion below adds nodes and can move the array.
    size_t index = record->count - 1;
    char *relative = backslashed(child);
    if (relative == NULL || appenditem(list, relative, S_ISDIR(st.st_mode)) != 0) {
      result = 1;
      break;
    }
    // appenditem puts the new item last, so this ties the item to its node. settlerecord later
    // uses the tie to learn which nodes are still wanted.
    list->items[list->count - 1].node = index;
    if (node->kind == TREE_SYMLINK) list->items[list->count - 1].role = ITEM_RECORDONLY;
    if (S_ISDIR(st.st_mode)) {
      int sub = opendirectory(fd, name);
      if (sub < 0) {
        // The directory itself is already in the record and the list and stays there. Only its
        // contents are missing.
        refuse("Can't list directory %s\n", child);
        (*failed)++;
        continue;
      }
      // child stays where it is while the node array grows.
      result = walkdirectory(record, sub, child, list, failed);
      close(sub);
    }
  }
  freenamelist(names, count);
  return result;
}

int recordtree(const char *sourcedir, uint64_t partsize, treerecord *record, packlist *list,
               unsigned long *failed) {
  memset(record, 0, sizeof *record);
  // 0 is a valid descriptor, so the zeroed fields would make freerecord close one that was never
  // opened here.
  record->rootfd = -1;
  record->indexfd = -1;
  record->partsize = partsize;
  // The root is opened once and must be the directory confined as
  // sourcedir: everything below is reached beneath this handle.
  record->rootfd = open(sourcedir, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOATIME);
  // Same fallback as in opendirectory, for a root owned by someone else.
  if (record->rootfd < 0 && errno == EPERM)
    record->rootfd = open(sourcedir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (record->rootfd < 0) return 2;
  FILEIDENTITY confined;
  struct stat st;
  // The path is looked up a second time and must lead to the same device and inode as the handle.
  // If the directory was exchanged in between, the walk does not start and the result is 2, as for
  // a root that can't be opened.
  if (DosQueryPathInfo(sourcedir, FIL_IDENTITY, &confined, sizeof confined) != NO_ERROR ||
      fstat(record->rootfd, &st) != 0 || confined.idVolume != (uint64_t)st.st_dev ||
      confined.idFile != (uint64_t)st.st_ino)
    return 2;
  // The stand-ins' directory takes the root's mode, times and owner.
  record->standins.linkto = NONODE;
  if (takestatus(record, &record->standins, &st) != 0) return 1;
  record->standins.kind = 0;
  return walkdirectory(record, record->rootfd, NULL, list, failed);
}

// ------------------------------------------------------------ settling

static int topnametaken(const char *name, void *context) {
  const treerecord *record = (const treerecord *)context;
  for (size_t i = 0; i < record->topcount; i++)
    if (strcmp(record->topnames[i], name) == 0) return 1;
  return 0;
}

// A file reached by several paths, for finding its first one.
struct linkkey {
  // Inode numbers are unique only within one device, so both are needed to tell that two paths
  // lead to the same file.
  uint64_t device, inode;
  size_t node;
};

static int comparelinks(const void *a, const void *b) {
  const linkkey *x = (const linkkey *)a, *y = (const linkkey *)b;
  if (x->device != y->device) return x->device < y->device ? -1 : 1;
  if (x->inode != y->inode) return x->inode < y->inode ? -1 : 1;
  // The node index breaks ties, which puts the paths of one file in walk order. qsort promises no
  // order for equal keys, so without it any of them could come first.
  return x->node < y->node ? -1 : x->node > y->node;
}

// Every kept file with other links after the first of its paths becomes a
// hard link to that first path.
static int findhardlinks(treerecord *record) {
  size_t count = 0;
  // This condition must match the one in the filling loop below, as it sets the size of the array.
  for (size_t i = 0; i < record->count; i++)
    if (record->nodes[i].kept && record->nodes[i].kind == TREE_FILE && record->nodes[i].links > 1)
      count++;
  // A link count above 1 may come from paths outside the tree or not kept. With fewer than two
  // such files there is nothing to pair.
  if (count < 2) return 0;
  linkkey *keys = (linkkey *)malloc(count * sizeof *keys);
  if (keys == NULL) return 1;
  size_t k = 0;
  for (size_t i = 0; i < record->count; i++) {
    const treenode *node = &record->nodes[i];
    if (node->kept && node->kind == TREE_FILE && node->links > 1)
      keys[k++] = {node->device, node->inode, i};
  }
  qsort(keys, count, sizeof *keys, comparelinks);
  for (size_t i = 1; i < count; i++) {
    if (keys[i].device != keys[i - 1].device || keys[i].inode != keys[i - 1].inode) continue;
    // The first of the group in walk order sorts first.
    size_t first = i - 1;
    // Going back to the start of the group gives every later path the same target. If nodes 3, 7
    // and 9 are one file, 7 and 9 both link to 3, and 9 never links to 7, which is itself only a
    // link.
    while (first > 0 && keys[first - 1].device == keys[i].device &&
           keys[first - 1].inode == keys[i].inode)
      first--;
    treenode *node = &record->nodes[keys[i].node];
    node->kind = TREE_HARDLINK;
    node->linkto = keys[first].node;
  }
  free(keys);
  return 0;
}

// Appends an item to list: relative is taken over.
static int additem(packlist *list, char *relative, int isdirectory, int role, size_t node,
                   packitem **out) {
  // A NULL relative is accepted as a memory shortage, so callers can pass the result of strdup,
  // formattext or backslashed unchecked.
  if (relative == NULL || appenditem(list, relative, isdirectory) != 0) return 1;
  // The pointer handed out is good only until the next item is appended, which may move the array.
  packitem *item = &list->items[list->count - 1];
  item->role = role;
  item->node = node;
  *out = item;
  return 0;
}

// The stand-in items of a file (one, or one a part) into list, each line
// in the index.
static int addstandins(treerecord *record, size_t index, unsigned long number, packlist *list) {
  treenode *node = &record->nodes[index];
  // 0 tells standinname and the item that the file is packed whole, although its node counts one
  // part. The name is then "000001" without a part suffix.
  const uint32_t parts = node->parts > 1 ? node->parts : 0;
  // The entry format refuses such a path: its line never shows the bytes
  // it refuses, as a refusal's would not.
  char *path = backslashed(node->real);
  char *real = path != NULL ? escapecontrols(path) : NULL;
  free(path);
  if (real == NULL) return 1;
  int result = 0;
  for (uint32_t p = 0; p < node->parts && result == 0; p++) {
    char name[64];
    standinname(name, sizeof name, number, p, parts);
    packitem *item = NULL;
    // Each part has its own line in the index, all with the same real path, and all parts share
    // the file's number.
    if (indexline(&record->index, name, node->real, node->realsize) != 0 ||
        additem(list, formattext("%s\\%s", record->standins.real, name), 0, ITEM_ENTRY, index,
                &item) != 0) {
      result = 1;
      break;
    }
    item->part = p;
    item->parts = parts;
    if (parts != 0) {
      // With a part size of 100, a file of 250 bytes has parts at 0, 100 and 200. The first two
      // hold 100 bytes and the last takes the remaining 50.
      item->offset = (uint64_t)p * record->partsize;
      item->size = p + 1 < node->parts ? record->partsize : node->size - item->offset;
      item->wholesize = node->size;
      item->shown = formattext("%s (part %lu of %lu, as %s)", real, (unsigned long)p + 1,
                               (unsigned long)node->parts, item->relative);
    } else {
      item->shown = formattext("%s (as %s)", real, item->relative);
    }
    if (item->shown == NULL) result = 1;
  }
  free(real);
  return result;
}

int settlerecord(treerecord *record, packlist *list, unsigned long *failed) {
  // Only nodes that an item of the list still points to are kept. Anything taken out of the list
  // since the walk stays at 0 and is passed over below.
  for (size_t i = 0; i < list->count; i++)
    if (list->items[i].node != NONODE) record->nodes[list->items[i].node].kept = 1;
  freelist(list);
  if (findhardlinks(record) != 0) return 1;
  // What needs stand-ins, and how many parts each file has.
  int standins = 0;
  for (size_t i = 0; i < record->count; i++) {
    treenode *node = &record->nodes[i];
    if (!node->kept) continue;
    if (node->kind == TREE_FILE) {
      if (node->size >= record->partsize) {
        uint64_t parts = (node->size + record->partsize - 1) / record->partsize;
        if (parts > TREEMAXPARTS) {
          refuse("Skipping file %s ... more parts than a file may have\n", node->real);
          (*failed)++;
          // Hard links to this file remain in the list. Its done count stays 0 against one part,
          // so recordonly reports each of them as a link whose file was not packed.
          node->kept = 0;
          continue;
        }
        node->parts = (uint32_t)parts;
      }
      node->standin = node->parts > 1 || node->size >= record->partsize ||
                      needsstandin(node->real, node->realsize);
      if (node->standin) standins = 1;
    } else if (node->kind == TREE_DIRECTORY) {
      node->standin = needsstandin(node->real, node->realsize);
    }
  }
  if (standins) {
    record->standins.kind = TREE_STANDINS;
    record->standins.real = standinsdirectory(topnametaken, record);
    if (record->standins.real == NULL) return 1;
    record->standins.realsize = strlen(record->standins.real);
    if (beginindex(&record->index) != 0) return 1;
    packitem *item = NULL;
    if (additem(list, strdup(record->standins.real), 1, ITEM_STANDINS, NONODE, &item) != 0 ||
        additem(list, formattext("%s\\" STANDINSINDEX, record->standins.real), 0, ITEM_INDEX,
                NONODE, &item) != 0)
      return 1;
  }
  unsigned long number = 0;
  for (size_t i = 0; i < record->count; i++) {
    treenode *node = &record->nodes[i];
    if (!node->kept) continue;
    packitem *item = NULL;
    if (node->kind == TREE_FILE && node->standin) {
      if (addstandins(record, i, ++number, list) != 0) return 1;
    } else {
      const int recordonly =
          node->kind == TREE_SYMLINK || node->kind == TREE_HARDLINK || node->standin;
      if (additem(list, backslashed(node->real), node->kind == TREE_DIRECTORY,
                  recordonly ? ITEM_RECORDONLY : ITEM_ENTRY, i, &item) != 0)
        return 1;
    }
    if (node->kind == TREE_FILE) {
      // One slot for each part, filled by recordsettled as the parts are packed. Hard links have
      // another kind by now and get none.
      node->stored = (char (*)[32])calloc(node->parts, sizeof *node->stored);
      node->sizes = (uint64_t *)calloc(node->parts, sizeof *node->sizes);
      if (node->stored == NULL || node->sizes == NULL) return 1;
    }
  }
  // The index is written out only now because the loop above adds its lines.
  if (standins) {
    // The index, as a file of its own to pack: memory, with no name.
    record->indexfd = memfd_create("vault-standins-index", MFD_CLOEXEC);
    if (record->indexfd < 0) return 1;
    size_t written = 0;
    // write may take fewer bytes than offered, so it is repeated until the whole text is in. This
    // leaves the file position at the end, and recordsource goes back to the start before reading.
    while (written < record->index.size) {
      ssize_t n = write(record->indexfd, record->index.text + written, record->index.size - written);
      if (n <= 0) return 1;
      written += (size_t)n;
    }
  }
  return 0;
}

void freerecord(treerecord *record) {
  // Since addnode clears each node, this also works on a record whose walk or settling stopped
  // halfway: what was never set is NULL.
  for (size_t i = 0; i < record->count; i++) {
    free(record->nodes[i].real);
    free(record->nodes[i].target);
    free(record->nodes[i].stored);
    free(record->nodes[i].sizes);
  }
  free(record->nodes);
  for (size_t i = 0; i < record->topcount; i++) free(record->topnames[i]);
  free(record->topnames);
  freenames(&record->owners);
  freenames(&record->groups);
  free(record->standins.real);
  freeindex(&record->index);
  if (record->indexfd >= 0) close(record->indexfd);
  if (record->rootfd >= 0) close(record->rootfd);
  // The record is left empty with both descriptors at -1, so a second call finds nothing to
  // release.
  memset(record, 0, sizeof *record);
  record->rootfd = -1;
  record->indexfd = -1;
}

// ------------------------------------------------------------ packing

// Opens the file at real beneath the root, one name at a time, following
// no link: a descriptor, or -1 (errno set).
static int openbeneath(int rootfd, const char *real) {
  int fd = rootfd;
  const char *p = real;
  for (;;) {
    const char *slash = strchr(p, '/');
    size_t length = slash != NULL ? (size_t)(slash - p) : strlen(p);
    char name[NAME_MAX + 1];
    // An empty name comes from a leading, trailing or doubled slash. It is refused like a name too
    // long for the buffer, both with ENOENT.
    if (length == 0 || length > NAME_MAX) {
      if (fd != rootfd) close(fd);
      errno = ENOENT;
      return -1;
    }
    memcpy(name, p, length);
    name[length] = '\0';
    int next;
    if (slash != NULL) {
      // For "a/b/c", a and b are opened here one after the other and c below. O_NOFOLLOW covers
      // only the last name of a path, so opening the whole path at once would follow a link at a
      // or b.
      next = openat(fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    } else {
      // Reading it leaves its access time as it is where the host allows.
      const int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
      // O_NONBLOCK keeps the open from hanging if a FIFO has taken the file's place, and O_NOCTTY
      // keeps a terminal from becoming the controlling one. recordsource then refuses whatever is
      // not a regular file.
      next = openat(fd, name, flags | O_NOATIME);
      if (next < 0 && errno == EPERM) next = openat(fd, name, flags);
    }
    // close may change errno, which the caller reads to choose its result.
    const int err = errno;
    if (fd != rootfd) close(fd);
    if (next < 0) {
      errno = err;
      return -1;
    }
    if (slash == NULL) return next;
    fd = next;
    p = slash + 1;
  }
}

int recordsource(treerecord *record, const packitem *item, HFILE *source,
                 FILESTATUS3 *status, ULONG *clamped) {
  *source = 0;
  if (item->role == ITEM_STANDINS) {
    // A directory of the pack's own: the root's status.
    if (DosQueryFileInfo((HFILE)record->rootfd, FIL_STANDARD, status, sizeof *status) !=
            NO_ERROR ||
        DosQueryFileClamped((HFILE)record->rootfd, clamped) != NO_ERROR)
      return RECORDSOURCE_NOSTATUS;
    status->attrFile = FILE_DIRECTORY;
    return RECORDSOURCE_DONE;
  }
  int fd = -1;
  if (item->role == ITEM_INDEX) {
    // The duplicate shares its file position with indexfd, so the seek is needed after the writing
    // in settlerecord. Closing the handle given out leaves indexfd open for freerecord.
    fd = dup(record->indexfd);
    if (fd < 0 || lseek(fd, 0, SEEK_SET) != 0) {
      if (fd >= 0) close(fd);
      return RECORDSOURCE_NOSOURCE;
    }
  } else {
    const treenode *node = &record->nodes[item->node];
    fd = openbeneath(record->rootfd, node->real);
    // A link where the file or one of its directories was, or a file where a directory was, shows
    // that the tree is no longer as walked. Other errors, such as a missing file, only mean there
    // is no source.
    if (fd < 0) return errno == ELOOP || errno == ENOTDIR ? RECORDSOURCE_CHANGED
                                                          : RECORDSOURCE_NOSOURCE;
    // What is packed is the very file the walk saw and recorded.
    struct stat st;
    // The same path may lead to another file by now. Each part of a split file is opened anew, so
    // this check also keeps the parts from coming from different files.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (uint64_t)st.st_dev != node->device ||
        (uint64_t)st.st_ino != node->inode) {
      close(fd);
      return RECORDSOURCE_CHANGED;
    }
  }
  // On this host a handle is the descriptor.
  *source = (HFILE)fd;
  if (DosQueryFileInfo(*source, FIL_STANDARD, status, sizeof *status) != NO_ERROR ||
      DosQueryFileClamped(*source, clamped) != NO_ERROR) {
    close(fd);
    *source = 0;
    return RECORDSOURCE_NOSTATUS;
  }
  if (item->role == ITEM_INDEX) status->attrFile &= ~(ULONG)FILE_HIDDEN;
  return RECORDSOURCE_DONE;
}

// The common fields of an item from a node.
static void fillitem(treeitem *item, const treenode *node, int kind) {
  memset(item, 0, sizeof *item);
  item->kind = kind;
  // The item borrows its strings from the node and the name tables, so it must be used while the
  // record is unchanged.
  item->path = (const unsigned char *)node->real;
  item->pathsize = node->realsize;
  item->mode = node->mode;
  item->mtime = node->mtime;
  item->mtimens = node->mtimens;
  item->atime = node->atime;
  item->atimens = node->atimens;
  item->uid = node->uid;
  item->gid = node->gid;
  item->owner = (const unsigned char *)node->owner;
  // owner and group can't be NULL here: takestatus reports that case, and the walk ends with an
  // error.
  item->ownersize = strlen(node->owner);
  item->group = (const unsigned char *)node->group;
  item->groupsize = strlen(node->group);
}

static void writefile(treerecord *record, manifestwriter *manifest, const treenode *node) {
  (void)record;
  treepart *parts = (treepart *)calloc(node->parts, sizeof *parts);
  if (parts == NULL) return;
  uint64_t offset = 0;
  for (uint32_t p = 0; p < node->parts; p++) {
    parts[p].name = (const unsigned char *)node->stored[p];
    parts[p].namesize = strlen(node->stored[p]);
    // Offsets are summed from the sizes reported when the parts were packed, not taken from the
    // plan. Sizes of 100, 100 and 50 give offsets 0, 100 and 200, and a file size of 250.
    parts[p].offset = offset;
    parts[p].size = node->sizes[p];
    offset += node->sizes[p];
  }
  treeitem item;
  fillitem(&item, node, TREE_FILE);
  item.size = offset;
  item.parts = node->parts;
  manifestitem(manifest, &item, parts);
  free(parts);
}

void recordsettled(treerecord *record, manifestwriter *manifest, const packitem *item, int done,
                   const char *stored, uint64_t size) {
  if (manifest == NULL) return;
  if (item->role == ITEM_STANDINS) {
    if (done) snprintf(record->standinsstored, sizeof record->standinsstored, "%s", stored);
    return;
  }
  if (item->role == ITEM_INDEX) {
    // Without its index the stand-ins are restored as their entries say.
    if (!done) return;
    treeitem standins;
    fillitem(&standins, &record->standins, TREE_STANDINS);
    standins.storedname = (const unsigned char *)record->standinsstored;
    standins.storednamesize = strlen(record->standinsstored);
    standins.indexname = (const unsigned char *)stored;
    standins.indexnamesize = strlen(stored);
    manifestitem(manifest, &standins, NULL);
    record->standinswritten = 1;
    return;
  }
  if (item->node == NONODE) return;
  treenode *node = &record->nodes[item->node];
  if (node->kind == TREE_DIRECTORY) {
    if (!done) return;
    treeitem directory;
    fillitem(&directory, node, TREE_DIRECTORY);
    directory.storedname = (const unsigned char *)stored;
    directory.storednamesize = strlen(stored);
    manifestitem(manifest, &directory, NULL);
    return;
  }
  if (node->kind != TREE_FILE || item->part >= node->parts) return;
  // settled counts every part that is over, done only those packed. With three parts and one
  // failure they end at 3 and 2, and no item is written for the file.
  node->settled++;
  if (done) {
    // The slot is chosen by part number, so the parts may be settled in any order.
    snprintf(node->stored[item->part], sizeof node->stored[item->part], "%s", stored);
    node->sizes[item->part] = size;
    node->done++;
  }
  // The last part to be settled writes the file's item, and only if all were packed.
  if (node->settled == node->parts && node->done == node->parts)
    writefile(record, manifest, node);
}

char *recordtext(const treerecord *record, const packitem *item) {
  const treenode *node = &record->nodes[item->node];
  if (node->kind == TREE_SYMLINK) return formattext("link %s -> %s", item->relative, node->target);
  if (node->kind == TREE_HARDLINK) {
    char *to = backslashed(record->nodes[node->linkto].real);
    char *text = to != NULL ? formattext("hard link %s to %s", item->relative, to) : NULL;
    free(to);
    return text;
  }
  // A directory the entry format cannot name: shown as a refusal shows it.
  char *shown = escapecontrols(item->relative);
  char *text = shown != NULL ? formattext("directory %s", shown) : NULL;
  free(shown);
  return text;
}

int recordonly(treerecord *record, manifestwriter *manifest, const packitem *item, int quiet) {
  const treenode *node = &record->nodes[item->node];
  const char *why = NULL;
  treeitem entry;
  if (node->kind == TREE_HARDLINK) {
    const treenode *file = &record->nodes[node->linkto];
    // A link to a file that was not packed would name nothing.
    if (file->done != file->parts) why = "its file was not packed";
    fillitem(&entry, node, TREE_HARDLINK);
    entry.target = (const unsigned char *)file->real;
    entry.targetsize = file->realsize;
  } else if (node->kind == TREE_SYMLINK) {
    fillitem(&entry, node, TREE_SYMLINK);
    entry.target = (const unsigned char *)node->target;
    entry.targetsize = node->targetsize;
  } else {
    // A directory the entry format cannot name: made from its item alone.
    fillitem(&entry, node, TREE_DIRECTORY);
  }
  // With a reason already set, the item is not offered to the manifest at all.
  if (why == NULL && manifestitem(manifest, &entry, NULL) != MANIFESTW_DONE)
    why = "can't be recorded";
  // quiet silences only success. A failure is reported either way.
  if (why == NULL && quiet) return 0;
  if (reportjson()) {
    reportitem(why != NULL ? "failed" : "recorded", node->kind == TREE_DIRECTORY ? 1 : 3,
               item->relative, why, NULL, 0);
    return why != NULL;
  }
  char *text = recordtext(record, item);
  if (text == NULL) {
    printf("Recording ... not enough memory\n");
    return 1;
  }
  printnames("Recording %s ... %s\n", text, why != NULL ? why : "done.");
  free(text);
  return why != NULL;
}
