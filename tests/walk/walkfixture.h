// A crypted data directory and a decoded data directory in a scratch
// directory, with the in-process test cipher mounted.
#ifndef TESTS_WALK_WALKFIXTURE_H
#define TESTS_WALK_WALKFIXTURE_H

#include <fcntl.h>
#include <sys/stat.h>

#include <string>

#include <gtest/gtest.h>

#include "os2/doscalls.h"
#include "restore/context.h"
#include "restore/copy.h"
#include "restore/walk.h"
#include "tests/support/testutil.h"
#include "tests/walk/entrybuilder.h"
#include "tests/walk/testcipher.h"

struct walkfixture {
  testutil::ScratchDir scratch;
  std::string crypted = scratch.sub("crypted");
  std::string decoded = scratch.sub("decoded");
  restorecontext ctx{};
  restorewalk walk{};
  bool walking = false;

  explicit walkfixture(int blocksize) {
    testcipher::reset(blocksize);
    testcipher::mount(&ctx);
    testutil::makedirs(crypted);
    testutil::makedirs(decoded);
    walking = beginwalk(&walk, crypted.c_str(), decoded.c_str()) == 0;
    EXPECT_TRUE(walking);
  }
  ~walkfixture() { finish(); }

  // Restores the entry crypted/<foundname> within the fixture's walk.
  int restore(const char *foundname) { return restoreentry(foundname, &ctx, &walk); }

  // Ends the walk: the directories get their deferred status.
  void finish() {
    if (walking) endwalk(&walk);
    walking = false;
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

// Opens the entry at path as the walk does and copies it into output.
inline int copyentry(const restorecontext *ctx, const std::string &entrypath,
                     const std::string &output, FILESTATUS3 *status) {
  HFILE entry = 0;
  ULONG action = 0;
  APIRET rc = DosOpen(entrypath.c_str(), &entry, &action, 0, FILE_NORMAL,
                      OPEN_ACTION_OPEN_IF_EXISTS | OPEN_ACTION_FAIL_IF_NEW,
                      OPEN_SHARE_DENYNONE | OPEN_ACCESS_READONLY, NULL);
  EXPECT_EQ(NO_ERROR, rc) << entrypath;
  if (rc != NO_ERROR) return -1;
  int result = decryptcopy(ctx, entry, output.c_str(), status);
  DosClose(entry);
  return result;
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

#endif  // TESTS_WALK_WALKFIXTURE_H
