// Confined trees: DosConfineTree, DosReleaseTree, DosQueryTreeFSInfo, and
// the resolution of a path beneath a confined tree's handle (openat2 with
// RESOLVE_BENEATH and RESOLVE_NO_SYMLINKS where the kernel has it, one
// O_NOFOLLOW component at a time where it has not).
#include "os2/confine.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <linux/magic.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <shared_mutex>

#include "os2/doscalls.h"
#include "os2/hostcalls.h"
#include "os2/hostpath.h"
#include "os2/hostsyscalls.h"
#include "os2/unnamed.h"

namespace os2host {

namespace {

// A program confines its crypted and its decoded tree, or a source and a
// crypted tree: a handful of slots is plenty.
const size_t TREESLOTS = 8;

struct Tree {
  char *path;     // host text of the directory, no trailing '/' (but "/")
  size_t length;  // strlen(path)
  int fd;         // the directory, opened when the tree was confined
};

// Every path call looks the trees up, from any thread: they share the lock,
// and only confining and releasing a tree take it alone.
std::shared_mutex treelock;
Tree trees[TREESLOTS];

// The confined tree a handle names, NULL for none; the caller holds
// treelock.
Tree *treeof(HCONFINE htree) {
  if (htree == 0 || htree > TREESLOTS) return nullptr;
  Tree *tree = &trees[htree - 1];
  return tree->path != nullptr ? tree : nullptr;
}

// 1: use openat2; 0: the kernel lacks it (or a sandbox refuses it); the
// component walk is used. forcewalk overrides for tests.
std::atomic<int> haveopenat2{1};
std::atomic<bool> forcewalk{false};

std::atomic<unsigned long> generation{0};

bool isdotdot(const char *component, size_t length) {
  return length == 2 && component[0] == '.' && component[1] == '.';
}

// True when rest has a ".." component.
bool climbs(const char *rest) {
  const char *p = rest;
  while (*p != '\0') {
    const char *end = p;
    while (*end != '\0' && *end != '/') ++end;
    if (isdotdot(p, static_cast<size_t>(end - p))) return true;
    p = *end != '\0' ? end + 1 : end;
  }
  return false;
}

// openat2 beneath dirfd with no link resolution; -1 with errno ENOSYS when
// the kernel cannot do it (the caller falls back).
int openat2beneath(int dirfd, const char *rest, int flags, mode_t mode) {
  struct open_how how;
  memset(&how, 0, sizeof how);
  how.flags = static_cast<unsigned long long>(flags);
  how.mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
  for (int round = 0; round < 4; ++round) {
    long fd = hostsys().openat2(dirfd, rest, &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    // EAGAIN: a rename elsewhere raced the lookup; it is safe to retry.
    if (errno != EAGAIN && errno != EINTR) break;
  }
  // Without openat2 (an older kernel, or a sandbox that filters it) the
  // caller walks the path itself.
  if (errno == ENOSYS) haveopenat2.store(0);
  return -1;
}

// One component at a time below dirfd: every directory on the way is
// opened with O_PATH | O_NOFOLLOW | O_DIRECTORY, the last component with
// flags | O_NOFOLLOW.
int walkbeneath(int dirfd, const char *rest, int flags, mode_t mode) {
  int current = dirfd;
  const char *p = rest;
  char component[CCHMAXPATHCOMP + 1];
  for (;;) {
    while (*p == '/') ++p;
    const char *end = p;
    while (*end != '\0' && *end != '/') ++end;
    size_t length = static_cast<size_t>(end - p);
    const char *next = end;
    while (*next == '/') ++next;
    const bool last = *next == '\0';
    if (length >= sizeof component) {
      if (current != dirfd) close(current);
      errno = ENAMETOOLONG;
      return -1;
    }
    if (length == 0) {
      // Nothing but separators (or nothing at all): the directory itself.
      memcpy(component, ".", 2);
    } else {
      memcpy(component, p, length);
      component[length] = '\0';
    }
    // A trailing '/' asks for a directory, as it does on a plain open.
    const bool wantsdir = last && *end == '/';
    int fd;
    if (last) {
      fd = hostsys().openat(current, component,
                            flags | O_NOFOLLOW | (wantsdir ? O_DIRECTORY : 0), mode);
    } else {
      fd = hostsys().openat(current, component, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC,
                            0);
    }
    int err = errno;
    if (fd < 0 && err == ENOTDIR) {
      // O_NOFOLLOW with O_DIRECTORY reports a link as "not a directory".
      struct stat st;
      if (fstatat(current, component, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISLNK(st.st_mode)) {
        err = ELOOP;
      }
    }
    if (current != dirfd) close(current);
    if (fd < 0) {
      errno = err;
      return -1;
    }
    if (last) return fd;
    current = fd;
    p = next;
  }
}

}  // namespace

bool confinedpath(const char *hostpath, int *rootfd, const char **rest) {
  std::shared_lock<std::shared_mutex> hold(treelock);
  const Tree *best = nullptr;
  for (const Tree &tree : trees) {
    if (tree.path == nullptr) continue;
    if (strncmp(hostpath, tree.path, tree.length) != 0) continue;
    // "/" holds every absolute path; any other tree only what follows it
    // after a separator.
    const bool root = tree.length == 1 && tree.path[0] == '/';
    if (!root && hostpath[tree.length] != '/' && hostpath[tree.length] != '\0') continue;
    if (best == nullptr || tree.length > best->length) best = &tree;
  }
  if (best == nullptr) return false;
  const char *below = hostpath + best->length;
  while (*below == '/') ++below;
  // The tree's own directory is reached through its handle too, never by
  // its name again: whoever renames it or puts a link in its place
  // meanwhile changes nothing of what the handle names.
  if (*below == '\0') below = ".";
  *rootfd = best->fd;
  *rest = below;
  return true;
}

int openbeneath(int rootfd, const char *rest, int flags, mode_t mode) {
  if (climbs(rest)) {
    errno = EXDEV;
    return -1;
  }
  flags |= O_CLOEXEC;
  if (!forcewalk.load() && haveopenat2.load() != 0) {
    int fd = openat2beneath(rootfd, rest, flags, mode);
    if (fd >= 0 || errno != ENOSYS) return fd;
  }
  return walkbeneath(rootfd, rest, flags, mode);
}

int openparentbeneath(int rootfd, const char *rest, char *name, size_t size) {
  size_t start = 0;
  size_t length = lastcomponent(rest, &start);
  if (length == 0 || length >= size) {
    errno = length == 0 ? EINVAL : ENAMETOOLONG;
    return -1;
  }
  if (isdotdot(rest + start, length)) {
    errno = EXDEV;
    return -1;
  }
  memcpy(name, rest + start, length);
  name[length] = '\0';
  if (start == 0) {
    // The tree's own directory holds it: a fresh handle on it, so that the
    // caller closes what it gets in every case.
    int fd = openat(rootfd, ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    return fd;
  }
  // The directory part, with its trailing separator, names a directory.
  char *parent = strndup(rest, start);
  if (parent == nullptr) {
    errno = ENOMEM;
    return -1;
  }
  int fd = openbeneath(rootfd, parent, O_PATH | O_DIRECTORY, 0);
  int err = errno;
  free(parent);
  errno = err;
  return fd;
}

int openintree(int rootfd, const char *rest, int flags, mode_t mode) {
  // The shared lock keeps the tree's handle from being closed, and its
  // number handed out again, while the path is resolved beneath it.
  std::shared_lock<std::shared_mutex> hold(treelock);
  for (const Tree &tree : trees) {
    if (tree.path != nullptr && tree.fd == rootfd) return openbeneath(rootfd, rest, flags, mode);
  }
  errno = EBADF;
  return -1;
}

// A handle (O_PATH) on what a path names: below a confined tree without
// following any link (a last-component link is opened as the link), else
// as the host resolves it. -1 with *rc set when there is nothing to open.
int openpathhandle(const char *hostpath, APIRET *rc) {
  int rootfd = -1;
  const char *rest = nullptr;
  if (!confinedpath(hostpath, &rootfd, &rest)) {
    int fd = open(hostpath, O_PATH | O_CLOEXEC);
    if (fd < 0) *rc = patherror(errno, hostpath, ERROR_ACCESS_DENIED);
    return fd;
  }
  int fd = openbeneath(rootfd, rest, O_PATH | O_NOFOLLOW, 0);
  if (fd >= 0) return fd;
  int err = errno;
  if (linkerror(err)) {
    *rc = ERROR_CANT_RESOLVE_FILENAME;
  } else if (err == ENOENT) {
    char name[CCHMAXPATHCOMP + 1];
    int parent = openparentbeneath(rootfd, rest, name, sizeof name);
    if (parent >= 0) {
      close(parent);
      *rc = ERROR_FILE_NOT_FOUND;
    } else {
      *rc = linkerror(errno) ? ERROR_CANT_RESOLVE_FILENAME
                                      : ERROR_PATH_NOT_FOUND;
    }
  } else {
    *rc = errnocode(err, ERROR_ACCESS_DENIED);
  }
  return -1;
}

int treerootfd(HCONFINE htree) {
  std::shared_lock<std::shared_mutex> hold(treelock);
  const Tree *tree = treeof(htree);
  return tree != nullptr ? tree->fd : -1;
}

bool namesitself(const char *rest) {
  for (const char *p = rest; *p != '\0'; ++p) {
    if (*p != '/' && *p != '.') return false;
    // ".." climbs; it is no name of the directory itself.
    if (p[0] == '.' && p[1] == '.') return false;
  }
  return true;
}

bool linkerror(int err) { return err == ELOOP || err == EXDEV; }

bool forcecomponentwalk(bool force) { return forcewalk.exchange(force); }

unsigned long treegeneration() { return generation.load(std::memory_order_acquire); }

}  // namespace os2host

extern "C" APIRET DosConfineTree(PCSZ pszDirName, PHCONFINE phtree) {
  if (pszDirName == nullptr || phtree == nullptr) return ERROR_INVALID_PARAMETER;
  if (pszDirName[0] == '\0') return ERROR_PATH_NOT_FOUND;
  os2host::HostPath path(pszDirName);
  if (!path.ok()) return ERROR_NOT_ENOUGH_MEMORY;
  // The directory itself is the user's to name: it resolves as the host
  // resolves it, links included. Below it nothing will.
  // A path handle serves every lookup beneath it, also in a directory the
  // caller may write to but not list.
  int fd = open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    if (err == ENOENT || err == ENOTDIR) return ERROR_PATH_NOT_FOUND;
    return os2host::errnocode(err, ERROR_ACCESS_DENIED);
  }
  char *text = strdup(path.c_str());
  if (text == nullptr) {
    close(fd);
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  size_t length = strlen(text);
  while (length > 1 && text[length - 1] == '/') text[--length] = '\0';

  std::lock_guard<std::shared_mutex> hold(os2host::treelock);
  for (size_t i = 0; i < os2host::TREESLOTS; ++i) {
    os2host::Tree &tree = os2host::trees[i];
    if (tree.path != nullptr) continue;
    tree.path = text;
    tree.length = length;
    tree.fd = fd;
    *phtree = static_cast<HCONFINE>(i + 1);
    return NO_ERROR;
  }
  free(text);
  close(fd);
  return ERROR_TOO_MANY_OPEN_FILES;
}

extern "C" APIRET DosReleaseTree(HCONFINE htree) {
  // The handles the calling thread keeps on the directories of its recent
  // files go now; other threads' go at their next file, by the count below.
  os2host::forgetkeptdirectories();
  std::lock_guard<std::shared_mutex> hold(os2host::treelock);
  os2host::Tree *tree = os2host::treeof(htree);
  if (tree == nullptr) return ERROR_INVALID_HANDLE;
  os2host::generation.fetch_add(1, std::memory_order_acq_rel);
  close(tree->fd);
  free(tree->path);
  tree->path = nullptr;
  tree->length = 0;
  tree->fd = -1;
  return NO_ERROR;
}

// Runs query(fd) on a confined tree's directory handle, under the lock
// that keeps the handle open meanwhile: NO_ERROR, or the code of the
// errno a failed query left.
template <class Query>
static APIRET querytree(HCONFINE htree, Query query) {
  std::shared_lock<std::shared_mutex> hold(os2host::treelock);
  const os2host::Tree *tree = os2host::treeof(htree);
  if (tree == nullptr) return ERROR_INVALID_HANDLE;
  if (query(tree->fd) != 0) return os2host::errnocode(errno, ERROR_INVALID_HANDLE);
  return NO_ERROR;
}

extern "C" APIRET DosQueryTreeFSInfo(HCONFINE htree, ULONG ulInfoLevel, PVOID pBuf,
                                     ULONG cbBuf) {
  if (pBuf == nullptr) return ERROR_INVALID_PARAMETER;
  if (ulInfoLevel == FSIL_STORAGE) {
    if (cbBuf < sizeof(FSSTORAGE)) return ERROR_BUFFER_OVERFLOW;
    struct statfs fs;
    const APIRET rc = querytree(htree, [&](int fd) { return fstatfs(fd, &fs); });
    if (rc != NO_ERROR) return rc;
    FSSTORAGE storage;
    storage.fsStorage = fs.f_type == TMPFS_MAGIC || fs.f_type == RAMFS_MAGIC ? FSSTORAGE_MEMORY
                                                                            : FSSTORAGE_DEVICE;
    memcpy(pBuf, &storage, sizeof storage);
    return NO_ERROR;
  }
  if (ulInfoLevel != FSIL_ALLOC && ulInfoLevel != FSIL_FILES) return ERROR_INVALID_LEVEL;
  if (cbBuf < (ulInfoLevel == FSIL_ALLOC ? sizeof(FSALLOCATE) : sizeof(FSFILES))) {
    return ERROR_BUFFER_OVERFLOW;
  }
  struct statvfs vfs;
  const APIRET rc = querytree(htree, [&](int fd) { return fstatvfs(fd, &vfs); });
  if (rc != NO_ERROR) return rc;
  if (ulInfoLevel == FSIL_FILES) {
    FSFILES files;
    files.cFile = vfs.f_files > 0xFFFFFFFFul ? 0xFFFFFFFFu : static_cast<ULONG>(vfs.f_files);
    files.cFileAvail =
        vfs.f_favail > 0xFFFFFFFFul ? 0xFFFFFFFFu : static_cast<ULONG>(vfs.f_favail);
    memcpy(pBuf, &files, sizeof files);
    return NO_ERROR;
  }
  // Units of one fragment, told in sectors of at most 32 KiB.
  unsigned long unit = vfs.f_frsize != 0 ? vfs.f_frsize : vfs.f_bsize;
  unsigned long sector = unit;
  unsigned long sectors = 1;
  while (sector > 32768 && sector % 2 == 0) {
    sector /= 2;
    sectors *= 2;
  }
  FSALLOCATE info;
  memset(&info, 0, sizeof info);
  info.idFileSystem = static_cast<ULONG>(vfs.f_fsid);
  info.cSectorUnit = static_cast<ULONG>(sectors);
  info.cbSector = static_cast<USHORT>(sector);
  info.cUnit = vfs.f_blocks > 0xFFFFFFFFul ? 0xFFFFFFFFu : static_cast<ULONG>(vfs.f_blocks);
  info.cUnitAvail =
      vfs.f_bavail > 0xFFFFFFFFul ? 0xFFFFFFFFu : static_cast<ULONG>(vfs.f_bavail);
  memcpy(pBuf, &info, sizeof info);
  return NO_ERROR;
}
