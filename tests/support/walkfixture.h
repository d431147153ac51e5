// The entry fixture with a restore run begun over its two directories.
#ifndef TESTS_SUPPORT_WALKFIXTURE_H
#define TESTS_SUPPORT_WALKFIXTURE_H

#include <string>

#include <gtest/gtest.h>

#include "base/paths.h"
#include "restore/copy.h"
#include "restore/run.h"
#include "restore/walk.h"
#include "tests/support/entryfixture.h"

struct walkfixture : entryfixture {
  restorerun walk{};
  bool walking = false;

  explicit walkfixture(int blocksize) : entryfixture(blocksize) {
    walking = beginrun(&walk, crypted.c_str(), decoded.c_str()) == 0;
    EXPECT_TRUE(walking);
  }
  ~walkfixture() { finish(); }

  // Restores the entry crypted/<foundname> by the serial walk, within the
  // fixture's run.
  int restore(const char *foundname) { return restoreentry(foundname, &ctx, &walk); }

  // Ends the run: the directories get their deferred status.
  void finish() {
    if (walking) endrun(&walk);
    walking = false;
  }
};

// Opens the entry at path as the walk does and copies it into output.
inline int copyentry(const cipherbinding *ctx, const std::string &entrypath,
                     const std::string &output, FILESTATUS3 *status) {
  HFILE entry = 0;
  APIRET rc = openexisting(entrypath.c_str(), &entry);
  EXPECT_EQ(NO_ERROR, rc) << entrypath;
  if (rc != NO_ERROR) return -1;
  int result = decryptcopy(ctx, entry, output.c_str(), status);
  DosClose(entry);
  return result;
}

#endif  // TESTS_SUPPORT_WALKFIXTURE_H
