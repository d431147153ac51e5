// Shared test fixtures: scratch directories, small file helpers and running
// a built program as a user would, capturing its standard output.
#ifndef TESTS_SUPPORT_TESTUTIL_H
#define TESTS_SUPPORT_TESTUTIL_H

#include <poll.h>
#include <sys/types.h>
#include <time.h>

#include <string>
#include <vector>

namespace testutil {

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it
// when the object goes away.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir &) = delete;
  ScratchDir &operator=(const ScratchDir &) = delete;
  const std::string &path() const { return path_; }
  // path() + "/" + relative
  std::string sub(const std::string &relative) const;

 private:
  std::string path_;
};

struct RunResult {
  int status = -1;     // exit status, or 128 + signal number
  std::string output;  // everything written to standard output
  std::string errors;  // everything written to standard error
};

struct RunOptions {
  std::string cwd;                // empty: the test's own directory
  std::vector<std::string> env;   // "NAME=value" added to the environment
  std::string input;              // fed to standard input (closed after)
  std::string outputfile;         // when set, standard output goes to this
                                  // file (/dev/full, say) instead of output
};

// Reads once from each of two polled pipes that has something (output or
// its end), into its sink; a pipe at its end or failing is closed and its
// fd set to -1. Returns how many were closed.
int drainready(struct pollfd fds[2], std::string *const sinks[2]);

// Waits, up to a minute, until thread tid of process pid is blocked in
// read(2), as /proc shows its system call: 1 when it is, 0 at the bound,
// -1 where that cannot be seen (no such file, or not ours to look at).
int untilinread(pid_t pid, pid_t tid);

// Runs program with args (argv[0] is program itself unless argv0 is set).
RunResult run(const std::string &program, const std::vector<std::string> &args,
              const RunOptions &options = {});
RunResult run(const std::string &program, const std::string &argv0,
              const std::vector<std::string> &args,
              const RunOptions &options = {});

// unvault's usage text, byte for byte, for the given program name.
std::string unvaultusage(const std::string &programname);
// The usage texts of vaultgen, vaultpack and vaultcheck, byte for byte.
std::string vaultgenusage();
std::string vaultpackusage();
std::string vaultcheckusage();

// Whole-file helpers; they fail the current test on an error.
void writefile(const std::string &path, const std::string &bytes);
std::string readfile(const std::string &path);
bool exists(const std::string &path);
void makedirs(const std::string &path);

// The host time of a local date and time (seconds as given).
time_t localtimeof(int year, int month, int day, int hours, int minutes, int seconds);

// The lines of text without their line ends, in order; sorted.
std::vector<std::string> linesof(const std::string &text);
std::vector<std::string> sortedlines(const std::string &text);

// size bytes that differ with seed and look random enough for a cipher's
// input, the same for the same seed.
std::string seededbytes(size_t size, unsigned seed);

// The names in a directory (hidden ones and temporaries too), sorted;
// empty when it cannot be read.
std::vector<std::string> listdir(const std::string &dir);

// Every path below root (relative, sorted), directories with a trailing '/'.
std::vector<std::string> listtree(const std::string &root);

}  // namespace testutil

#endif  // TESTS_SUPPORT_TESTUTIL_H
