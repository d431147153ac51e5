#include "tools/vaultmount/fuseglue.h"

#define FUSE_USE_VERSION 312
#include <fuse_lowlevel.h>

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "base/paths.h"
#include "format/manifestreader.h"
#include "os2/hostcalls.h"
#include "tools/vaultmount/decipherer.h"
#include "tools/vaultmount/reader.h"

// Nothing below the mount ever changes: the kernel may keep what it was
// told for as long as it likes.
#define KEEPSECONDS 86400.0

// Entries up to this size are deciphered whole when first opened and their
// pages handed to the kernel with the answer to the open, so that a copy
// costs no read round trip: no more than the kernel's first read-ahead of
// the file would ask for.
#define STOREMAX (128 * 1024)

// Worker threads: enough for the reads the kernel sends ahead at once.
#define WORKERS MOUNTWORKERS
#define BACKGROUNDREADS 32

// One part of a file packed as several entries, open.
struct openpart {
  openentry file;         // file.size: the part's bytes
  uint64_t offset;        // where they lie in the file
  std::mutex handlelock;
};

// Reads of a whole entry made ahead of the kernel's: once a read is
// answered, the thread that answered it reads, checks and deciphers the
// ranges of the same size that follow, while the reader uses what it got;
// the kernel's read of such a range takes it from here (waiting while it
// is still being made). A range made ahead lives only with its open
// record: it is handed to the kernel only as the answer to a read of this
// open file, as a read made then would be, and never outlives the record.
#define AHEADDEPTH 4
// Room for those and for the kernel's own reads being answered.
#define AHEADRANGES (AHEADDEPTH + 2)

// AHEAD_ANSWERING: a read of the kernel's that no range held, being made
// by the thread that answers it: no range is made ahead for it.
enum { AHEAD_FREE = 0, AHEAD_MAKING, AHEAD_READY, AHEAD_ANSWERING };

struct aheadrange {
  int state = AHEAD_FREE;
  uint64_t offset = 0;
  size_t size = 0;
  int error = 0;
  rangeread range = {};
};

struct aheadreads {
  std::mutex lock;
  std::condition_variable made;  // a range was made, or a thread left makeahead
  aheadrange ranges[AHEADRANGES];
  // Threads that answered a read and make ranges ahead: counted before the
  // answer goes out, since the kernel may release the file once it has it.
  int makers = 0;
  // The end of the furthest range begun ahead for the reads that follow
  // one another: one before it was made already (and perhaps taken).
  uint64_t frontier = 0;
};

// An entry open through the mount.
struct openrecord {
  openentry file;
  aheadreads ahead;       // for a whole entry in one part
  std::mutex handlelock;  // a read seeks the handle: one at a time
  bool whole;             // it holds its recorded size: read in pages
  openpart *parts;        // a file in several parts (file then unused), or NULL
  uint32_t partcount;
  uint64_t size;          // the file's size
  openrecord *previous;
  openrecord *next;
};

struct mountstate {
  const mountindex *index;
  const cipherbinding *binding;
  const char *crypteddir;
  const manifest *sealed;                  // NULL: reads are not checked
  decipherqueue *queue;
  fuse_session *session;
  piececache cache;                        // the deciphering thread's
  std::atomic<unsigned char> *storedonce;  // files whose pages were handed over
  bool exacttimes;                         // nodes of items: times to the ns
  uid_t uid;
  gid_t gid;
  // Entries still open, released at the end whatever the kernel did.
  std::mutex openlock;
  openrecord *open;
};

static mountstate *stateof(fuse_req_t req) {
  return (mountstate *)fuse_req_userdata(req);
}

// The node of an inode number, or NONODE.
static uint32_t nodeof(const mountstate *s, fuse_ino_t ino) {
  if (ino < 1 || ino > s->index->count) return NONODE;
  return (uint32_t)(ino - 1);
}

// The node a name shows: a hard link's is the file's it names.
static uint32_t shownnode(const mountstate *s, uint32_t id) {
  const uint32_t to = s->index->nodes[id].linkto;
  return to != NONODE ? to : id;
}

// A node a manifest item made: its kind, mode, owner and times as stored.
static void fillitemattr(const mountnode &node, struct stat *st) {
  if (node.directory) {
    st->st_mode = S_IFDIR | node.mode;
    st->st_nlink = 2 + node.subdirs;
  } else {
    st->st_mode = (node.symlink ? S_IFLNK : S_IFREG) | node.mode;
    st->st_nlink = node.symlink ? 1 : node.links;
    st->st_size = (off_t)node.size;
    st->st_blocks = node.symlink ? 0 : ((off_t)node.size + 511) / 512;
  }
  st->st_uid = node.uid;
  st->st_gid = node.gid;
  st->st_mtim.tv_sec = (time_t)node.written;
  st->st_mtim.tv_nsec = node.writtenns;
  st->st_atim.tv_sec = (time_t)node.accessed;
  st->st_atim.tv_nsec = node.accessedns;
  st->st_ctim = st->st_mtim;
}

static void fillattr(const mountstate *s, uint32_t id, struct stat *st) {
  id = shownnode(s, id);
  const mountnode &node = s->index->nodes[id];
  memset(st, 0, sizeof *st);
  st->st_ino = id + 1;
  st->st_blksize = PIECESIZE;
  if (node.itemized) {
    fillitemattr(node, st);
    return;
  }
  if (node.directory) {
    st->st_mode = S_IFDIR | 0755;
    st->st_nlink = 2 + node.subdirs;
  } else {
    // The recorded read-only bit is the owner's write permission, as a
    // restore leaves it.
    st->st_mode = S_IFREG | (node.readonly ? 0444 : 0644);
    st->st_nlink = 1;
    st->st_size = node.size;
    st->st_blocks = ((off_t)node.size + 511) / 512;
  }
  st->st_uid = s->uid;
  st->st_gid = s->gid;
  st->st_mtim.tv_sec = (time_t)node.written;
  st->st_atim.tv_sec = (time_t)node.accessed;
  st->st_ctim.tv_sec = (time_t)node.written;
}

static void fillentry(const mountstate *s, uint32_t id, fuse_entry_param *e) {
  memset(e, 0, sizeof *e);
  e->ino = shownnode(s, id) + 1;
  e->attr_timeout = KEEPSECONDS;
  e->entry_timeout = KEEPSECONDS;
  fillattr(s, id, &e->attr);
}

static void vaultlookup(fuse_req_t req, fuse_ino_t parent, const char *name) {
  mountstate *s = stateof(req);
  uint32_t id = nodeof(s, parent);
  if (id == NONODE || !s->index->nodes[id].directory) {
    fuse_reply_err(req, ENOTDIR);
    return;
  }
  uint32_t child = findchild(s->index, id, name);
  if (child == NONODE) {
    fuse_reply_err(req, ENOENT);
    return;
  }
  fuse_entry_param e;
  fillentry(s, child, &e);
  fuse_reply_entry(req, &e);
}

// A link's target as stored; nothing here ever follows it.
static void vaultreadlink(fuse_req_t req, fuse_ino_t ino) {
  mountstate *s = stateof(req);
  uint32_t id = nodeof(s, ino);
  if (id == NONODE || !s->index->nodes[id].symlink) {
    fuse_reply_err(req, EINVAL);
    return;
  }
  fuse_reply_readlink(req, s->index->names + s->index->nodes[id].target);
}

static void vaultforget(fuse_req_t req, fuse_ino_t, uint64_t) { fuse_reply_none(req); }

static void vaultforgetmulti(fuse_req_t req, size_t, fuse_forget_data *) {
  fuse_reply_none(req);
}

static void vaultgetattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info *) {
  mountstate *s = stateof(req);
  uint32_t id = nodeof(s, ino);
  if (id == NONODE) {
    fuse_reply_err(req, ENOENT);
    return;
  }
  struct stat st;
  fillattr(s, id, &st);
  fuse_reply_attr(req, &st, KEEPSECONDS);
}

static void vaultopendir(fuse_req_t req, fuse_ino_t ino, fuse_file_info *fi) {
  mountstate *s = stateof(req);
  uint32_t id = nodeof(s, ino);
  if (id == NONODE || !s->index->nodes[id].directory) {
    fuse_reply_err(req, ENOTDIR);
    return;
  }
  if ((fi->flags & O_ACCMODE) != O_RDONLY) {
    fuse_reply_err(req, EROFS);
    return;
  }
  fi->cache_readdir = 1;
  fi->keep_cache = 1;
  fuse_reply_open(req, fi);
}

// readdir and readdirplus: ".", "..", then the children by name; an offset
// is the number of entries before the next one.
static void listdirectory(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset,
                          bool plus) {
  mountstate *s = stateof(req);
  const mountindex *index = s->index;
  uint32_t id = nodeof(s, ino);
  if (id == NONODE || !index->nodes[id].directory) {
    fuse_reply_err(req, ENOTDIR);
    return;
  }
  const mountnode &node = index->nodes[id];
  char *buffer = (char *)malloc(size);
  if (buffer == NULL) {
    fuse_reply_err(req, ENOMEM);
    return;
  }
  size_t used = 0;
  for (off_t i = offset < 0 ? 0 : offset; i < (off_t)node.childcount + 2; i++) {
    uint32_t entry;
    const char *name;
    if (i < 2) {
      entry = i == 0 ? id : node.parent;
      name = i == 0 ? "." : "..";
    } else {
      entry = index->children[node.children + (uint32_t)(i - 2)];
      name = nodename(index, entry);
    }
    size_t need;
    if (plus) {
      fuse_entry_param e;
      fillentry(s, entry, &e);
      need = fuse_add_direntry_plus(req, buffer + used, size - used, name, &e, i + 1);
    } else {
      struct stat st;
      fillattr(s, entry, &st);
      need = fuse_add_direntry(req, buffer + used, size - used, name, &st, i + 1);
    }
    if (need > size - used) break;
    used += need;
  }
  fuse_reply_buf(req, buffer, used);
  free(buffer);
}

static void vaultreaddir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset,
                         fuse_file_info *) {
  listdirectory(req, ino, size, offset, false);
}

static void vaultreaddirplus(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset,
                             fuse_file_info *) {
  listdirectory(req, ino, size, offset, true);
}

static void vaultreleasedir(fuse_req_t req, fuse_ino_t, fuse_file_info *) {
  fuse_reply_err(req, 0);
}

// The decrypt calls of a range read, run on the deciphering thread.
struct rangejob {
  const cipherbinding *binding;
  rangeread *range;
};

static void runrange(void *arg) {
  rangejob *job = (rangejob *)arg;
  decipherrange(job->binding, job->range);
}

// A read straight through an entry shorter than its size, run on the
// deciphering thread.
struct directjob {
  piececache *cache;
  openentry *file;
  uint64_t offset;
  size_t size;
  unsigned char *out;
  size_t got;
  int error;
};

static void rundirect(void *arg) {
  directjob *job = (directjob *)arg;
  job->error = readentry(job->cache, job->file, job->offset, job->size, job->out, &job->got);
}

// Reads and deciphers the chunks that hold offset .. offset + size - 1 of
// a whole entry: the stored bytes on this thread, the decrypt calls on the
// deciphering thread (or here, with a spare context). 0, EIO when the queue is stopping, ENOMEM.
static int readrange(mountstate *s, openentry *file, std::mutex *handlelock, uint64_t offset,
                     size_t size, rangeread *range) {
  int made;
  {
    std::lock_guard<std::mutex> hold(*handlelock);
    made = readstored(s->binding, file, offset, size, range);
  }
  if (made != 0) return ENOMEM;
  // The pieces are checked without the handle: the reads of one entry
  // that come at once are checked at once.
  checkstored(file, range);
  if (range->checkerror != 0) return range->checkerror;
  if (range->buffers.stored == NULL) return 0;
  // A plug-in whose contexts are independent deciphers here, on the file
  // system's own thread, with a spare context while one is free.
  unsigned char *context = takespare(s->binding);
  if (context != NULL) {
    cipherbinding view;
    contextview(s->binding, context, &view);
    decipherrange(&view, range);
    givespare(s->binding, context);
    return 0;
  }
  rangejob work = {s->binding, range};
  decipherjob job;
  job.run = runrange;
  job.arg = &work;
  submitjob(s->queue, &job);
  return job.refused ? EIO : 0;
}

// Bytes offset .. offset + size - 1 of a file in several parts (as far as
// its size goes) into out: each part's share read as readrange reads a
// whole entry, its pieces checked. 0 with *got the bytes placed, or the
// error of the first part that failed (nothing is answered then).
static int readparts(mountstate *s, openrecord *record, uint64_t offset, size_t size,
                     unsigned char *out, size_t *got) {
  *got = 0;
  if (offset >= record->size) return 0;
  const uint64_t end = size < record->size - offset ? offset + size : record->size;
  for (uint32_t k = 0; k < record->partcount; k++) {
    openpart *part = &record->parts[k];
    const uint64_t first = part->offset, last = part->offset + part->file.size;
    if (last <= offset || first >= end) continue;
    const uint64_t from = offset > first ? offset : first;
    const uint64_t to = end < last ? end : last;
    rangeread range;
    int error = readrange(s, &part->file, &part->handlelock, from - first,
                          (size_t)(to - from), &range);
    const unsigned char *bytes = NULL;
    size_t count = error == 0 ? rangeplain(s->binding, &part->file, &range, from - first,
                                           (size_t)(to - from), &bytes)
                              : 0;
    if (error == 0 && count != to - from) error = EIO;
    if (error == 0) memcpy(out + (from - offset), bytes, count);
    freerange(&range);
    if (error != 0) return error;
  }
  *got = (size_t)(end - offset);
  return 0;
}

// A small whole file, opened for the first time: all of it deciphered and
// handed to the kernel's page cache before the open is answered.
static void storewhole(mountstate *s, openrecord *record, fuse_ino_t ino) {
  const uint32_t id = record->file.node;
  const uint32_t size = record->file.size;
  if (size == 0 || size > STOREMAX || s->storedonce[id].exchange(1) != 0) return;
  rangeread range;
  const unsigned char *bytes = NULL;
  bool stored = false;
  if (readrange(s, &record->file, &record->handlelock, 0, size, &range) == 0 &&
      rangeplain(s->binding, &record->file, &range, 0, size, &bytes) == size) {
    fuse_bufvec buffer = FUSE_BUFVEC_INIT(size);
    buffer.buf[0].mem = (void *)bytes;
    stored = fuse_lowlevel_notify_store(s->session, ino, 0, &buffer,
                                        FUSE_BUF_NO_SPLICE) == 0;
  }
  freerange(&range);
  // Not handed over: the first read asks for it.
  if (!stored) s->storedonce[id].store(0);
}

// Opens the entry stored as entryname for reading: *file with its handle
// and, with the manifest, what its reads are checked against; *stored its
// size. 0, or the error to answer (nothing is left open then).
static int openstored(mountstate *s, const char *entryname, openentry *file,
                      LONGLONG *stored) {
  memset(&file->check, 0, sizeof file->check);
  if (s->sealed != nullptr) {
    manifestentry listed;
    if (manifestfind(s->sealed, entryname, strlen(entryname), &file->check.position) != 0)
      return EIO;
    manifestentryat(s->sealed, file->check.position, &listed);
    file->check.sealed = s->sealed;
    file->check.storedsize = listed.storedsize;
  }
  // Below the confined crypted directory only a regular file opens, never
  // through a link; its access time stays as it is.
  char *path = joinpath(s->crypteddir, entryname);
  if (path == NULL) return ENOMEM;
  HFILE handle = 0;
  APIRET rc = openuntouched(path, &handle);
  free(path);
  if (rc != NO_ERROR) return EIO;
  *stored = -1;
  if (DosSetFilePtrL(handle, 0, FILE_END, stored) != NO_ERROR) *stored = -1;
  // An entry file that is no longer the size the manifest lists (changed
  // since the mount) is not read at all.
  if (file->check.sealed != nullptr && *stored != (LONGLONG)file->check.storedsize) {
    DosClose(handle);
    return EIO;
  }
  file->handle = handle;
  return 0;
}

// Lets go of the ranges made ahead, once no thread makes any more.
static void dropahead(aheadreads *ahead) {
  std::unique_lock<std::mutex> hold(ahead->lock);
  ahead->made.wait(hold, [ahead] { return ahead->makers == 0; });
  for (aheadrange &r : ahead->ranges) {
    freerange(&r.range);
    r.state = AHEAD_FREE;
  }
}

// Closes what an open record holds and releases it.
static void closerecord(openrecord *record) {
  dropahead(&record->ahead);
  if (record->parts != nullptr) {
    for (uint32_t k = 0; k < record->partcount; k++) {
      DosClose(record->parts[k].file.handle);
      freecheck(&record->parts[k].file.check);
    }
    delete[] record->parts;
  } else {
    DosClose(record->file.handle);
    freecheck(&record->file.check);
    delete record->file.held;
  }
  delete record;
}

// Opens every part of a file in several: each must hold all its bytes.
// 0, or the error to answer (nothing is left open then).
static int openparts(mountstate *s, const mountnode &node, uint32_t id, openrecord *record) {
  record->parts = new (std::nothrow) openpart[node.partcount];
  if (record->parts == nullptr) return ENOMEM;
  const mountpart *parts = s->index->parts + node.parts;
  for (uint32_t k = 0; k < node.partcount; k++) {
    openpart *part = &record->parts[k];
    LONGLONG stored = -1;
    int error = openstored(s, s->index->names + parts[k].entry, &part->file, &stored);
    if (error == 0 &&
        stored < (LONGLONG)s->binding->headersize + (LONGLONG)parts[k].size) {
      DosClose(part->file.handle);
      freecheck(&part->file.check);
      error = EIO;
    }
    if (error != 0) {
      record->partcount = k;
      return error;
    }
    part->file.node = id;
    part->file.size = parts[k].size;
    part->offset = parts[k].offset;
    record->partcount = k + 1;
  }
  return 0;
}

static void vaultopen(fuse_req_t req, fuse_ino_t ino, fuse_file_info *fi) {
  mountstate *s = stateof(req);
  uint32_t id = nodeof(s, ino);
  if (id == NONODE) {
    fuse_reply_err(req, ENOENT);
    return;
  }
  id = shownnode(s, id);
  const mountnode &node = s->index->nodes[id];
  if (node.gone || (!node.directory && !node.symlink && node.partcount == 0 &&
                    node.entry == NONODE)) {
    fuse_reply_err(req, ENOENT);
    return;
  }
  if (node.directory) {
    fuse_reply_err(req, EISDIR);
    return;
  }
  // The kernel resolves links itself; one is never opened here.
  if (node.symlink) {
    fuse_reply_err(req, ELOOP);
    return;
  }
  if ((fi->flags & O_ACCMODE) != O_RDONLY || (fi->flags & O_TRUNC)) {
    fuse_reply_err(req, EROFS);
    return;
  }
  openrecord *record = new (std::nothrow) openrecord;
  if (record == nullptr) {
    fuse_reply_err(req, ENOMEM);
    return;
  }
  record->parts = nullptr;
  record->partcount = 0;
  record->size = node.size;
  bool whole = true;
  int error = 0;
  if (node.partcount != 0) {
    error = openparts(s, node, id, record);
  } else {
    // An entry shorter than its size calls for is read straight through,
    // so that a read past what it holds fails instead of ending the file.
    // Only a whole entry's pages may be kept by the kernel.
    LONGLONG stored = -1;
    error = openstored(s, s->index->names + node.entry, &record->file, &stored);
    whole = stored >= (LONGLONG)s->binding->headersize + (LONGLONG)node.size;
    record->file.node = id;
    record->file.size = (uint32_t)node.size;
  }
  if (error != 0) {
    if (node.partcount != 0) {
      closerecord(record);
    } else {
      delete record;
    }
    fuse_reply_err(req, error);
    return;
  }
  record->whole = whole;
  // The reads of a checked entry of several pieces share the piece where
  // one ends and the next begins.
  if (whole && record->parts == nullptr && record->file.check.sealed != nullptr &&
      record->file.check.storedsize > 2 * MANIFESTPIECE)
    record->file.held = new (std::nothrow) heldpiece;
  {
    std::lock_guard<std::mutex> hold(s->openlock);
    record->previous = nullptr;
    record->next = s->open;
    if (s->open != nullptr) s->open->previous = record;
    s->open = record;
  }
  if (whole && record->parts == nullptr) storewhole(s, record, ino);
  fi->fh = (uint64_t)(uintptr_t)record;
  fi->keep_cache = whole;
  fi->direct_io = !whole;
  if (fuse_reply_open(req, fi) == -ENOENT) {
    // The opener was interrupted: the kernel will send no release.
    std::lock_guard<std::mutex> hold(s->openlock);
    if (record->previous != nullptr) record->previous->next = record->next;
    if (record->next != nullptr) record->next->previous = record->previous;
    if (s->open == record) s->open = record->next;
    closerecord(record);
  }
}

// The range made ahead that holds all of offset .. offset + size - 1 (as
// far as the entry goes), moved into *range with its *error; waits while
// it is being made. false when none holds it (or the one that did failed:
// the read is then made afresh by the caller, and *own is the free range
// it answers in, AHEAD_ANSWERING, or NULL when none was free).
static bool takeahead(openrecord *record, uint64_t offset, size_t size, rangeread *range,
                      int *error, aheadrange **own) {
  *own = nullptr;
  aheadreads *ahead = &record->ahead;
  const uint64_t length = record->file.size;
  if (offset >= length || size == 0) return false;
  const uint64_t end = size < length - offset ? offset + size : length;
  std::unique_lock<std::mutex> hold(ahead->lock);
  for (;;) {
    aheadrange *found = nullptr;
    for (aheadrange &r : ahead->ranges)
      if ((r.state == AHEAD_MAKING || r.state == AHEAD_READY) && r.offset <= offset &&
          end <= r.offset + r.size)
        found = &r;
    if (found == nullptr) break;
    if (found->state == AHEAD_MAKING) {
      // Looked for again once made: another read may have taken it.
      ahead->made.wait(hold, [found] { return found->state != AHEAD_MAKING; });
      continue;
    }
    *range = found->range;
    *error = found->error;
    found->range = rangeread{};
    found->state = AHEAD_FREE;
    if (*error == 0) return true;
    freerange(range);
    break;
  }
  for (aheadrange &r : ahead->ranges)
    if (*own == nullptr && r.state == AHEAD_FREE) *own = &r;
  if (*own != nullptr) {
    (*own)->state = AHEAD_ANSWERING;
    (*own)->offset = offset;
    (*own)->size = size;
  }
  return false;
}

// The read answered in own is made.
static void endanswer(openrecord *record, aheadrange *own) {
  if (own == nullptr) return;
  std::lock_guard<std::mutex> hold(record->ahead.lock);
  own->state = AHEAD_FREE;
}

// Counts this thread among the makers, before the read it answers goes
// out: false when nothing follows the read.
static bool beginahead(openrecord *record, uint64_t from, size_t size) {
  if (from >= record->file.size || size == 0) return false;
  std::lock_guard<std::mutex> hold(record->ahead.lock);
  record->ahead.makers++;
  return true;
}

// Makes the ranges of size bytes that follow from on (up to AHEADDEPTH of
// them) that are not made or being made yet, one after another, then
// leaves the makers. A range made ahead that nothing took and that lies
// outside them is let go for a new one.
static void makeahead(mountstate *s, openrecord *record, uint64_t from, size_t size) {
  aheadreads *ahead = &record->ahead;
  const uint64_t length = record->file.size;
  {
    // A read that does not follow those before begins a run of its own.
    std::lock_guard<std::mutex> hold(ahead->lock);
    if (ahead->frontier < from || ahead->frontier > from + (uint64_t)(AHEADDEPTH + 1) * size)
      ahead->frontier = from;
  }
  for (int k = 0; k < AHEADDEPTH; k++) {
    const uint64_t at = from + (uint64_t)k * size;
    if (at >= length) break;
    aheadrange *slot = nullptr;
    {
      std::lock_guard<std::mutex> hold(ahead->lock);
      if (at + size <= ahead->frontier) continue;
      const uint64_t end = size < length - at ? at + size : length;
      bool there = false;
      for (aheadrange &r : ahead->ranges)
        if (r.state != AHEAD_FREE && r.offset <= at && end <= r.offset + r.size) there = true;
      if (there) continue;
      for (aheadrange &r : ahead->ranges)
        if (r.state == AHEAD_FREE) slot = &r;
      for (aheadrange &r : ahead->ranges)
        if (slot == nullptr && r.state == AHEAD_READY &&
            (r.offset < from || r.offset >= from + (uint64_t)AHEADDEPTH * size))
          slot = &r;
      if (slot == nullptr) break;
      freerange(&slot->range);
      ahead->frontier = at + size;
      slot->state = AHEAD_MAKING;
      slot->offset = at;
      slot->size = size;
    }
    rangeread made;
    int error = readrange(s, &record->file, &record->handlelock, at, size, &made);
    {
      std::lock_guard<std::mutex> hold(ahead->lock);
      slot->range = made;
      slot->error = error;
      slot->state = AHEAD_READY;
    }
    ahead->made.notify_all();
  }
  // Told under the lock: once it is let go, the record may be released.
  std::lock_guard<std::mutex> hold(ahead->lock);
  ahead->makers--;
  ahead->made.notify_all();
}

static void vaultread(fuse_req_t req, fuse_ino_t, size_t size, off_t offset,
                      fuse_file_info *fi) {
  mountstate *s = stateof(req);
  openrecord *record = (openrecord *)(uintptr_t)fi->fh;
  if (offset < 0) {
    fuse_reply_err(req, EINVAL);
    return;
  }
  if (record->parts != nullptr) {
    unsigned char *buffer = (unsigned char *)malloc(size > 0 ? size : 1);
    size_t got = 0;
    int error = buffer == NULL ? ENOMEM : readparts(s, record, (uint64_t)offset, size, buffer, &got);
    if (error != 0) {
      fuse_reply_err(req, error);
    } else {
      fuse_reply_buf(req, (const char *)buffer, got);
    }
    free(buffer);
    return;
  }
  if (record->whole) {
    rangeread range;
    int error = 0;
    aheadrange *own = nullptr;
    if (!takeahead(record, (uint64_t)offset, size, &range, &error, &own)) {
      error = readrange(s, &record->file, &record->handlelock, (uint64_t)offset, size, &range);
      endanswer(record, own);
    }
    const unsigned char *bytes = NULL;
    size_t count = error == 0 ? rangeplain(s->binding, &record->file, &range,
                                           (uint64_t)offset, size, &bytes)
                              : 0;
    if (error == 0 && count == 0 && size > 0 && (uint64_t)offset < record->file.size) {
      error = EIO;
    }
    const bool ahead = error == 0 && beginahead(record, (uint64_t)offset + size, size);
    if (error != 0) {
      fuse_reply_err(req, error);
    } else {
      fuse_reply_buf(req, (const char *)bytes, count);
    }
    freerange(&range);
    if (ahead) makeahead(s, record, (uint64_t)offset + size, size);
    return;
  }
  unsigned char *buffer = (unsigned char *)malloc(size > 0 ? size : 1);
  if (buffer == NULL) {
    fuse_reply_err(req, ENOMEM);
    return;
  }
  directjob work = {&s->cache, &record->file, (uint64_t)offset, size, buffer, 0, 0};
  decipherjob job;
  job.run = rundirect;
  job.arg = &work;
  {
    // The deciphering thread seeks this handle.
    std::lock_guard<std::mutex> hold(record->handlelock);
    submitjob(s->queue, &job);
  }
  if (job.refused) work.error = EIO;
  if (work.error != 0) {
    fuse_reply_err(req, work.error);
  } else {
    fuse_reply_buf(req, (const char *)buffer, work.got);
  }
  free(buffer);
}

static void vaultrelease(fuse_req_t req, fuse_ino_t, fuse_file_info *fi) {
  mountstate *s = stateof(req);
  openrecord *record = (openrecord *)(uintptr_t)fi->fh;
  {
    std::lock_guard<std::mutex> hold(s->openlock);
    if (record->previous != nullptr) record->previous->next = record->next;
    if (record->next != nullptr) record->next->previous = record->previous;
    if (s->open == record) s->open = record->next;
  }
  closerecord(record);
  fuse_reply_err(req, 0);
}

static void vaultstatfs(fuse_req_t req, fuse_ino_t) {
  mountstate *s = stateof(req);
  struct statvfs st;
  memset(&st, 0, sizeof st);
  st.f_bsize = PIECESIZE;
  st.f_frsize = 4096;
  st.f_blocks = (fsblkcnt_t)((s->index->bytes + 4095) / 4096);
  st.f_files = s->index->count;
  st.f_namemax = 255;
  st.f_flag = ST_RDONLY;
  fuse_reply_statfs(req, &st);
}

// Every call that would change something.
static void readonly(fuse_req_t req) { fuse_reply_err(req, EROFS); }

static void vaultsetattr(fuse_req_t req, fuse_ino_t, struct stat *, int, fuse_file_info *) {
  readonly(req);
}
static void vaultmknod(fuse_req_t req, fuse_ino_t, const char *, mode_t, dev_t) {
  readonly(req);
}
static void vaultmkdir(fuse_req_t req, fuse_ino_t, const char *, mode_t) { readonly(req); }
static void vaultunlink(fuse_req_t req, fuse_ino_t, const char *) { readonly(req); }
static void vaultsymlink(fuse_req_t req, const char *, fuse_ino_t, const char *) {
  readonly(req);
}
static void vaultrename(fuse_req_t req, fuse_ino_t, const char *, fuse_ino_t, const char *,
                        unsigned int) {
  readonly(req);
}
static void vaultlink(fuse_req_t req, fuse_ino_t, fuse_ino_t, const char *) { readonly(req); }
static void vaultwrite(fuse_req_t req, fuse_ino_t, const char *, size_t, off_t,
                       fuse_file_info *) {
  readonly(req);
}
static void vaultcreate(fuse_req_t req, fuse_ino_t, const char *, mode_t, fuse_file_info *) {
  readonly(req);
}
static void vaultsetxattr(fuse_req_t req, fuse_ino_t, const char *, const char *, size_t,
                          int) {
  readonly(req);
}
static void vaultremovexattr(fuse_req_t req, fuse_ino_t, const char *) { readonly(req); }
static void vaultfallocate(fuse_req_t req, fuse_ino_t, int, off_t, off_t, fuse_file_info *) {
  readonly(req);
}
static void vaultcopyrange(fuse_req_t req, fuse_ino_t, off_t, fuse_file_info *, fuse_ino_t,
                           off_t, fuse_file_info *, size_t, int) {
  readonly(req);
}

// Nothing below the mount changes while it is mounted: no data to check
// again before reads; reads as large and as far ahead as the kernel takes.
static void vaultinit(void *userdata, fuse_conn_info *conn) {
  const mountstate *s = (const mountstate *)userdata;
  conn->want &= ~FUSE_CAP_AUTO_INVAL_DATA;
  if (conn->max_background < BACKGROUNDREADS) conn->max_background = BACKGROUNDREADS;
  // The entries' stamps are whole seconds; the items' times are exact.
  conn->time_gran = s->exacttimes ? 1 : 1000000000;
}

static fuse_lowlevel_ops makeops(void) {
  fuse_lowlevel_ops ops;
  memset(&ops, 0, sizeof ops);
  ops.init = vaultinit;
  ops.lookup = vaultlookup;
  ops.forget = vaultforget;
  ops.forget_multi = vaultforgetmulti;
  ops.getattr = vaultgetattr;
  ops.readlink = vaultreadlink;
  ops.opendir = vaultopendir;
  ops.readdir = vaultreaddir;
  ops.readdirplus = vaultreaddirplus;
  ops.releasedir = vaultreleasedir;
  ops.open = vaultopen;
  ops.read = vaultread;
  ops.release = vaultrelease;
  ops.statfs = vaultstatfs;
  ops.setattr = vaultsetattr;
  ops.mknod = vaultmknod;
  ops.mkdir = vaultmkdir;
  ops.unlink = vaultunlink;
  ops.rmdir = vaultunlink;
  ops.symlink = vaultsymlink;
  ops.rename = vaultrename;
  ops.link = vaultlink;
  ops.write = vaultwrite;
  ops.create = vaultcreate;
  ops.setxattr = vaultsetxattr;
  ops.removexattr = vaultremovexattr;
  ops.fallocate = vaultfallocate;
  ops.copy_file_range = vaultcopyrange;
  return ops;
}

// The signals that end a mount: libfuse's handlers take them, on the
// thread that runs its loop only.
static void endingsignals(sigset_t *set) {
  sigemptyset(set);
  sigaddset(set, SIGINT);
  sigaddset(set, SIGTERM);
  sigaddset(set, SIGHUP);
}

static void closeall(mountstate *s) {
  std::lock_guard<std::mutex> hold(s->openlock);
  while (s->open != nullptr) {
    openrecord *record = s->open;
    s->open = record->next;
    closerecord(record);
  }
}

int runmount(const mountrun *run) {
  const mountoptions *options = run->options;
  // The user's options may name the file system; they come before the
  // ones that keep it read-only, which no option can undo.
  char first[] = "-o";
  char ownname[] = "fsname=vaultmount,subtype=vaultmount";
  char last[] = "ro,default_permissions";
  char *argv[3 + 2 * MAXFUSEOPTIONS + 2];
  int argc = 0;
  argv[argc++] = (char *)(run->programpath != NULL ? run->programpath : "vaultmount");
  argv[argc++] = first;
  argv[argc++] = ownname;
  for (size_t i = 0; i < options->fusecount; i++) {
    argv[argc++] = first;
    argv[argc++] = (char *)options->fuseoptions[i];
  }
  argv[argc++] = first;
  argv[argc++] = last;
  fuse_args args = FUSE_ARGS_INIT(argc, argv);

  mountstate *state = new (std::nothrow) mountstate;
  if (state == nullptr) return MOUNTFAILED;
  state->index = run->index;
  state->binding = run->binding;
  state->crypteddir = run->crypteddir;
  state->sealed = run->sealed;
  state->queue = nullptr;
  state->session = nullptr;
  state->storedonce = nullptr;
  memset(&state->cache, 0, sizeof state->cache);
  state->uid = getuid();
  state->gid = getgid();
  state->open = nullptr;
  state->exacttimes = false;
  for (uint32_t i = 0; i < run->index->count; i++) {
    if (run->index->nodes[i].itemized) state->exacttimes = true;
  }

  fuse_lowlevel_ops ops = makeops();
  fuse_session *session = fuse_session_new(&args, &ops, sizeof ops, state);
  fuse_opt_free_args(&args);
  if (session == NULL) {
    delete state;
    return MOUNTFAILED;
  }
  state->session = session;
  if (fuse_set_signal_handlers(session) != 0) {
    fuse_session_destroy(session);
    delete state;
    return MOUNTFAILED;
  }
  fflush(stdout);
  fflush(stderr);
  if (fuse_session_mount(session, options->mountpoint) != 0) {
    fuse_remove_signal_handlers(session);
    fuse_session_destroy(session);
    delete state;
    return MOUNTFAILED;
  }
  // In the background the caller's process ends here, with the mount
  // ready; this process goes on alone.
  fuse_daemonize(options->foreground);

  int status = 0;
  state->storedonce = new (std::nothrow) std::atomic<unsigned char>[run->index->count]();
  if (state->storedonce == nullptr || createqueue(&state->queue) != 0 ||
      createcache(&state->cache, run->binding) != 0) {
    fprintf(stderr, "vaultmount: not enough memory to serve the mount\n");
    status = 1;
  } else {
    sigset_t ending;
    endingsignals(&ending);
    pthread_sigmask(SIG_BLOCK, &ending, NULL);
    int loopresult = 0;
    auto serve = [&] {
      pthread_sigmask(SIG_UNBLOCK, &ending, NULL);
      fuse_loop_config *config = fuse_loop_cfg_create();
      if (config != NULL) {
        fuse_loop_cfg_set_max_threads(config, WORKERS);
        fuse_loop_cfg_set_idle_threads(config, WORKERS);
      }
      loopresult = config != NULL ? fuse_session_loop_mt(session, config) : -ENOMEM;
      if (config != NULL) fuse_loop_cfg_destroy(config);
      stopqueue(state->queue);
    };
    std::thread loop;
    try {
      loop = std::thread(serve);
    } catch (const std::system_error &) {
      loopresult = -EAGAIN;
    }
    // This thread keyed the plug-in: it alone deciphers, until the loop
    // has answered its last request.
    if (loop.joinable()) {
      servequeue(state->queue);
      loop.join();
    }
    // The loop gives the number of the signal that ended it. A connection
    // that the kernel ended as the mount went (a lazy unmount whose last
    // reader let go) is an end too: libfuse takes ENODEV for one, and
    // ECONNABORTED for an error, which one of them comes depending on
    // timing.
    if (loopresult != 0 && loopresult != SIGINT && loopresult != SIGTERM &&
        loopresult != SIGHUP && loopresult != -ECONNABORTED) {
      status = 1;
    }
  }
  fuse_session_unmount(session);
  fuse_remove_signal_handlers(session);
  fuse_session_destroy(session);
  closeall(state);
  freequeue(state->queue);
  freecache(&state->cache);
  delete[] state->storedonce;
  delete state;
  return status;
}
