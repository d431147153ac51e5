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
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>

#include "os2/hostpath.h"

namespace os2host {

namespace {

// A temporary name begins with one of these. Both hold a control
// character (a C0 one, and for file systems that refuse those, a C1 one as
// UTF-8), which makes any header holding it implausible: no entry of a
// vault can ever be restored under such a name.
const char TEMPPREFIX[] = ".\x01vault.";
const char TEMPPREFIXC1[] = ".\xc2\x9fvault.";

struct Unnamed {
  int parentfd;      // the directory the name goes into
  std::string name;  // the name it is to get
  std::string temp;  // the temporary name, empty for an O_TMPFILE file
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
  close(file->parentfd);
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
// has already removed.
std::mutex sweptlock;
std::set<std::pair<dev_t, ino_t>> swept;

std::atomic<bool> forcetemp{false};

// 1: linkat with AT_EMPTY_PATH works here; 0: it does not (it needs a
// capability) and the file is linked through its /proc name.
std::atomic<int> emptypathlink{1};

std::atomic<unsigned long> tempcounter{0};

bool hasprefix(const char *name, const char *prefix) {
  return strncmp(name, prefix, strlen(prefix)) == 0;
}

// The code for a name that is taken, by what holds it.
APIRET takenby(const struct stat &st) {
  if (S_ISLNK(st.st_mode)) return ERROR_CANT_RESOLVE_FILENAME;
  if (S_ISDIR(st.st_mode)) return ERROR_ACCESS_DENIED;
  return ERROR_OPEN_FAILED;
}

// The process that made a temporary, from its name; 0 when the name holds
// none.
pid_t writerof(const char *name) {
  const char *at = name + (hasprefix(name, TEMPPREFIX) ? strlen(TEMPPREFIX)
                                                       : strlen(TEMPPREFIXC1));
  char *end = nullptr;
  long pid = strtol(at, &end, 10);
  return end != at && *end == '.' && pid > 0 ? static_cast<pid_t>(pid) : 0;
}

// True when the temporary name's writer is surely gone: not this process
// (whose writers may be between making a temporary and locking it), no
// live process of its number, and its lock free. A writer holds its lock
// until it commits or closes.
bool abandoned(int parentfd, const char *name) {
  pid_t writer = writerof(name);
  if (writer == 0 || writer == getpid()) return false;
  if (kill(writer, 0) == 0 || errno != ESRCH) return false;
  int fd = openat(parentfd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  bool gone = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && flock(fd, LOCK_EX | LOCK_NB) == 0;
  close(fd);
  return gone;
}

// Removes the temporaries in parentfd whose writer is gone.
void sweep(int parentfd) {
  struct stat dirst;
  if (fstat(parentfd, &dirst) != 0) return;
  {
    std::lock_guard<std::mutex> hold(sweptlock);
    if (!swept.insert({dirst.st_dev, dirst.st_ino}).second) return;
  }
  int listfd = openat(parentfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listfd < 0) return;
  DIR *dir = fdopendir(listfd);
  if (dir == nullptr) {
    close(listfd);
    return;
  }
  while (struct dirent *d = readdir(dir)) {
    if (istemporaryname(d->d_name) && abandoned(parentfd, d->d_name)) {
      unlinkat(parentfd, d->d_name, 0);
    }
  }
  closedir(dir);
}

// Makes the file under a fresh temporary name, locked. -1 with errno set.
int opentemporary(int parentfd, int access, mode_t mode, std::string *temp) {
  sweep(parentfd);
  const char *prefixes[] = {TEMPPREFIX, TEMPPREFIXC1};
  int err = EEXIST;
  for (const char *prefix : prefixes) {
    for (int round = 0; round < 16; ++round) {
      char name[64];
      snprintf(name, sizeof name, "%s%ld.%lu", prefix, (long)getpid(),
               tempcounter.fetch_add(1) + 1);
      int fd = openat(parentfd, name, access | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                      mode);
      if (fd < 0) {
        err = errno;
        if (err == EEXIST) continue;
        break;  // a name this file system refuses: try the other form
      }
      // Nobody else can hold a lock on a file just made exclusively; on a
      // file system without locks the file is made all the same (a
      // leftover of a killed run is then removed only by hand).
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

APIRET openunnamed(int parentfd, const char *name, int access, mode_t mode, bool checknow,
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
    fd = openat(parentfd, ".", O_TMPFILE | access | O_CLOEXEC, mode);
  }
  if (fd < 0) {
    // EOPNOTSUPP: the file system has no O_TMPFILE (older kernels said
    // EISDIR or EINVAL); anything else fails the open.
    int err = errno;
    if (forcetemp.load() || err == EOPNOTSUPP || err == EISDIR || err == EINVAL) {
      fd = opentemporary(parentfd, access, mode, &temp);
    }
    if (fd < 0) {
      err = errno;
      close(parentfd);
      if (err == ENOENT) return ERROR_PATH_NOT_FOUND;  // removed meanwhile
      return errnocode(err, ERROR_ACCESS_DENIED);
    }
  }
  Unnamed *file = new (std::nothrow) Unnamed;
  bool kept = false;
  if (file != nullptr) {
    try {
      file->parentfd = parentfd;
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
  *fdout = fd;
  return NO_ERROR;
}

void dropunnamed(int fd) {
  if (Unnamed *file = take(fd)) discard(file);
}

}  // namespace os2host

extern "C" APIRET DosCommitFile(HFILE hf) {
  const int fd = os2host::handlefd(hf);
  if (fd < 0) return ERROR_INVALID_HANDLE;
  os2host::Unnamed *file = os2host::find(fd);
  if (file == nullptr) return ERROR_INVALID_HANDLE;
  int rc;
  if (file->temp.empty()) {
    rc = os2host::linkunnamed(fd, file->parentfd, file->name.c_str());
  } else {
    rc = renameat2(file->parentfd, file->temp.c_str(), file->parentfd, file->name.c_str(),
                   RENAME_NOREPLACE);
    if (rc != 0 && errno == EINVAL) {
      // No RENAME_NOREPLACE here: a link never replaces a name either.
      rc = linkat(file->parentfd, file->temp.c_str(), file->parentfd, file->name.c_str(), 0);
      if (rc == 0) unlinkat(file->parentfd, file->temp.c_str(), 0);
    }
  }
  if (rc != 0) {
    int err = errno;
    if (err == EEXIST) {
      struct stat st;
      if (fstatat(file->parentfd, file->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        return os2host::takenby(st);
      }
      return ERROR_OPEN_FAILED;
    }
    if (err == ENOENT) return ERROR_PATH_NOT_FOUND;
    return os2host::errnocode(err, ERROR_CANNOT_MAKE);
  }
  // Named now: closing it must remove nothing.
  file = os2host::take(fd);
  if (file != nullptr) {
    close(file->parentfd);
    delete file;
  }
  return NO_ERROR;
}
