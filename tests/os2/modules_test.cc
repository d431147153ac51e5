// DosLoadModule, DosQueryProcAddr, DosFreeModule, DosQueryModuleName,
// DosQueryLoadError.
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "os2/doscalls.h"
#include "os2/hostcalls.h"
#include "tests/support/testutil.h"

namespace {

const std::string kModuleDir = OS2_TEST_MODULE_DIR;
const std::string kProbe = kModuleDir + "/os2probe.dll";

TEST(LoadModule, PathErrorsAreToldApart) {
  testutil::ScratchDir dir;
  testutil::writefile(dir.sub("damaged.dll"), std::string("\x7f" "ELF garbage", 12) +
                                                  std::string(200, '\0'));
  testutil::writefile(dir.sub("empty.dll"), "");
  testutil::makedirs(dir.sub("adir.dll"));
  struct Case {
    std::string path;
    APIRET rc;
  } cases[] = {
      {dir.sub("nodir/x.dll"), ERROR_PATH_NOT_FOUND},
      {dir.sub("nodir\\x.dll"), ERROR_PATH_NOT_FOUND},
      {dir.sub("missing.dll"), ERROR_FILE_NOT_FOUND},
      {dir.sub("damaged.dll"), ERROR_BAD_EXE_FORMAT},
      {dir.sub("empty.dll"), ERROR_BAD_EXE_FORMAT},
      {dir.sub("adir.dll"), ERROR_BAD_EXE_FORMAT},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path);
    char failname[261];
    memset(failname, 'q', sizeof failname);
    HMODULE h = 0;
    EXPECT_EQ(c.rc, DosLoadModule(failname, sizeof failname, c.path.c_str(), &h));
    EXPECT_EQ(0u, h);
    ASSERT_NE(nullptr, memchr(failname, '\0', sizeof failname));
    EXPECT_NE(std::string::npos, std::string(failname).find(".dll")) << failname;
  }
  // The failing name is cut to the buffer and always ended.
  char small[5];
  memset(small, 'q', sizeof small);
  HMODULE h = 0;
  EXPECT_EQ(ERROR_FILE_NOT_FOUND,
            DosLoadModule(small, sizeof small, dir.sub("missing.dll").c_str(), &h));
  EXPECT_EQ(4u, strlen(small));
}

TEST(LoadModule, ByPathThenEntryPoints) {
  char failname[261];
  HMODULE h = 0;
  std::string backslashed = kProbe;
  for (char &c : backslashed) {
    if (c == '/') c = '\\';
  }
  ASSERT_EQ(NO_ERROR, DosLoadModule(failname, sizeof failname, backslashed.c_str(), &h));
  ASSERT_NE(0u, h);
  PFN answer = nullptr;
  ASSERT_EQ(NO_ERROR, DosQueryProcAddr(h, 0, "probe_answer", &answer));
  EXPECT_EQ(42, answer());

  // Reachable through the handle, but defined by libc, not by the module.
  for (const char *foreign : {"malloc", "printf", "snprintf", "free"}) {
    PFN pfn = nullptr;
    EXPECT_EQ(ERROR_PROC_NOT_FOUND, DosQueryProcAddr(h, 0, foreign, &pfn)) << foreign;
  }
  PFN pfn = nullptr;
  EXPECT_EQ(ERROR_PROC_NOT_FOUND, DosQueryProcAddr(h, 0, "no_such_entry", &pfn));
  EXPECT_EQ(ERROR_INVALID_ORDINAL, DosQueryProcAddr(h, 1, "probe_answer", &pfn));

  // A second load is counted; the handle stays good until the last free.
  HMODULE twice = 0;
  ASSERT_EQ(NO_ERROR, DosLoadModule(failname, sizeof failname, kProbe.c_str(), &twice));
  EXPECT_EQ(h, twice);
  EXPECT_EQ(NO_ERROR, DosFreeModule(twice));
  EXPECT_EQ(NO_ERROR, DosQueryProcAddr(h, 0, "probe_answer", &pfn));
  EXPECT_EQ(NO_ERROR, DosFreeModule(h));
  EXPECT_EQ(ERROR_INVALID_HANDLE, DosFreeModule(h));
  EXPECT_EQ(ERROR_INVALID_HANDLE, DosQueryProcAddr(h, 0, "probe_answer", &pfn));
  EXPECT_EQ(ERROR_INVALID_HANDLE, DosFreeModule(0));
  EXPECT_EQ(ERROR_INVALID_HANDLE, DosQueryProcAddr(0, 0, "probe_answer", &pfn));
}

// The loader's own words for the last failed load: what a user needs to
// tell a missing module from a damaged one.
TEST(LoadModule, LoadErrorKeepsTheLoadersMessageOfTheLastFailure) {
  testutil::ScratchDir dir;
  testutil::writefile(dir.sub("damaged.dll"), "not a shared object at all\n");
  auto message = []() {
    ULONG length = 12345;
    APIRET rc = DosQueryLoadError(nullptr, 0, &length);
    std::string text(length + 1, 'q');
    ULONG again = 0;
    EXPECT_EQ(NO_ERROR, DosQueryLoadError(text.data(), length + 1, &again));
    EXPECT_EQ(length, again);
    EXPECT_EQ(rc, length == 0 ? NO_ERROR : ERROR_BUFFER_OVERFLOW);
    EXPECT_EQ('\0', text[length]);
    text.resize(length);
    return text;
  };
  char failname[261];
  HMODULE h = 0;
  ASSERT_EQ(ERROR_FILE_NOT_FOUND,
            DosLoadModule(failname, sizeof failname, dir.sub("missing.dll").c_str(), &h));
  EXPECT_EQ(dir.sub("missing.dll") + ": " + strerror(ENOENT), message());
  ASSERT_EQ(ERROR_PATH_NOT_FOUND,
            DosLoadModule(failname, sizeof failname, dir.sub("no\\x.dll").c_str(), &h));
  EXPECT_EQ(dir.sub("no/x.dll") + ": " + strerror(ENOENT), message());

  // The loader's own text names the file and is more than its name.
  ASSERT_EQ(ERROR_BAD_EXE_FORMAT,
            DosLoadModule(failname, sizeof failname, dir.sub("damaged.dll").c_str(), &h));
  const std::string damaged = message();
  EXPECT_EQ(0u, damaged.rfind(dir.sub("damaged.dll") + ": ", 0)) << damaged;
  EXPECT_GT(damaged.size(), dir.sub("damaged.dll").size() + 2) << damaged;

  // Cut to the buffer, always ended, and the full length still told.
  char small[6];
  memset(small, 'q', sizeof small);
  ULONG length = 0;
  EXPECT_EQ(ERROR_BUFFER_OVERFLOW, DosQueryLoadError(small, sizeof small, &length));
  EXPECT_EQ(damaged.size(), length);
  EXPECT_EQ(damaged.substr(0, 5), std::string(small));
  EXPECT_EQ(ERROR_INVALID_PARAMETER, DosQueryLoadError(small, sizeof small, nullptr));
  EXPECT_EQ(ERROR_INVALID_PARAMETER, DosQueryLoadError(nullptr, 4, &length));

  // A load that succeeds leaves nothing to tell.
  ASSERT_EQ(NO_ERROR, DosLoadModule(failname, sizeof failname, kProbe.c_str(), &h));
  EXPECT_EQ("", message());
  EXPECT_EQ(NO_ERROR, DosFreeModule(h));
}

// A bare name goes through the loader's own search, which reads
// LD_LIBRARY_PATH when a process starts: each case runs a fresh process.
TEST(LoadModule, BareNameThroughTheLibraryPath) {
  testutil::ScratchDir dir;
  testutil::writefile(dir.sub("broken.dll"), "not a shared object at all");
  testutil::makedirs(dir.sub("cwd"));
  testutil::writefile(dir.sub("cwd/os2probe.dll"), testutil::readfile(kProbe));
  struct Case {
    const char *what;
    std::string name;
    std::string librarypath;
    std::string cwd;
    std::string output;
  } cases[] = {
      {"found on the path", "os2probe", kModuleDir, "",
       "rc=0 fail=\nanswer=42\nfree=0\n"},
      {"found later on the path", "os2probe", dir.path() + ":" + kModuleDir, "",
       "rc=0 fail=\nanswer=42\nfree=0\n"},
      {"not on the path", "os2probe", dir.path(), "",
       "rc=2 fail=os2probe.dll\n"},
      {"never from the current directory", "os2probe", dir.path(), dir.sub("cwd"),
       "rc=2 fail=os2probe.dll\n"},
      {"damaged on the path", "broken", dir.path() + ":" + kModuleDir, "",
       "rc=193 fail=" + dir.sub("broken.dll") + "\n"},
      {"nowhere at all", "nosuchmoduleanywhere", kModuleDir, "",
       "rc=2 fail=nosuchmoduleanywhere.dll\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    testutil::RunOptions options;
    options.env = {"LD_LIBRARY_PATH=" + c.librarypath};
    options.cwd = c.cwd;
    testutil::RunResult result = testutil::run(OS2_LOADPROBE, {c.name}, options);
    EXPECT_EQ(0, result.status) << result.errors;
    EXPECT_EQ(c.output, result.output);
  }
}

// Handle 0 is the running program: this test program's own file.
TEST(QueryModuleName, RunningProgramAndLoadedModules) {
  char real[PATH_MAX];
  ASSERT_NE(nullptr, realpath(VAULT_BIN_DIR "/os2_tests", real));
  const std::string program = real;
  char name[PATH_MAX];
  ASSERT_EQ(NO_ERROR, DosQueryModuleName(0, sizeof name, name));
  EXPECT_EQ(program, name);

  // cbName counts the ending zero: one byte less is too small and leaves
  // an empty string.
  ULONG exact = static_cast<ULONG>(program.size() + 1);
  EXPECT_EQ(NO_ERROR, DosQueryModuleName(0, exact, name));
  EXPECT_EQ(program, name);
  memset(name, 'q', sizeof name);
  EXPECT_EQ(ERROR_BAD_LENGTH, DosQueryModuleName(0, exact - 1, name));
  EXPECT_EQ('\0', name[0]);
  EXPECT_EQ(ERROR_INVALID_PARAMETER, DosQueryModuleName(0, 0, name));
  EXPECT_EQ(ERROR_INVALID_PARAMETER, DosQueryModuleName(0, sizeof name, nullptr));

  char failname[261];
  HMODULE h = 0;
  ASSERT_EQ(NO_ERROR, DosLoadModule(failname, sizeof failname, kProbe.c_str(), &h));
  ASSERT_EQ(NO_ERROR, DosQueryModuleName(h, sizeof name, name));
  EXPECT_EQ(kProbe, name);
  EXPECT_EQ(ERROR_BAD_LENGTH, DosQueryModuleName(h, 4, name));
  EXPECT_EQ(NO_ERROR, DosFreeModule(h));
  // A freed or made-up handle names nothing.
  EXPECT_EQ(ERROR_INVALID_HANDLE, DosQueryModuleName(h, sizeof name, name));
  EXPECT_EQ(ERROR_INVALID_HANDLE, DosQueryModuleName(12345, sizeof name, name));
}

// The program's path through a symbolic link, in a fresh process.
TEST(QueryModuleName, SymbolicLinksToTheProgramAreResolved) {
  testutil::ScratchDir dir;
  char real[PATH_MAX];
  ASSERT_NE(nullptr, realpath(OS2_LOADPROBE, real));
  ASSERT_EQ(0, symlink(real, dir.sub("linked").c_str()));
  testutil::RunResult result = testutil::run(dir.sub("linked"), {"--self"});
  EXPECT_EQ(0, result.status) << result.errors;
  EXPECT_EQ("self=" + std::string(real) + "\n", result.output);
}

}  // namespace
