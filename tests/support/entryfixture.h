// A crypted data directory and a decoded data directory in a scratch
// directory, with the in-process model cipher mounted, and crypted entries
// written into it.
#ifndef TESTS_SUPPORT_ENTRYFIXTURE_H
#define TESTS_SUPPORT_ENTRYFIXTURE_H

#include <fcntl.h>
#include <sys/stat.h>

#include <string>

#include <gtest/gtest.h>

#include "base/paths.h"
#include "format/binding.h"
#include "os2/doscalls.h"
#include "tests/support/entrybuilder.h"
#include "tests/support/modelcipher.h"
#include "tests/support/testutil.h"

struct entryfixture {
  testutil::ScratchDir scratch;
  std::string crypted = scratch.sub("crypted");
  std::string decoded = scratch.sub("decoded");
  cipherbinding ctx{};

  explicit entryfixture(int blocksize) {
    modelcipher::reset(blocksize);
    modelcipher::mount(&ctx);
    testutil::makedirs(crypted);
    testutil::makedirs(decoded);
  }

  entrybuilder::cipher cipher() const {
    return {modelcipher::encrypt, ctx.cipherctx, ctx.rounds, ctx.blocksize};
  }

  // Writes the entry as crypted/<foundname> and returns its path.
  std::string put(const std::string &foundname, const entrybuilder::entry &e) {
    std::string path = crypted + "/" + foundname;
    testutil::writefile(path, entrybuilder::build(cipher(), e));
    return path;
  }
};

// Opens an existing crypted entry for reading, as the walk does.
inline HFILE openentry(const std::string &path) {
  HFILE h = 0;
  EXPECT_EQ(NO_ERROR, openexisting(path.c_str(), &h)) << path;
  return h;
}

inline struct stat statof(const std::string &path) {
  struct stat st {};
  EXPECT_EQ(0, stat(path.c_str(), &st)) << path;
  return st;
}

// Gives path the modification and access time t.
inline void settimes(const std::string &path, long long t) {
  struct timespec both[2] = {{(time_t)t, 0}, {(time_t)t, 0}};
  ASSERT_EQ(0, utimensat(AT_FDCWD, path.c_str(), both, 0)) << path;
}

#endif  // TESTS_SUPPORT_ENTRYFIXTURE_H
