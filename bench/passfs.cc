// The floor of a read-only FUSE file system: a passthrough of a plain
// directory through the same library vaultmount uses, doing nothing a
// file system could leave out (lstat, readdir, pread, readlink). The bench
// copies out of it beside the copy out of vaultmount, so that the mount's
// own cost is told apart from what FUSE costs any file system.
//
//   passfs ROOT MOUNTPOINT [fuse options]   (mounts in the background)
#define FUSE_USE_VERSION 31
#include <fuse.h>

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

// The root's handle: every path below it is reached relative to it.
static int rootfd = -1;

// A FUSE path ("/a/b") relative to the root ("a/b", "." for the root).
static const char *below(const char *path) {
  while (*path == '/') ++path;
  return *path == '\0' ? "." : path;
}

static int passgetattr(const char *path, struct stat *st, struct fuse_file_info *) {
  return fstatat(rootfd, below(path), st, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : -errno;
}

static int passreadlink(const char *path, char *buffer, size_t size) {
  if (size == 0) return -EINVAL;
  ssize_t n = readlinkat(rootfd, below(path), buffer, size - 1);
  if (n < 0) return -errno;
  buffer[n] = '\0';
  return 0;
}

static int passreaddir(const char *path, void *buffer, fuse_fill_dir_t fill, off_t,
                       struct fuse_file_info *, enum fuse_readdir_flags) {
  int fd = openat(rootfd, below(path), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -errno;
  DIR *dir = fdopendir(fd);
  if (dir == NULL) {
    int e = errno;
    close(fd);
    return -e;
  }
  while (struct dirent *d = readdir(dir)) {
    struct stat st;
    memset(&st, 0, sizeof st);
    st.st_ino = d->d_ino;
    st.st_mode = static_cast<mode_t>(d->d_type) << 12;
    if (fill(buffer, d->d_name, &st, 0, static_cast<fuse_fill_dir_flags>(0)) != 0) break;
  }
  closedir(dir);
  return 0;
}

static int passopen(const char *path, struct fuse_file_info *fi) {
  if ((fi->flags & O_ACCMODE) != O_RDONLY) return -EROFS;
  int fd = openat(rootfd, below(path), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -errno;
  fi->fh = static_cast<uint64_t>(fd);
  fi->keep_cache = 1;
  return 0;
}

static int passread(const char *, char *buffer, size_t size, off_t offset,
                    struct fuse_file_info *fi) {
  ssize_t n = pread(static_cast<int>(fi->fh), buffer, size, offset);
  return n < 0 ? -errno : static_cast<int>(n);
}

static int passrelease(const char *, struct fuse_file_info *fi) {
  close(static_cast<int>(fi->fh));
  return 0;
}

static void *passinit(struct fuse_conn_info *, struct fuse_config *config) {
  config->use_ino = 1;
  config->kernel_cache = 1;
  config->entry_timeout = config->attr_timeout = 3600;
  return NULL;
}

int main(int argc, char **argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: passfs ROOT MOUNTPOINT [fuse options]\n");
    return 1;
  }
  rootfd = open(argv[1], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (rootfd < 0) {
    perror(argv[1]);
    return 1;
  }
  struct fuse_operations ops;
  memset(&ops, 0, sizeof ops);
  ops.getattr = passgetattr;
  ops.readlink = passreadlink;
  ops.readdir = passreaddir;
  ops.open = passopen;
  ops.read = passread;
  ops.release = passrelease;
  ops.init = passinit;
  std::vector<char *> args = {argv[0], argv[2], const_cast<char *>("-o"),
                              const_cast<char *>("ro,default_permissions")};
  for (int i = 3; i < argc; ++i) args.push_back(argv[i]);
  return fuse_main(static_cast<int>(args.size()), args.data(), &ops, NULL);
}
