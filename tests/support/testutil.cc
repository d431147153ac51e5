/*
 * Runs built programs for the tests and supplies files, expected texts and data to check them
 * with. The short form of run hands over to the long one, which forks, ties three pipes to the
 * child, feeds its input, lets drainready collect output and errors until both pipes have ended,
 * and then waits for the child. Where writefile, readfile or makedirs fails, the current test is
 * marked as failed and execution goes on. In contrast, listdir, listtree and untilinread record no
 * failure, so their callers must judge the result.
 */
#include "tests/support/testutil.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

// Handed to execve by run, after putenv has changed it in the child; the test's own environment
// stays as it was.
extern char **environ;

namespace testutil {

ScratchDir::ScratchDir() {
  const char *base = getenv("TMPDIR");
  std::string templ = std::string(base && *base ? base : "/tmp") + "/vaulttest.XXXXXX";
  // mkdtemp writes the chosen name over the X's, so it needs a writable copy with its own
  // terminating null.
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp: " << strerror(errno);
  }
  path_ = buf.data();
}

ScratchDir::~ScratchDir() {
  if (path_.empty()) return;
  // Give back write permission first so that read-only files and
  // directories left by a test can be removed.
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // chmod follows symbolic links, so links are skipped; otherwise the mode of something outside
    // the tree could change. A directory gets its mode before increment steps into it, which lets
    // the walk enter one that a test had closed.
    if (!it->is_symlink(ec)) chmod(it->path().c_str(), 0700);
  }
  chmod(path_.c_str(), 0700);
  // Passing ec keeps a filesystem error from being thrown out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

std::string ScratchDir::sub(const std::string &relative) const {
  return path_ + "/" + relative;
}

// One call takes at most 65536 bytes from a pipe; longer output needs further rounds of poll, so
// the caller loops until the returned counts add up to the pipes it opened.
int drainready(struct pollfd fds[2], std::string *const sinks[2]) {
  int ended = 0;
  for (int i = 0; i < 2; ++i) {
    // A pipe closed in an earlier round has fd -1, which poll ignores as well. Any event leads to
    // a read, since a hang-up without data must still be seen as the end.
    if (fds[i].fd < 0 || fds[i].revents == 0) continue;
    char buf[65536];
    ssize_t n = read(fds[i].fd, buf, sizeof buf);
    if (n > 0) {
      // An interrupted read closes nothing and counts nothing; the next round tries again.
      sinks[i]->append(buf, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      close(fds[i].fd);
      // The number may be reused by a later open, so it must not be polled or closed here again.
      fds[i].fd = -1;
      ++ended;
    }
  }
  return ended;
}

RunResult run(const std::string &program, const std::vector<std::string> &args,
              const RunOptions &options) {
  return run(program, program, args, options);
}

// The result keeps status -1 when the pipes cannot be made. Setup failures in the child come back
// as exit statuses: 125 for the output file, 126 for the directory and 127 for execve, so a
// program that returns these itself looks the same.
RunResult run(const std::string &program, const std::string &argv0,
              const std::vector<std::string> &args, const RunOptions &options) {
  RunResult result;
  int out[2], err[2], in[2];
  if (pipe(out) != 0 || pipe(err) != 0 || pipe(in) != 0) {
    ADD_FAILURE() << "pipe: " << strerror(errno);
    return result;
  }
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    // The file takes the place of the pipe as descriptor 1, so result.output stays empty. It is
    // opened before chdir, and a relative name therefore counts from the test's own directory.
    if (!options.outputfile.empty()) {
      int fd = open(options.outputfile.c_str(), O_WRONLY | O_CLOEXEC);
      if (fd < 0 || dup2(fd, 1) < 0) _exit(125);
      close(fd);
    }
    // The copies on 0, 1 and 2 remain. If the child kept in[1], it would hold its own input open
    // and never read an end of file.
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(126);
    // putenv keeps the pointer instead of copying the text, hence the strdup. An entry with a name
    // already present replaces the old value.
    for (const std::string &e : options.env) putenv(strdup(e.c_str()));
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(argv0.c_str()));
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    // There is no PATH search, and a relative program path is resolved after the chdir above.
    // execve returns only on failure.
    execve(program.c_str(), argv.data(), environ);
    _exit(127);
  }
  // The parent must drop its write ends of out and err, or the pipes would never report their end
  // and the loop below would not finish.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  if (!options.input.empty()) {
    // A child that exits without reading its input would otherwise kill the test process with
    // SIGPIPE; now the write just returns an error.
    signal(SIGPIPE, SIG_IGN);
    ssize_t ignored = write(in[1], options.input.data(), options.input.size());
    (void)ignored;
  }
  close(in[1]);
  // Drain both pipes together so that neither can fill up and stall the child.
  struct pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string *sinks[2] = {&result.output, &result.errors};
  int open = 2;
  while (open > 0) {
    // There is no time limit: the loop lasts as long as some process holds a write end of either
    // pipe.
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    open -= drainready(fds, sinks);
  }
  int status = 0;
  // Waiting comes after draining, because a child blocked on a full pipe would never exit.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) {
    result.status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    // A child killed by SIGKILL, signal 9, gives 137, as a shell would show it.
    result.status = 128 + WTERMSIG(status);
  }
  return result;
}

// Programs' output is compared with this text, so spaces and line ends count. A doubled backslash
// in the source is a single one in the text.
std::string unvaultusage(const std::string &programname) {
  return "\nCipher plugin restore utility\n"
         "\nUsage:\n\n" +
         programname +
         " <cipher> <key> <round> <crypted data path> <decoded data path>\n\n"
         "Where:\n\n"
         "cipher            - name (searches in .\\vaultmods\\ciphers and LIBPATH)\n"
         "                    or full path to cipher dll.\n"
         "key               - full path to key file.\n"
         "round             - the number of crypting rounds (1 - 10).\n"
         "crypted data path - full path to the directory where the crypted data\n"
         "                    is located.\n"
         "decoded data path - full path to the directory where the decoded data\n"
         "                    will be placed\n";
}

std::string vaultgenusage() {
  return "Key generator for Cipher Plugin\n"
         "Format: keygen [keylen]\n"
         " Where keylen - size of key in bytes ( <= 1000 bytes).\n";
}

std::string vaultpackusage() {
  return "\nCipher plugin pack utility\n"
         "\nUsage:\n\n"
         "vaultpack <cipher> <key> <round> <source dir> <crypted data path>\n\n"
         "Where:\n\n"
         "cipher            - name (searches in .\\vaultmods\\ciphers and LIBPATH)\n"
         "                    or full path to cipher dll.\n"
         "key               - full path to key file.\n"
         "round             - the number of crypting rounds (1 - 10).\n"
         "source dir        - the directory tree to pack.\n"
         "crypted data path - an empty or missing directory that receives\n"
         "                    the crypted entries.\n";
}

std::string vaultcheckusage() {
  return "\nCipher plugin check utility\n"
         "\nUsage:\n\n"
         "vaultcheck <cipher> [<key>]\n\n"
         "Where:\n\n"
         "cipher            - name (searches in .\\vaultmods\\ciphers and LIBPATH)\n"
         "                    or full path to cipher dll.\n"
         "key               - full path to key file; without it a random key of\n"
         "                    the cipher's key length is used.\n";
}

void writefile(const std::string &path, const std::string &bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!f) ADD_FAILURE() << "cannot write " << path;
}

std::string readfile(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) {
    ADD_FAILURE() << "cannot read " << path;
    return {};
  }
  std::ostringstream s;
  // For an empty file this sets the fail state of s, yet str() still gives the empty string
  // wanted.
  s << f.rdbuf();
  return s.str();
}

bool exists(const std::string &path) {
  struct stat st;
  // lstat looks at the link itself, so a dangling symbolic link counts as existing.
  return lstat(path.c_str(), &st) == 0;
}

void makedirs(const std::string &path) {
  std::error_code ec;
  // A directory that is already there is no error.
  std::filesystem::create_directories(path, ec);
  if (ec) ADD_FAILURE() << "cannot create " << path << ": " << ec.message();
}

std::vector<std::string> listtree(const std::string &root) {
  std::vector<std::string> paths;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    std::string rel = std::filesystem::relative(it->path(), root, ec).string();
    // is_directory follows links, so the second test is what keeps a link to a directory from
    // getting the slash.
    if (it->is_directory(ec) && !it->is_symlink(ec)) rel += "/";
    paths.push_back(rel);
  }
  std::sort(paths.begin(), paths.end());
  return paths;
}

time_t localtimeof(int year, int month, int day, int hours, int minutes, int seconds) {
  struct tm local = {};
  local.tm_year = year - 1900;
  local.tm_mon = month - 1;
  local.tm_mday = day;
  local.tm_hour = hours;
  local.tm_min = minutes;
  local.tm_sec = seconds;
  // A negative value lets mktime work out whether daylight saving time applies on that date.
  local.tm_isdst = -1;
  return mktime(&local);
}

std::vector<std::string> linesof(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  // A final line end adds no empty line, but an empty line inside is kept: "a\n\nb\n" gives "a",
  // "" and "b".
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<std::string> sortedlines(const std::string &text) {
  std::vector<std::string> lines = linesof(text);
  std::sort(lines.begin(), lines.end());
  return lines;
}

std::string seededbytes(size_t size, unsigned seed) {
  std::string s(size, '\0');
  unsigned x = seed * 2654435761u + 1;
  for (size_t i = 0; i < size; i++) {
    // The unsigned arithmetic wraps by design. Bits 16 to 23 are taken because the low bits of
    // such a generator repeat quickly. With seed 0, x starts at 1, becomes 0x41c67ea6, and the
    // first byte is 0xc6.
    x = x * 1103515245u + 12345u;
    s[i] = (char)(x >> 16);
  }
  return s;
}

std::vector<std::string> listdir(const std::string &dir) {
  std::vector<std::string> names;
  DIR *d = opendir(dir.c_str());
  if (d == nullptr) return names;
  while (struct dirent *e = readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

int untilinread(pid_t pid, pid_t tid) {
  const std::string path =
      "/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/syscall";
  const auto bound = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (std::chrono::steady_clock::now() < bound) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    char text[64] = {};
    ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    if (n <= 0) return -1;
    char *end = nullptr;
    long number = strtol(text, &end, 10);
    // The kernel writes the word "running" for a thread that is not blocked. strtol then returns
    // 0, which is the number of read on x86-64, so the test of end is needed to tell the two
    // apart.
    if (end != text && number == SYS_read) return 1;
    usleep(100);
  }
  return 0;
}

}  // namespace testutil
