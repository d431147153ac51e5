// New files that appear under their name only when they are whole: made
// without a name (O_TMPFILE) and linked to it by DosCommitFile, or, on a
// file system that cannot do that, made under a temporary name and renamed
// without replacing anything. A file that is closed before it was committed
// leaves nothing behind.
#include "os2/unnamed.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "os2/confine.h"
#include "os2/hostpath.h"
#include "os2/hostsyscalls.h"
#include "os2/quietlisting.h"

namespace os2host {

namespace {

// A temporary name begins with one of these. Both hold a control
// character (a C0 one, and for file systems that refuse those, a C1 one as
// UTF-8), which makes any header holding it implausible: no entry of a
// vault can ever be restored under such a name.
const char TEMPPREFIX[] = ".\x01vault.";
const char TEMPPREFIXC1[] = ".\xc2\x9fvault.";

// A temporary's name is TEMPPREFIX (or TEMPPREFIXC1), the writer's process
// id, a random token drawn once a process, and a count, with '.' between.
// Before a process makes its first temporary in a directory it records its
// token there: an extended attribute of the directory, RECORDPREFIX and
// its process id, whose value is the token. A leftover is provably a
// killed run's when its directory holds that record for its writer with
// its token: no file a user made can name a token nobody knew, and the
// record exists before the file does (a file that carried a mark of its
// own could be left by a kill between its making and its marking: a
// process is killed only as its system calls end, and threads queued on
// the directory still make their files first). Where no record can be set
// (no user extended attributes) the temporaries are made all the same, and
// a leftover of them is never removed, only told.
const char RECORDPREFIX[] = "user.vault.run.";

// A file that is to be named below a confined tree is linked through its
// directory resolved again beneath the tree's handle when it is committed,
// and only if that is still the directory it was begun in: a directory
// moved out of the tree meanwhile gets nothing. Outside a confined tree the
// directory's handle from the open serves.
struct Unnamed {
  int parentfd;            // the directory's handle: -1 for a confined
                           // O_TMPFILE file (nothing needs it until the
                           // commit resolves the directory again)
  int rootfd;              // the confined tree's handle, -1 for none
  std::string parentrest;  // the directory below rootfd
  dev_t parentdev;         // the directory the file was begun in
  ino_t parentino;
  std::string name;        // the name it is to get
  std::string temp;        // the temporary name, empty for an O_TMPFILE file
};

// Every open unnamed file, by descriptor, in the records of the handle
// table the descriptor belongs to: the process's, or a thread's own (see
// DosOwnHandles), where the same numbers mean other files. A descriptor is
// one thread's from its open to its close (the host hands its number out
// again only after the close, and the record goes before it), so each slot
// is only ever exchanged, never contended: the writers of a parallel
// restore do not queue on one lock for every file. Descriptors beyond the
// slots (a process with a raised limit) go into a map under a lock.
struct Records {
  Records(std::atomic<Unnamed *> *s, int n) : slots(s), slotcount(n) {}
  std::atomic<Unnamed *> *slots;
  int slotcount;
  std::mutex lock;  // beyond
  std::unordered_map<int, Unnamed *> beyond;
  // Files the slots or the map hold: closes of other descriptors look no
  // further while there are none.
  std::atomic<long> count{0};
};

const int UNNAMEDSLOTS = 1 << 16;
std::atomic<Unnamed *> processslots[UNNAMEDSLOTS];
Records processrecords{processslots, UNNAMEDSLOTS};

// A thread's own table starts from the numbers open at the call: a few
// thousand slots cover what one thread holds open at once.
const int OWNSLOTS = 4096;

// Lets go of a file that was never committed: its temporary name, if it
// has one, goes, and so does the handle of its directory.
void discard(Unnamed *file) {
  if (!file->temp.empty()) unlinkat(file->parentfd, file->temp.c_str(), 0);
  if (file->parentfd >= 0) close(file->parentfd);
  delete file;
}

struct OwnRecords;
thread_local OwnRecords *ownrecords = nullptr;

// The records of a thread's own table, released when the thread ends. A
// file still unnamed then is never committed: its temporary name goes.
struct OwnRecords {
  Records records{nullptr, 0};
  ~OwnRecords() {
    ownrecords = nullptr;
    for (int fd = 0; fd < records.slotcount; fd++) {
      if (Unnamed *file = records.slots[fd].load()) discard(file);
    }
    for (auto &kept : records.beyond) discard(kept.second);
    delete[] records.slots;
  }
};
thread_local std::unique_ptr<OwnRecords> ownrecordsheld;

Records &records() { return ownrecords != nullptr ? ownrecords->records : processrecords; }

// Keeps file as fd's record. false when memory for it ran short.
bool keep(int fd, Unnamed *file) {
  Records &r = records();
  if (fd < r.slotcount) {
    r.slots[fd].store(file);
  } else {
    try {
      std::lock_guard<std::mutex> hold(r.lock);
      r.beyond[fd] = file;
    } catch (...) {
      return false;
    }
  }
  r.count.fetch_add(1);
  return true;
}

// fd's record, left in place; NULL for none.
Unnamed *find(int fd) {
  Records &r = records();
  if (fd < r.slotcount) return r.slots[fd].load();
  std::lock_guard<std::mutex> hold(r.lock);
  auto it = r.beyond.find(fd);
  return it == r.beyond.end() ? nullptr : it->second;
}

// Takes fd's record out; NULL for none.
Unnamed *take(int fd) {
  Records &r = records();
  if (r.count.load() == 0) return nullptr;
  Unnamed *file = nullptr;
  if (fd < r.slotcount) {
    file = r.slots[fd].exchange(nullptr);
  } else {
    std::lock_guard<std::mutex> hold(r.lock);
    auto it = r.beyond.find(fd);
    if (it != r.beyond.end()) {
      file = it->second;
      r.beyond.erase(it);
    }
  }
  if (file != nullptr) r.count.fetch_sub(1);
  return file;
}

// The directories (device, inode) whose leftover temporaries this process
// has already removed, and those in which it recorded its token: both once
// a directory, under the lock, so that no thread makes a temporary in a
// directory before its record is there.
std::mutex sweptlock;
std::set<std::pair<dev_t, ino_t>> swept;
std::set<std::pair<dev_t, ino_t>> recorded;
pid_t sweptpid = 0;  // whose sets they are: a forked child starts afresh

// Empties the sets in a child that forked. The caller holds sweptlock.
void ownsets() {
  if (sweptpid == getpid()) return;
  swept.clear();
  recorded.clear();
  sweptpid = getpid();
}

// This process's token, 16 hex digits, drawn at its first temporary (and
// again in a child that forked: the parent's would not be its own).
std::mutex tokenlock;
std::atomic<pid_t> tokenpid{0};
char token[17];

std::atomic<bool> forcetemp{false};

// 1: linkat with AT_EMPTY_PATH works here; 0: it does not (it needs a
// capability) and the file is linked through its /proc name.
std::atomic<int> emptypathlink{1};

std::atomic<unsigned long> tempcounter{0};

// The directories a thread begins and names its confined O_TMPFILE files
// in: for each, a handle resolved beneath the tree (when a file was begun
// there the usual way, or by the check after a commit) and the
// directory's identity then. The thread's next file in one of them is
// begun and named through that handle, which saves looking the directory
// up for every file; right after the naming the directory is resolved
// afresh beneath the tree, and the name stays only where that is still
// this directory, so a handle gone stale (its directory moved out, or
// another put in its place) is left with nothing. They are kept for the
// tree they were resolved beneath (its handle and the count of released
// trees) and in the handle table they are open in, found by their place
// below the tree; the one used longest ago makes room for another. A
// restore lists its entries in no order of their directories, so a thread
// keeps enough of them for every directory of a large tree. They take
// handles the program does not see: a thread with a table of its own keeps
// up to a quarter of what a table may hold, and one that shares the
// process's table, which the program shares out among its entries, keeps
// one, and none where the process may hold fewer than SHAREDKEEPING
// handles.
const int KEPTDIRS = 4096;
const rlim_t SHAREDKEEPING = 1024;

struct KeptDir {
  int fd = -1;
  unsigned long used = 0;  // when it last served or was kept
  std::string rest;        // as Unnamed's parentrest
  dev_t dev = 0;
  ino_t ino = 0;
};

// Looks a kept directory up by its place without making a string of it.
struct RestHash {
  using is_transparent = void;
  size_t operator()(std::string_view rest) const noexcept {
    return std::hash<std::string_view>{}(rest);
  }
};

struct KeptDirs {
  std::vector<KeptDir> dirs;  // capacity slots, made at the first keep
  std::unordered_map<std::string, int, RestHash, std::equal_to<>> index;  // rest: slot
  std::vector<int> unused;    // slots without a handle
  int rootfd = -1;
  unsigned long generation = 0;
  const void *table = nullptr;
  int capacity = 0;  // of dirs, for this table
  unsigned long clock = 0;
  ~KeptDirs() {
    for (KeptDir &d : dirs) {
      if (d.fd >= 0) close(d.fd);
    }
  }
};
thread_local KeptDirs kept;

// Closes the kept handles but spare's (when not NULL): true when there
// were any.
bool forgetkept(const KeptDir *spare = nullptr) {
  bool any = false;
  kept.unused.clear();
  for (int i = static_cast<int>(kept.dirs.size()) - 1; i >= 0; i--) {
    KeptDir &d = kept.dirs[i];
    if (&d == spare) continue;
    if (d.fd >= 0) {
      kept.index.erase(d.rest);
      close(d.fd);
      any = true;
    }
    d.fd = -1;
    kept.unused.push_back(i);  // within the capacity reserved at the first keep
  }
  return any;
}

// The kept directory for rootfd and rest (a directory part, as parentrest),
// NULL for none. Those of another tree or table go.
KeptDir *keptfor(int rootfd, const char *rest, size_t length) {
  if (kept.rootfd != rootfd || kept.generation != treegeneration() ||
      kept.table != ownrecords) {
    forgetkept();
    // Made again at the next keep, to this table's capacity.
    kept.dirs.clear();
    kept.unused.clear();
    kept.rootfd = rootfd;
    kept.generation = treegeneration();
    kept.table = ownrecords;
    struct rlimit limit;
    rlim_t most = getrlimit(RLIMIT_NOFILE, &limit) == 0 ? limit.rlim_cur : 0;
    if (ownrecords != nullptr) {
      kept.capacity = most == RLIM_INFINITY || most / 4 >= KEPTDIRS ? KEPTDIRS
                                                                     : static_cast<int>(most / 4);
    } else {
      kept.capacity = most != 0 && most >= SHAREDKEEPING ? 1 : 0;
    }
    return nullptr;
  }
  auto it = kept.index.find(std::string_view(rest, length));
  return it == kept.index.end() ? nullptr : &kept.dirs[it->second];
}

// Closes a kept directory's handle and forgets it.
void forgetdir(KeptDir *d) {
  kept.index.erase(d->rest);
  close(d->fd);
  d->fd = -1;
  try {
    kept.unused.push_back(static_cast<int>(d - kept.dirs.data()));
  } catch (...) {
    // Without memory the slot stays out of use: one fewer kept.
  }
}

// Forgets the kept directory of file's, if any: it may be what is gone.
void forgetkeptfor(const Unnamed *file) {
  if (file->rootfd < 0) return;
  KeptDir *d = keptfor(file->rootfd, file->parentrest.data(), file->parentrest.size());
  if (d != nullptr) forgetdir(d);
}

// Keeps parent (a fresh handle on file's directory, just found beneath the
// tree to be the directory of file's identity) for the thread's next files
// there, in place of the handle kept for it or of the one used longest ago.
// Takes parent over.
void keepdir(const Unnamed *file, int parent) {
  KeptDir *d = keptfor(file->rootfd, file->parentrest.data(), file->parentrest.size());
  if (d != nullptr) {
    close(d->fd);
    d->fd = parent;
  } else {
    try {
      if (kept.capacity > 0 && kept.dirs.empty()) {
        kept.dirs.resize(static_cast<size_t>(kept.capacity));
        kept.unused.reserve(kept.dirs.size());
        for (int i = kept.capacity - 1; i >= 0; i--) kept.unused.push_back(i);
      }
    } catch (...) {
      kept.dirs.clear();
      kept.unused.clear();
    }
    if (kept.dirs.empty()) {
      close(parent);
      return;
    }
    if (kept.unused.empty()) {
      // All in use: the one used longest ago goes.
      KeptDir *oldest = nullptr;
      for (KeptDir &other : kept.dirs) {
        if (other.fd >= 0 && (oldest == nullptr || other.used < oldest->used)) oldest = &other;
      }
      if (oldest == nullptr) {
        close(parent);
        return;
      }
      forgetdir(oldest);
      if (kept.unused.empty()) {
        close(parent);
        return;
      }
    }
    d = &kept.dirs[kept.unused.back()];
    try {
      d->rest = file->parentrest;
      kept.index.emplace(d->rest, kept.unused.back());
    } catch (...) {
      close(parent);
      return;
    }
    kept.unused.pop_back();
    d->fd = parent;
  }
  d->used = ++kept.clock;
  d->dev = file->parentdev;
  d->ino = file->parentino;
}

// The kept handle through which file (a confined O_TMPFILE one) is named:
// that of the directory it was begun in, if the thread still keeps it;
// NULL for none.
KeptDir *keptforfile(const Unnamed *file) {
  if (file->rootfd < 0 || !file->temp.empty()) return nullptr;
  KeptDir *d = keptfor(file->rootfd, file->parentrest.data(), file->parentrest.size());
  if (d == nullptr || d->dev != file->parentdev || d->ino != file->parentino) return nullptr;
  return d;
}

bool hasprefix(const char *name, const char *prefix) {
  return strncmp(name, prefix, strlen(prefix)) == 0;
}

// The code for a name that is taken, by what holds it.
APIRET takenby(const struct stat &st) {
  if (S_ISLNK(st.st_mode)) return ERROR_CANT_RESOLVE_FILENAME;
  if (S_ISDIR(st.st_mode)) return ERROR_ACCESS_DENIED;
  return ERROR_OPEN_FAILED;
}

// The writer's process id and token in a temporary's name: false when the
// name does not hold them.
bool parsename(const char *name, pid_t *writer, std::string *tokenout) {
  const char *at = name + (hasprefix(name, TEMPPREFIX) ? strlen(TEMPPREFIX)
                                                       : strlen(TEMPPREFIXC1));
  char *end = nullptr;
  long pid = strtol(at, &end, 10);
  if (end == at || *end != '.' || pid <= 0) return false;
  const char *tokenat = end + 1;
  const char *tokenend = strchr(tokenat, '.');
  if (tokenend == nullptr || tokenend - tokenat != 16) return false;
  *writer = static_cast<pid_t>(pid);
  tokenout->assign(tokenat, 16);
  return true;
}

// This process's token (see above).
const char *owntoken() {
  const pid_t self = getpid();
  // Drawn once: every later temporary reads it without the lock.
  if (tokenpid.load(std::memory_order_acquire) == self) return token;
  std::lock_guard<std::mutex> hold(tokenlock);
  if (tokenpid.load(std::memory_order_relaxed) != self) {
    unsigned char bytes[8];
    if (getrandom(bytes, sizeof bytes, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bytes)) {
      // No entropy yet: the clock and the process id, which still no user
      // file names by accident.
      struct timespec now;
      clock_gettime(CLOCK_REALTIME, &now);
      unsigned long long mix = static_cast<unsigned long long>(now.tv_nsec) ^
                               (static_cast<unsigned long long>(now.tv_sec) << 20) ^
                               (static_cast<unsigned long long>(getpid()) << 44);
      memcpy(bytes, &mix, sizeof bytes);
    }
    for (size_t i = 0; i < sizeof bytes; i++) snprintf(token + 2 * i, 3, "%02x", bytes[i]);
    tokenpid.store(self, std::memory_order_release);
  }
  return token;
}

std::string recordname(pid_t writer) { return RECORDPREFIX + std::to_string(writer); }

// The token recorded in the directory dirfd (a plain handle) for writer;
// empty for none.
std::string recordof(int dirfd, pid_t writer) {
  char value[32];
  ssize_t length = fgetxattr(dirfd, recordname(writer).c_str(), value, sizeof value);
  return length == 16 ? std::string(value, 16) : std::string();
}

// The names a sweep found with a temporary's form but could not prove a
// leftover of ours, for the program to tell (DosQueryStrayTemporary).
std::mutex straylock;
std::vector<std::string> strays;

void noteastray(const std::string &directory, const char *name) {
  try {
    std::string path = directory.empty() ? std::string(name) : directory + "/" + name;
    std::lock_guard<std::mutex> hold(straylock);
    strays.push_back(std::move(path));
  } catch (...) {
    // Without memory the name goes untold; the file stays all the same.
  }
}

// True when no process runs as writer any more, as far as this process can
// tell; this process's own id counts as gone for a token not its own (an
// earlier process that had the same id).
bool writergone(pid_t writer, const std::string &writertoken) {
  if (writer == getpid()) return writertoken != owntoken();
  return kill(writer, 0) != 0 && errno == ESRCH;
}

// What a sweep found of one name: removed, left to a writer that may still
// be at work, or left as a stray.
enum { SWEPT_REMOVED, SWEPT_BUSY, SWEPT_STRAY };

// Looks at a name of the temporaries' form in the directory (parentfd, and
// dirfd a plain handle on it for its records) and removes the file only
// when it is provably the leftover of a killed run of ours: its writer is
// gone, the directory holds that writer's record with the name's token, it
// is a regular file and nobody holds its lock (a writer holds it until it
// commits or closes). One that may still be written is left alone; any
// other is left alone and noted as a stray.
int sweepone(int parentfd, int dirfd, const std::string &directory, const char *name) {
  pid_t writer = 0;
  std::string writertoken;
  const bool parsed = parsename(name, &writer, &writertoken);
  if (parsed && !writergone(writer, writertoken)) return SWEPT_BUSY;
  // Only a regular file is ever opened: a device of that name is never
  // touched, not even by an open.
  struct stat seen;
  if (fstatat(parentfd, name, &seen, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return SWEPT_REMOVED;  // gone meanwhile
    noteastray(directory, name);
    return SWEPT_STRAY;
  }
  if (!S_ISREG(seen.st_mode)) {
    noteastray(directory, name);
    return SWEPT_STRAY;
  }
  int fd = openat(parentfd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return SWEPT_REMOVED;  // gone meanwhile
    noteastray(directory, name);
    return SWEPT_STRAY;
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_ino != seen.st_ino ||
      st.st_dev != seen.st_dev) {
    close(fd);
    noteastray(directory, name);
    return SWEPT_STRAY;
  }
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    close(fd);
    return SWEPT_BUSY;
  }
  if (!parsed || recordof(dirfd, writer) != writertoken) {
    close(fd);
    noteastray(directory, name);
    return SWEPT_STRAY;
  }
  // Still the very file looked at (the lock held meanwhile): removed.
  struct stat now;
  if (fstatat(parentfd, name, &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_dev == st.st_dev &&
      now.st_ino == st.st_ino) {
    unlinkat(parentfd, name, 0);
  }
  close(fd);
  return SWEPT_REMOVED;
}

// Removes the records of writers that are gone and left nothing behind
// (those in busy may still be at work; those in kept left strays, whose
// proof the record is).
void droprecords(int dirfd, const std::set<pid_t> &kept) {
  char names[4096];
  ssize_t length = flistxattr(dirfd, names, sizeof names);
  if (length <= 0) return;
  const size_t prefix = strlen(RECORDPREFIX);
  for (const char *n = names; n < names + length; n += strlen(n) + 1) {
    if (strncmp(n, RECORDPREFIX, prefix) != 0) continue;
    char *end = nullptr;
    long pid = strtol(n + prefix, &end, 10);
    if (end == n + prefix || *end != '\0' || pid <= 0) continue;
    const pid_t writer = static_cast<pid_t>(pid);
    if (kept.count(writer) != 0 || !writergone(writer, recordof(dirfd, writer))) continue;
    fremovexattr(dirfd, n);
  }
}

// Removes the leftover temporaries of our killed runs in parentfd (its
// text, for the strays, is directory): once a process for each directory
// unless always. The caller holds sweptlock.
void sweeplocked(int parentfd, const struct stat &dirst, const std::string &directory,
                 bool always) {
  if (!swept.insert({dirst.st_dev, dirst.st_ino}).second && !always) return;
  // The sweep is a listing like any other: the directory's access time
  // stays as it was.
  struct timespec before;
  int listfd = openquietlisting(parentfd, &before);
  if (listfd < 0) return;
  int dirfd = dup(listfd);
  DIR *dir = dirfd >= 0 ? fdopendir(listfd) : nullptr;
  if (dir == nullptr) {
    close(listfd);
    if (dirfd >= 0) close(dirfd);
    return;
  }
  std::set<pid_t> kept;
  while (struct dirent *d = readdir(dir)) {
    if (!istemporaryname(d->d_name)) continue;
    if (sweepone(parentfd, dirfd, directory, d->d_name) != SWEPT_REMOVED) {
      pid_t writer = 0;
      std::string writertoken;
      if (parsename(d->d_name, &writer, &writertoken)) kept.insert(writer);
    }
  }
  closedir(dir);
  droprecords(dirfd, kept);
  putbackaccesstime(dirfd, before);
  close(dirfd);
}

// Sweeps the directory parentfd now, swept before or not.
void sweep(int parentfd, const std::string &directory) {
  struct stat dirst;
  if (fstat(parentfd, &dirst) != 0) return;
  std::lock_guard<std::mutex> hold(sweptlock);
  ownsets();
  sweeplocked(parentfd, dirst, directory, true);
}

// Before this process's first temporary in parentfd: the directory is
// swept, then this process's record goes into it (where it cannot, the
// temporaries are made without one). Once a directory.
void preparedirectory(int parentfd, const std::string &directory) {
  struct stat dirst;
  if (fstat(parentfd, &dirst) != 0) return;
  std::lock_guard<std::mutex> hold(sweptlock);
  ownsets();
  if (recorded.count({dirst.st_dev, dirst.st_ino}) != 0) return;
  sweeplocked(parentfd, dirst, directory, false);
  int dirfd = openat(parentfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirfd >= 0) {
    (void)fsetxattr(dirfd, recordname(getpid()).c_str(), owntoken(), 16, 0);
    close(dirfd);
  }
  recorded.insert({dirst.st_dev, dirst.st_ino});
}

// The text of the directory that holds hostpath's last component ("" for
// the working directory), for the strays a sweep tells.
std::string directoryof(const char *hostpath) {
  size_t start = 0;
  lastcomponent(hostpath, &start);
  while (start > 1 && hostpath[start - 1] == '/') --start;
  return std::string(hostpath, start);
}

// Makes the file under a fresh temporary name, locked. -1 with errno set.
int opentemporary(int parentfd, const char *hostpath, int access, mode_t mode,
                  std::string *temp) {
  try {
    preparedirectory(parentfd, directoryof(hostpath));
  } catch (...) {
    // Without memory nothing is swept this time, and the directory may
    // lack this process's record: its temporaries are then only told.
  }
  const char *prefixes[] = {TEMPPREFIX, TEMPPREFIXC1};
  int err = EEXIST;
  for (const char *prefix : prefixes) {
    for (int round = 0; round < 16; ++round) {
      char name[64];
      snprintf(name, sizeof name, "%s%ld.%s.%lu", prefix, (long)getpid(), owntoken(),
               tempcounter.fetch_add(1) + 1);
      int fd = openat(parentfd, name, access | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                      mode);
      if (fd < 0) {
        err = errno;
        if (err == EEXIST) continue;
        break;  // a name this file system refuses: try the other form
      }
      // Nobody else can hold a lock on a file just made exclusively; on a
      // file system without locks the file is made all the same.
      (void)flock(fd, LOCK_EX | LOCK_NB);
      *temp = name;
      return fd;
    }
    if (err != EINVAL && err != EILSEQ && err != EEXIST) break;
  }
  errno = err;
  return -1;
}

// Links the O_TMPFILE file fd to name in parentfd. 0, or -1 with errno.
int linkunnamed(int fd, int parentfd, const char *name) {
  if (emptypathlink.load() != 0) {
    if (linkat(fd, "", parentfd, name, AT_EMPTY_PATH) == 0) return 0;
    if (errno != ENOENT && errno != EPERM) return -1;
    // ENOENT is also what a directory that vanished says: the /proc name
    // below answers the same then, and only a refusal of the flag itself
    // is remembered.
    if (errno == EPERM) emptypathlink.store(0);
  }
  char procname[64];
  snprintf(procname, sizeof procname, "/proc/self/fd/%d", fd);
  if (linkat(AT_FDCWD, procname, parentfd, name, AT_SYMLINK_FOLLOW) == 0) {
    emptypathlink.store(0);
    return 0;
  }
  return -1;
}

}  // namespace

bool hasownrecords() { return ownrecords != nullptr; }

bool ownrecordsforthread() {
  if (ownrecords != nullptr) return true;
  // The kept directory handles are the process table's: they go before
  // the thread's table is its own.
  forgetkept();
  OwnRecords *own = new (std::nothrow) OwnRecords;
  if (own == nullptr) return false;
  own->records.slots = new (std::nothrow) std::atomic<Unnamed *>[OWNSLOTS]();
  if (own->records.slots == nullptr) {
    delete own;
    return false;
  }
  own->records.slotcount = OWNSLOTS;
  ownrecordsheld.reset(own);
  ownrecords = own;
  return true;
}

void dropownrecords() {
  ownrecords = nullptr;
  ownrecordsheld.reset();
}

bool istemporaryname(const char *name) {
  return hasprefix(name, TEMPPREFIX) || hasprefix(name, TEMPPREFIXC1);
}

bool forcetemporarynames(bool force) { return forcetemp.exchange(force); }

APIRET openunnamed(int parentfd, const char *name, int rootfd, const char *rest,
                   const char *hostpath, int access, mode_t mode, bool checknow,
                   int *fdout) {
  struct stat st;
  if (checknow && fstatat(parentfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
    close(parentfd);
    return takenby(st);
  }
  if (checknow && errno != ENOENT) {
    int err = errno;
    close(parentfd);
    return errnocode(err, ERROR_ACCESS_DENIED);
  }
  std::string temp;
  int fd = -1;
  if (!forcetemp.load()) {
    fd = hostsys().openat(parentfd, ".", O_TMPFILE | access | O_CLOEXEC, mode);
  }
  if (fd < 0) {
    // EOPNOTSUPP: the file system has no O_TMPFILE (older kernels said
    // EISDIR or EINVAL); anything else fails the open.
    int err = errno;
    if (forcetemp.load() || err == EOPNOTSUPP || err == EISDIR || err == EINVAL) {
      fd = opentemporary(parentfd, hostpath, access, mode, &temp);
    }
    if (fd < 0) {
      err = errno;
      close(parentfd);
      if (err == ENOENT) return ERROR_PATH_NOT_FOUND;  // removed meanwhile
      return errnocode(err, ERROR_ACCESS_DENIED);
    }
  }
  // Below a confined tree the directory is known by its place and its
  // identity; its handle is kept only where a temporary name lives in it.
  struct stat parentst;
  if (rootfd >= 0 && fstat(parentfd, &parentst) != 0) {
    int err = errno;
    if (!temp.empty()) unlinkat(parentfd, temp.c_str(), 0);
    close(fd);
    close(parentfd);
    return errnocode(err, ERROR_ACCESS_DENIED);
  }
  Unnamed *file = new (std::nothrow) Unnamed;
  bool kept = false;
  if (file != nullptr) {
    try {
      file->parentfd = parentfd;
      file->rootfd = rootfd;
      file->parentdev = 0;
      file->parentino = 0;
      if (rootfd >= 0) {
        size_t start = 0;
        lastcomponent(rest, &start);
        file->parentrest.assign(start == 0 ? "." : rest, start == 0 ? 1 : start);
        file->parentdev = parentst.st_dev;
        file->parentino = parentst.st_ino;
      }
      file->name = name;
      file->temp = temp;
      kept = keep(fd, file);
    } catch (...) {
      kept = false;
    }
  }
  if (!kept) {
    delete file;
    if (!temp.empty()) unlinkat(parentfd, temp.c_str(), 0);
    close(fd);
    close(parentfd);
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  if (rootfd >= 0 && temp.empty()) {
    // The directory's handle serves the thread's next files there, and
    // this one's commit.
    keepdir(file, parentfd);
    file->parentfd = -1;
  }
  *fdout = fd;
  return NO_ERROR;
}

bool openunnamedinkept(int rootfd, const char *rest, int access, mode_t mode, bool checknow,
                       APIRET *rc, int *fdout) {
  // Temporary names live in a directory's own handle.
  if (forcetemp.load()) return false;
  size_t start = 0;
  const size_t length = lastcomponent(rest, &start);
  // What the usual way refuses ("..", no name, a name too long) it refuses
  // there.
  if (length == 0 || length > CCHMAXPATHCOMP ||
      (length == 2 && rest[start] == '.' && rest[start + 1] == '.')) {
    return false;
  }
  KeptDir *d = start == 0 ? keptfor(rootfd, ".", 1) : keptfor(rootfd, rest, start);
  if (d == nullptr) return false;
  if (checknow) {
    // A name free in the kept directory is free enough to begin with (the
    // commit never replaces one); a taken one is told only as the
    // directory is found now, the usual way.
    struct stat st;
    if (fstatat(d->fd, rest + start, &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT) {
      return false;
    }
  }
  int fd = hostsys().openat(d->fd, ".", O_TMPFILE | access | O_CLOEXEC, mode);
  if (fd < 0) {
    // Removed meanwhile, or anything else: the usual way finds out what.
    forgetdir(d);
    return false;
  }
  d->used = ++kept.clock;
  Unnamed *file = new (std::nothrow) Unnamed;
  bool held = false;
  if (file != nullptr) {
    try {
      file->parentfd = -1;
      file->rootfd = rootfd;
      file->parentrest = d->rest;
      file->parentdev = d->dev;
      file->parentino = d->ino;
      file->name.assign(rest + start, length);
      held = keep(fd, file);
    } catch (...) {
      held = false;
    }
  }
  if (!held) {
    delete file;
    close(fd);
    *rc = ERROR_NOT_ENOUGH_MEMORY;
    return true;
  }
  *fdout = fd;
  *rc = NO_ERROR;
  return true;
}

bool forgetkeptdirectories() { return forgetkept(); }

void dropunnamed(int fd) {
  if (Unnamed *file = take(fd)) discard(file);
}

}  // namespace os2host

namespace os2host {
namespace {

// The directory file is to be named in, as it is now: below a confined
// tree resolved again beneath the tree's handle, and refused unless it is
// the directory the file was begun in; elsewhere the handle from the open.
// Where the process runs out of handles the kept ones make room, but
// spare's (when not NULL). The handle (the caller closes it when it is not
// file->parentfd), or -1 with *rc set.
int commitdirectory(const Unnamed *file, APIRET *rc, const KeptDir *spare = nullptr) {
  if (file->rootfd < 0) return file->parentfd;
  int parent = openintree(file->rootfd, file->parentrest.c_str(), O_PATH | O_DIRECTORY, 0);
  if (parent < 0 && (errno == EMFILE || errno == ENFILE) && forgetkept(spare)) {
    // The handles kept for later files make room for this one's.
    parent = openintree(file->rootfd, file->parentrest.c_str(), O_PATH | O_DIRECTORY, 0);
  }
  if (parent < 0) {
    int err = errno;
    if (linkerror(err)) {
      *rc = ERROR_CANT_RESOLVE_FILENAME;
    } else if (err == ENOENT || err == ENOTDIR) {
      *rc = ERROR_PATH_NOT_FOUND;
    } else {
      *rc = errnocode(err, ERROR_CANNOT_MAKE);
    }
    return -1;
  }
  struct stat st;
  if (fstat(parent, &st) != 0 || st.st_dev != file->parentdev ||
      st.st_ino != file->parentino) {
    // Moved away, or another directory put in its place meanwhile.
    close(parent);
    *rc = ERROR_PATH_NOT_FOUND;
    return -1;
  }
  return parent;
}

// The code for a naming in parent that failed with err.
APIRET namingfailed(int err, const Unnamed *file, int parent) {
  if (err == EEXIST) {
    struct stat st;
    if (fstatat(parent, file->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return takenby(st);
    return ERROR_OPEN_FAILED;
  }
  if (err == ENOENT) return ERROR_PATH_NOT_FOUND;
  return errnocode(err, ERROR_CANNOT_MAKE);
}

// Takes the name file was just given in parent away again, if it still
// holds this file (open as fd): a name another file took meanwhile stays.
void unname(int fd, const Unnamed *file, int parent) {
  struct stat own;
  struct stat there;
  int named = openat(parent, file->name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (named >= 0) {
    if (fstat(fd, &own) == 0 && fstat(named, &there) == 0 && own.st_dev == there.st_dev &&
        own.st_ino == there.st_ino) {
      unlinkat(parent, file->name.c_str(), 0);
    }
    close(named);
  }
}

// Names file (open as fd) in the directory parent. 0, or -1 with errno.
int namefile(int fd, const Unnamed *file, int parent) {
  if (file->temp.empty()) return linkunnamed(fd, parent, file->name.c_str());
  // The temporary lies in the directory the file was begun in, which is
  // parent (checked above where it was resolved again).
  int rc = renameat2(file->parentfd, file->temp.c_str(), parent, file->name.c_str(),
                     RENAME_NOREPLACE);
  if (rc != 0 && errno == EINVAL) {
    // No RENAME_NOREPLACE here: a link never replaces a name either.
    rc = linkat(file->parentfd, file->temp.c_str(), parent, file->name.c_str(), 0);
    if (rc == 0) unlinkat(file->parentfd, file->temp.c_str(), 0);
  }
  return rc;
}

// After file (open as fd) was named in parent: below a confined tree the
// directory is resolved again, and if it is no longer the one the file was
// begun in (it was moved out between the check before the naming and the
// naming itself), the name just made goes again, if it still holds this
// file. true when the name stays, with *again the handle just resolved
// (the caller's to close; -1 outside a tree).
bool stillintree(int fd, Unnamed *file, int parent, int *again) {
  *again = -1;
  if (file->rootfd < 0) return true;
  APIRET rc = NO_ERROR;
  *again = commitdirectory(file, &rc);
  if (*again >= 0) return true;
  unname(fd, file, parent);
  // A temporary name was given up by the rename: nothing is left under it.
  file->temp.clear();
  return false;
}

// Names file (open as fd; begun in the directory d keeps) through d's
// handle, then resolves the directory beneath the tree again: the name
// stays only if that is still the directory of d's identity, so that a
// directory moved out of the tree before or while the file was named is
// left with nothing. A naming that failed is told only once the directory
// is found in its place (a moved one's names say nothing of the tree's).
APIRET commitinkept(int fd, Unnamed *file, KeptDir *d) {
  const int parent = d->fd;
  const int named = namefile(fd, file, parent);
  const int err = errno;
  APIRET rc = NO_ERROR;
  const int again = commitdirectory(file, &rc, d);
  if (again < 0) {
    if (named == 0) unname(fd, file, parent);
    forgetdir(d);
    return rc;
  }
  close(again);
  d->used = ++kept.clock;
  return named == 0 ? NO_ERROR : namingfailed(err, file, parent);
}

}  // namespace
}  // namespace os2host

extern "C" APIRET DosCommitFile(HFILE hf) {
  const int fd = os2host::handlefd(hf);
  if (fd < 0) return ERROR_INVALID_HANDLE;
  os2host::Unnamed *file = os2host::find(fd);
  if (file == nullptr) return ERROR_INVALID_HANDLE;
  APIRET rc = NO_ERROR;
  // Most files are named in the directory they were begun in, whose handle
  // the thread keeps.
  if (os2host::KeptDir *d = os2host::keptforfile(file)) {
    rc = os2host::commitinkept(fd, file, d);
    if (rc != NO_ERROR) return rc;
    file = os2host::take(fd);
    delete file;
    return NO_ERROR;
  }
  const int parent = os2host::commitdirectory(file, &rc);
  if (parent < 0) {
    // The thread's kept handle on it, if any, may be what is gone.
    os2host::forgetkeptfor(file);
    return rc;
  }
  if (os2host::namefile(fd, file, parent) != 0) {
    rc = os2host::namingfailed(errno, file, parent);
  }
  int again = -1;
  if (rc == NO_ERROR && !os2host::stillintree(fd, file, parent, &again)) {
    rc = ERROR_PATH_NOT_FOUND;
    os2host::forgetkeptfor(file);
  }
  if (parent != file->parentfd) close(parent);
  if (again >= 0) {
    // The directory as just found in the tree serves the thread's next
    // file there (an O_TMPFILE one: temporary names need a handle of
    // their own).
    if (rc == NO_ERROR && file->temp.empty()) {
      os2host::keepdir(file, again);
    } else {
      close(again);
    }
  }
  if (rc != NO_ERROR) return rc;
  // Named now: closing it must remove nothing.
  file = os2host::take(fd);
  if (file != nullptr) {
    if (file->parentfd >= 0) close(file->parentfd);
    delete file;
  }
  return NO_ERROR;
}

extern "C" APIRET DosSweepTemporaries(PCSZ pszDirName) {
  if (pszDirName == nullptr) return ERROR_INVALID_PARAMETER;
  os2host::HostPath path(pszDirName);
  if (!path.ok()) return ERROR_NOT_ENOUGH_MEMORY;
  int rootfd = -1;
  const char *rest = nullptr;
  int fd;
  if (os2host::confinedpath(path.c_str(), &rootfd, &rest)) {
    fd = os2host::openbeneath(rootfd, rest, O_PATH | O_DIRECTORY, 0);
  } else {
    fd = open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  }
  if (fd < 0) {
    int err = errno;
    if (os2host::linkerror(err) && rootfd >= 0) return ERROR_CANT_RESOLVE_FILENAME;
    if (err == ENOENT || err == ENOTDIR) return ERROR_PATH_NOT_FOUND;
    return os2host::errnocode(err, ERROR_ACCESS_DENIED);
  }
  APIRET rc = NO_ERROR;
  try {
    std::string directory = path.c_str();
    while (directory.size() > 1 && directory.back() == '/') directory.pop_back();
    os2host::sweep(fd, directory);
  } catch (...) {
    rc = ERROR_NOT_ENOUGH_MEMORY;
  }
  close(fd);
  return rc;
}

extern "C" APIRET DosQueryStrayTemporary(PSZ pszBuffer, ULONG cbBuffer) {
  if (pszBuffer == nullptr || cbBuffer == 0) return ERROR_INVALID_PARAMETER;
  std::string path;
  {
    std::lock_guard<std::mutex> hold(os2host::straylock);
    if (os2host::strays.empty()) return ERROR_NO_MORE_FILES;
    path.swap(os2host::strays.front());
    os2host::strays.erase(os2host::strays.begin());
  }
  size_t length = path.size() < cbBuffer - 1 ? path.size() : cbBuffer - 1;
  memcpy(pszBuffer, path.data(), length);
  pszBuffer[length] = '\0';
  return length == path.size() ? NO_ERROR : ERROR_BUFFER_OVERFLOW;
}
