/*
 * Keeps one process-wide cipher record, which setupcipher fills from a selector byte and publishes
 * through cipherfn and the caller's binding. The pattern, plaintext and encipher helpers read the
 * same record, so setupcipher must come first (until then the block size is 0 and they would
 * divide by it), and a later call changes their answers. The file helpers do not touch it;
 * readbytes returns false on failure, while failed creation, writing, listing or removal ends in
 * fuzzfail.
 */
#include "fuzz/harness.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

const int16_t fuzzblocksizes[] = {VAULT_TEST_BLOCKSIZES};
const size_t fuzzblocksizecount = sizeof fuzzblocksizes / sizeof fuzzblocksizes[0];
// The selector's four bits name one of them.
static_assert(sizeof fuzzblocksizes / sizeof fuzzblocksizes[0] <= 16,
              "more block sizes than a selector can name");

namespace {

// The cipher in use. The context buffer handed to the restore is this
// record's own key pattern, so decrypt can tell it was given the right one.
struct fuzzcipher {
  int16_t blocksize;
  int32_t rounds;
  uint8_t pattern[CIPHERPLUGIN_MAXBLOCKSIZE];
};
fuzzcipher cipher;

int32_t fuzzinitcrypt(int16_t *blocksize, int16_t *keylen, int16_t *ctxsize) {
  *blocksize = cipher.blocksize;
  *keylen = 16;
  *ctxsize = static_cast<int16_t>(sizeof cipher.pattern);
  return 0;
}

int32_t fuzzsetkey(char *, void *) { return 0; }

// XOR undoes itself, so this one function serves as both encrypt and decrypt.
int32_t fuzzcrypt(void *buf, void *cipherctx, int32_t rounds, int32_t len) {
  if (cipherctx != cipher.pattern) fuzzfail("cipher called with a foreign context");
  if (rounds != cipher.rounds) fuzzfail("cipher called with %d rounds, not %d", rounds, cipher.rounds);
  if (len < 0 || len % cipher.blocksize != 0)
    fuzzfail("cipher handed %d bytes, not whole blocks of %d", len, cipher.blocksize);
  uint8_t *p = static_cast<uint8_t *>(buf);
  for (int32_t i = 0; i < len; i++) p[i] ^= cipher.pattern[i % cipher.blocksize];
  // The test sees the byte after the XOR, and buf stays transformed even when the failure result
  // is returned. With pattern[0] at 0x5A, a stored 0xA5 becomes 0xFF and fails; len > 0 keeps an
  // empty run from being read.
  return len > 0 && p[0] == DECRYPTFAILBYTE ? DECRYPTFAILRESULT : 0;
}

}  // namespace

void setupcipher(uint8_t selector, cipherbinding *binding) {
  int16_t b = fuzzblocksizes[(selector & 0x0F) % fuzzblocksizecount];
  bool xorcipher = (selector & 0x10) != 0;
  cipher.blocksize = b;
  // Three bits give 1 to 8 rounds: selector 0x30 means size index 0, XOR and 2 rounds.
  cipher.rounds = 1 + (selector >> 5);
  for (size_t j = 0; j < sizeof cipher.pattern; j++)
    cipher.pattern[j] = xorcipher ? static_cast<uint8_t>(0x5A + 13 * j) : 0;

  cipherfn.initcrypt = fuzzinitcrypt;
  cipherfn.setkey = fuzzsetkey;
  cipherfn.encrypt = fuzzcrypt;
  cipherfn.decrypt = fuzzcrypt;

  memset(binding, 0, sizeof *binding);
  binding->cipherctx = cipher.pattern;
  binding->blocksize = b;
  binding->keylen = 16;
  binding->ctxsize = static_cast<int16_t>(sizeof cipher.pattern);
  binding->rounds = static_cast<int16_t>(cipher.rounds);
  setgeometry(binding);
}

uint8_t makeselector(int16_t blocksize, bool xorcipher, int rounds) {
  size_t index = 0;
  while (index < fuzzblocksizecount && fuzzblocksizes[index] != blocksize) index++;
  if (index == fuzzblocksizecount) fuzzfail("no block size %d among the fuzz sizes", blocksize);
  // Only rounds 1 to 8 survive the three bits; 9 would come back as 1. Index 2 with XOR and 2
  // rounds gives 0x32.
  return static_cast<uint8_t>(index | (xorcipher ? 0x10 : 0) | ((rounds - 1) & 7) << 5);
}

uint8_t patternbyte(size_t j) { return cipher.pattern[j % cipher.blocksize]; }

uint8_t plaindatabyte(const uint8_t *data, size_t length, size_t x) {
  size_t b = static_cast<size_t>(cipher.blocksize);
  size_t blockstart = x / b * b;
  // With 16-byte blocks and length 40, offset 20 lies in a whole block and is deciphered; offset
  // 35 lies in the block from 32, which would need 48 bytes.
  if (blockstart + b <= length) return data[x] ^ patternbyte(x);
  return data[x];
}

void encipher(uint8_t *buf, size_t length) {
  // The result is ignored: an enciphered first byte of 0xFF yields the failure value although the
  // buffer is complete.
  fuzzcrypt(buf, cipher.pattern, cipher.rounds, static_cast<int32_t>(length));
}

void fuzzfail(const char *what, ...) {
  va_list args;
  va_start(args, what);
  fputs("\nfuzz check failed: ", stderr);
  vfprintf(stderr, what, args);
  fputc('\n', stderr);
  va_end(args);
  abort();
}

std::string makescratch(const char *prefix) {
  const char *base = getenv("TMPDIR");
  std::string templ = std::string(base && *base ? base : "/tmp") + "/" + prefix + ".XXXXXX";
  // mkdtemp overwrites the X characters in place, so it needs a writable, zero-terminated copy.
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) fuzzfail("mkdtemp %s: %s", templ.c_str(), strerror(errno));
  return buf.data();
}

void removetree(const std::string &path) {
  struct stat st;
  // lstat does not follow symbolic links, so a link is itself unlinked and its target left alone.
  if (lstat(path.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    chmod(path.c_str(), 0700);
    // listnames has closed the directory before the recursion starts, so deep trees do not pile up
    // open descriptors.
    for (const std::string &name : listnames(path)) removetree(path + "/" + name);
    if (rmdir(path.c_str()) != 0) fuzzfail("rmdir %s: %s", path.c_str(), strerror(errno));
  } else if (unlink(path.c_str()) != 0) {
    fuzzfail("unlink %s: %s", path.c_str(), strerror(errno));
  }
}

void writebytes(const std::string &path, const uint8_t *data, size_t size) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) fuzzfail("create %s: %s", path.c_str(), strerror(errno));
  size_t done = 0;
  while (done < size) {
    ssize_t n = write(fd, data + done, size - done);
    if (n <= 0) fuzzfail("write %s: %s", path.c_str(), strerror(errno));
    done += static_cast<size_t>(n);
  }
  close(fd);
}

bool readbytes(const std::string &path, std::string *into) {
  into->clear();
  int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return false;
  char buf[16384];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) {
      close(fd);
      // The bytes read before the error stay in into.
      return false;
    }
    if (n == 0) break;
    into->append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return true;
}

std::vector<std::string> listnames(const std::string &dir) {
  std::vector<std::string> names;
  DIR *d = opendir(dir.c_str());
  if (d == nullptr) fuzzfail("opendir %s: %s", dir.c_str(), strerror(errno));
  while (struct dirent *e = readdir(d)) {
    // Without this test removetree would recurse into the directory itself and its parent.
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}
