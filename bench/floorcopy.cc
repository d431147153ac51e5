// floorcopy: the floor of a whole-file restore of a plain tree, for the
// benchmark. It copies SRC into DST (an empty directory) with exactly the
// per-file steps of the restore and nothing else: open, fstat, read, a
// file without a name made in the target's directory (O_TMPFILE), write,
// futimens, linkat AT_EMPTY_PATH, close. Directories are made first, by
// one thread; then each of THREADS threads takes 64 consecutive files of
// the listing at a time.
//
//   floorcopy THREADS SRC DST
//
// Regular files and directories only; exit status 0 when every file was
// copied, 1 otherwise (the first failure is named on standard error).
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

#define TAKE 64                     // consecutive files a thread takes at once
#define BUFFERSIZE (1024u * 1024u)  // a larger file goes through in pieces

struct job {
  int srcroot = -1;
  int dstroot = -1;
  std::vector<std::string> files;    // relative to the roots
  std::vector<std::string> parents;  // each file's directory ("." at the top)
  std::atomic<size_t> next{0};
  std::atomic<int> failed{0};
};

// Lists dir (relative to root, "" for the root) depth first: directories
// into dirs before the files below them, files into the job.
int list(job *j, const std::string &dir, std::vector<std::string> *dirs) {
  int fd = openat(j->srcroot, dir.empty() ? "." : dir.c_str(),
                  O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  DIR *d = fdopendir(fd);
  if (d == nullptr) {
    close(fd);
    return errno;
  }
  std::vector<std::string> subdirs;
  for (struct dirent *e; (e = readdir(d)) != nullptr;) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    std::string path = dir.empty() ? e->d_name : dir + "/" + e->d_name;
    if (e->d_type == DT_DIR) {
      subdirs.push_back(path);
    } else if (e->d_type == DT_REG) {
      j->files.push_back(path);
      j->parents.push_back(dir.empty() ? "." : dir);
    }
  }
  closedir(d);
  for (const std::string &sub : subdirs) {
    dirs->push_back(sub);
    int rc = list(j, sub, dirs);
    if (rc != 0) return rc;
  }
  return 0;
}

void fail(job *j, const char *what, const std::string &path) {
  if (j->failed.exchange(1) == 0) fprintf(stderr, "floorcopy: %s %s: %s\n", what, path.c_str(),
                                          strerror(errno));
}

// The restore's steps for one file.
void copyone(job *j, size_t index, char *buffer) {
  const std::string &path = j->files[index];
  int in = openat(j->srcroot, path.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return fail(j, "open", path);
  struct stat st;
  if (fstat(in, &st) != 0) {
    close(in);
    return fail(j, "fstat", path);
  }
  int out = openat(j->dstroot, j->parents[index].c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC,
                   st.st_mode & 07777);
  if (out < 0) {
    close(in);
    return fail(j, "create", path);
  }
  off_t left = st.st_size;
  int ok = 1;
  do {
    ssize_t got = read(in, buffer, BUFFERSIZE);
    if (got < 0) {
      ok = 0;
      break;
    }
    if (got == 0) break;
    if (write(out, buffer, (size_t)got) != got) {
      ok = 0;
      break;
    }
    left -= got;
  } while (left > 0);
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  if (ok && futimens(out, times) != 0) ok = 0;
  if (ok && linkat(out, "", j->dstroot, path.c_str(), AT_EMPTY_PATH) != 0) ok = 0;
  if (!ok) fail(j, "copy", path);
  close(out);
  close(in);
}

void worker(job *j) {
  char *buffer = (char *)malloc(BUFFERSIZE);
  if (buffer == nullptr) {
    j->failed.store(1);
    return;
  }
  const size_t count = j->files.size();
  for (;;) {
    size_t first = j->next.fetch_add(TAKE);
    if (first >= count) break;
    size_t last = first + TAKE < count ? first + TAKE : count;
    for (size_t index = first; index < last; index++) copyone(j, index, buffer);
  }
  free(buffer);
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 4 || atoi(argv[1]) < 1) {
    fprintf(stderr, "usage: floorcopy THREADS SRC DST\n");
    return 2;
  }
  const int threads = atoi(argv[1]);
  job j;
  j.srcroot = open(argv[2], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  j.dstroot = open(argv[3], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (j.srcroot < 0 || j.dstroot < 0) {
    fprintf(stderr, "floorcopy: %s: %s\n", j.srcroot < 0 ? argv[2] : argv[3], strerror(errno));
    return 1;
  }
  std::vector<std::string> dirs;
  int rc = list(&j, "", &dirs);
  if (rc != 0) {
    fprintf(stderr, "floorcopy: listing %s: %s\n", argv[2], strerror(rc));
    return 1;
  }
  for (const std::string &dir : dirs) {
    if (mkdirat(j.dstroot, dir.c_str(), 0755) != 0 && errno != EEXIST) {
      fprintf(stderr, "floorcopy: mkdir %s: %s\n", dir.c_str(), strerror(errno));
      return 1;
    }
  }
  std::vector<std::thread> pool;
  for (int i = 0; i < threads; i++) pool.emplace_back(worker, &j);
  for (std::thread &t : pool) t.join();
  close(j.srcroot);
  close(j.dstroot);
  return j.failed.load() ? 1 : 0;
}
