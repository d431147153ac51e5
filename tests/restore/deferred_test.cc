// The directories' deferred status: applied at the end, the later of two
// entries of one directory having the last word, and nothing given to
// what replaced a directory meanwhile.
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "restore/deferred.h"
#include "tests/support/walkfixture.h"

namespace {

FILESTATUS3 writtenin(int year) {
  entrybuilder::stamp when{year, 6, 1, 12, 0, 0};
  return entrybuilder::makestatus(FILE_DIRECTORY, 0, when, when, when);
}

long long yearseconds(int year) { return entrybuilder::localseconds({year, 6, 1, 12, 0, 0}); }

// Which directory path names now.
FILEIDENTITY identityof(const std::string &path) {
  FILEIDENTITY identity{};
  EXPECT_EQ(NO_ERROR, DosQueryPathInfo(path.c_str(), FIL_IDENTITY, &identity, sizeof identity))
      << path;
  return identity;
}

long long mtimeof(const std::string &path) {
  struct stat st {};
  EXPECT_EQ(0, lstat(path.c_str(), &st)) << path;
  return (long long)st.st_mtime;
}

}  // namespace

TEST(DeferredDirectories, AppliedAtTheEndWithTheLaterEntryLast) {
  walkfixture f(16);
  for (const char *d : {"a", "a/b", "a/b/c", "d"}) testutil::makedirs(f.decoded + "/" + d);
  deferredlist list{};
  FILESTATUS3 s1 = writtenin(2001), s2 = writtenin(2002), s3 = writtenin(2003),
              s4 = writtenin(2004), s5 = writtenin(2005);
  auto id = [&](const char *d) { return identityof(f.decoded + "/" + d); };
  FILEIDENTITY a = id("a"), abc = id("a/b/c"), ab = id("a/b"), d = id("d");
  EXPECT_EQ(0, deferdirectory(&list, "a", &s1, &a));
  EXPECT_EQ(0, deferdirectory(&list, "a\\b\\c", &s3, &abc));
  EXPECT_EQ(0, deferdirectory(&list, "a/b", &s2, &ab));
  EXPECT_EQ(0, deferdirectory(&list, "d", &s4, &d));
  EXPECT_EQ(0, deferdirectory(&list, "a", &s5, &a));  // a second entry of "a"
  EXPECT_EQ(5u, list.count);
  // Nothing is applied before the end: a file made in a/b now does not
  // undo its status.
  testutil::writefile(f.decoded + "/a/b/file", "x");
  EXPECT_NE(yearseconds(2002), mtimeof(f.decoded + "/a/b"));
  applydeferred(&list, f.decoded.c_str());
  EXPECT_EQ(yearseconds(2005), mtimeof(f.decoded + "/a"));
  EXPECT_EQ(yearseconds(2002), mtimeof(f.decoded + "/a/b"));
  EXPECT_EQ(yearseconds(2003), mtimeof(f.decoded + "/a/b/c"));
  EXPECT_EQ(yearseconds(2004), mtimeof(f.decoded + "/d"));
  // The list is emptied and released.
  EXPECT_EQ(0u, list.count);
  EXPECT_EQ(nullptr, list.records);
}

// Between its entry and the end of the run, a directory is replaced by a
// file, by a link to a directory outside, or a level above it by such a
// link: none of them, and nothing outside, takes the status.
TEST(DeferredDirectories, WhatReplacedADirectoryGetsNothing) {
  walkfixture f(16);
  std::string outside = f.scratch.sub("outside");
  testutil::makedirs(outside + "/sub");
  const long long before = mtimeof(outside);
  const long long subbefore = mtimeof(outside + "/sub");
  testutil::writefile(f.decoded + "/file", "x");
  const long long filebefore = mtimeof(f.decoded + "/file");
  ASSERT_EQ(0, symlink(outside.c_str(), (f.decoded + "/link").c_str()));
  ASSERT_EQ(0, symlink(outside.c_str(), (f.decoded + "/up").c_str()));

  deferredlist list{};
  FILESTATUS3 s = writtenin(2001);
  // Whatever the directories were: they are gone now.
  FILEIDENTITY any = identityof(outside + "/sub");
  for (const char *d : {"file", "link", "up\\sub"}) {
    EXPECT_EQ(0, deferdirectory(&list, d, &s, &any));
  }
  applydeferred(&list, f.decoded.c_str());
  EXPECT_EQ(filebefore, mtimeof(f.decoded + "/file"));
  EXPECT_EQ(before, mtimeof(outside));
  EXPECT_EQ(subbefore, mtimeof(outside + "/sub"));
  EXPECT_NE(yearseconds(2001), mtimeof(f.decoded + "/link"));
}

// A directory moved out of the decoded tree before the end of the run is
// not reached by its path any more, and the directory put in its place is
// not the one the entry made: neither gets the status. One moved away and
// back is the same directory and gets it.
TEST(DeferredDirectories, OnlyTheDirectoryMadeGetsItsStatus) {
  walkfixture f(16);
  std::string outside = f.scratch.sub("outside");
  testutil::makedirs(outside);
  for (const char *d : {"moved", "replaced", "back"}) testutil::makedirs(f.decoded + "/" + d);
  deferredlist list{};
  FILESTATUS3 s = writtenin(2001);
  for (const char *d : {"moved", "replaced", "back"}) {
    FILEIDENTITY identity = identityof(f.decoded + "/" + d);
    EXPECT_EQ(0, deferdirectory(&list, d, &s, &identity));
  }
  ASSERT_EQ(0, rename((f.decoded + "/moved").c_str(), (outside + "/moved").c_str()));
  ASSERT_EQ(0, rename((f.decoded + "/replaced").c_str(), (outside + "/replaced").c_str()));
  testutil::makedirs(f.decoded + "/replaced");
  ASSERT_EQ(0, rename((f.decoded + "/back").c_str(), (outside + "/back").c_str()));
  ASSERT_EQ(0, rename((outside + "/back").c_str(), (f.decoded + "/back").c_str()));
  applydeferred(&list, f.decoded.c_str());
  EXPECT_NE(yearseconds(2001), mtimeof(outside + "/moved"));
  EXPECT_NE(yearseconds(2001), mtimeof(outside + "/replaced"));
  EXPECT_NE(yearseconds(2001), mtimeof(f.decoded + "/replaced"));
  EXPECT_EQ(yearseconds(2001), mtimeof(f.decoded + "/back"));
}
