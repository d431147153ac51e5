// A crypted data directory and a decoded data directory in a scratch
// directory, with the in-process test cipher mounted.
#ifndef TESTS_WALK_WALKFIXTURE_H
#define TESTS_WALK_WALKFIXTURE_H

#include <fcntl.h>
#include <sys/stat.h>

#include <string>

#include <gtest/gtest.h>

#include "restore/context.h"
#include "tests/support/testutil.h"
#include "tests/walk/entrybuilder.h"
#include "tests/walk/testcipher.h"

struct walkfixture {
  testutil::ScratchDir scratch;
  std::string crypted = scratch.sub("crypted");
  std::string decoded = scratch.sub("decoded");
  restorecontext ctx{};

  explicit walkfixture(int blocksize) {
    testcipher::reset(blocksize);
    testcipher::mount(&ctx);
    testutil::makedirs(crypted);
    testutil::makedirs(decoded);
  }

  entrybuilder::cipher cipher() const {
    return {testcipher::encrypt, ctx.cipherctx, ctx.rounds, ctx.blocksize};
  }

  // Writes the entry as crypted/<foundname> and returns its path.
  std::string put(const std::string &foundname, const entrybuilder::entry &e) {
    std::string path = crypted + "/" + foundname;
    testutil::writefile(path, entrybuilder::build(cipher(), e));
    return path;
  }
};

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

#endif  // TESTS_WALK_WALKFIXTURE_H
