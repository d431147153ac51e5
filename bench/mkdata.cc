// mkdata: writes the benchmark's plain inputs, pseudo-random and the same on
// every run for the same arguments.
//
//   mkdata file PATH BYTES          one file of BYTES bytes
//   mkdata tree DIR COUNT MIN MAX   COUNT files of MIN..MAX bytes spread over
//                                   nested directories below DIR
//
// The tree has three levels: DIR/dNN/sNN/fNNNNN.bin, 100 files per leaf
// directory, plus one file in every dNN and sNN so that files sit at every
// depth.
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

namespace {

// xorshift64*: fast, and good enough to defeat any compression or dedup.
struct prng {
  uint64_t s;
  uint64_t next() {
    s ^= s >> 12;
    s ^= s << 25;
    s ^= s >> 27;
    return s * 2685821657736338717ull;
  }
};

void fill(prng &g, unsigned char *p, size_t n) {
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t v = g.next();
    memcpy(p + i, &v, 8);
  }
  if (i < n) {
    uint64_t v = g.next();
    memcpy(p + i, &v, n - i);
  }
}

int writefile(const char *path, prng &g, uint64_t bytes, unsigned char *buf,
              size_t bufsize) {
  FILE *f = fopen(path, "wb");
  if (f == NULL) {
    fprintf(stderr, "mkdata: %s: %s\n", path, strerror(errno));
    return 1;
  }
  int rc = 0;
  while (bytes > 0 && rc == 0) {
    size_t n = bytes < bufsize ? (size_t)bytes : bufsize;
    fill(g, buf, n);
    if (fwrite(buf, 1, n, f) != n) rc = 1;
    bytes -= n;
  }
  if (fclose(f) != 0) rc = 1;
  if (rc != 0) fprintf(stderr, "mkdata: %s: write failed\n", path);
  return rc;
}

int makedir(const char *path) {
  if (mkdir(path, 0755) != 0 && errno != EEXIST) {
    fprintf(stderr, "mkdata: %s: %s\n", path, strerror(errno));
    return 1;
  }
  return 0;
}

int maketree(const char *root, long count, long lo, long hi, unsigned char *buf,
             size_t bufsize) {
  prng g{0x5eed0fa11u};
  char path[4096];
  long made = 0;
  if (makedir(root) != 0) return 1;
  for (int d = 0; made < count; ++d) {
    snprintf(path, sizeof path, "%s/d%02d", root, d);
    if (makedir(path) != 0) return 1;
    for (int s = -1; s < 10 && made < count; ++s) {
      int per = 100;
      if (s < 0) {
        // one file directly in dNN
        snprintf(path, sizeof path, "%s/d%02d/f%05ld.bin", root, d, made);
        per = 1;
      } else {
        snprintf(path, sizeof path, "%s/d%02d/s%02d", root, d, s);
        if (makedir(path) != 0) return 1;
      }
      for (int k = 0; k < per && made < count; ++k) {
        if (s >= 0)
          snprintf(path, sizeof path, "%s/d%02d/s%02d/f%05ld.bin", root, d, s,
                   made);
        uint64_t size = (uint64_t)lo + g.next() % (uint64_t)(hi - lo + 1);
        if (writefile(path, g, size, buf, bufsize) != 0) return 1;
        ++made;
      }
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  const size_t bufsize = 1 << 20;
  unsigned char *buf = (unsigned char *)malloc(bufsize);
  if (buf == NULL) {
    fprintf(stderr, "mkdata: out of memory\n");
    return 1;
  }
  int rc = 2;
  if (argc == 4 && strcmp(argv[1], "file") == 0) {
    prng g{0xb16f11e5u};
    rc = writefile(argv[2], g, strtoull(argv[3], NULL, 10), buf, bufsize);
  } else if (argc == 6 && strcmp(argv[1], "tree") == 0) {
    long count = strtol(argv[3], NULL, 10);
    long lo = strtol(argv[4], NULL, 10);
    long hi = strtol(argv[5], NULL, 10);
    if (count > 0 && lo >= 0 && hi >= lo)
      rc = maketree(argv[2], count, lo, hi, buf, bufsize);
  }
  if (rc == 2)
    fprintf(stderr,
            "usage: mkdata file PATH BYTES | mkdata tree DIR COUNT MIN MAX\n");
  free(buf);
  return rc;
}
