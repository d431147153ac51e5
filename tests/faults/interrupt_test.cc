// Ctrl-C and SIGTERM, through the built programs: a fault hook holds the
// run in the plug-in (at a file's header, or part way into its data) and
// tells the test it is there; the test sends the signal and lets the run
// go on. The run then stops: it ends with 130 or 143 (an exit, not a death
// by the signal), its standard output ends with a whole line, standard
// error says in one line what was done and that a rerun finishes it, only
// whole files are left under their names and no temporary anywhere, the
// entries not restored keep their times; a rerun finishes the tree. On a
// terminal the progress line is erased. Both walks of unvault, and
// vaultpack with its crypted data directory.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/faults/faultfixture.h"

extern char **environ;

using namespace faults;

namespace {

// Every wait of these tests ends by this bound, failing the test.
const std::chrono::seconds kBound(60);

// A program started by the test: its pid and the read ends of its standard
// output and error (the master side of a pty when error is a terminal).
struct child {
  pid_t pid = -1;
  int fds[2] = {-1, -1};
  std::string output;
  std::string errors;
  bool exited = false;
  int code = -1;
};

// Starts program (under limitrun's alarm, so that nothing outlives a
// failed test) with env added; standard error on a fresh pty when
// terminal, else on a pipe like standard output. SIGINT and SIGTERM are at
// their defaults in it, whatever the test itself was started with.
bool start(child *c, const std::string &program, const std::vector<std::string> &args,
           const std::vector<std::string> &env, bool terminal) {
  int out[2];
  int err[2];
  if (pipe(out) != 0) return false;
  if (terminal) {
    if (openpty(&err[0], &err[1], nullptr, nullptr, nullptr) != 0) return false;
  } else if (pipe(err) != 0) {
    return false;
  }
  std::vector<std::string> argstrings = {LIMITRUN_BIN, std::to_string(kBound.count()), "-",
                                         program};
  argstrings.insert(argstrings.end(), args.begin(), args.end());
  std::vector<std::string> envstrings;
  for (char **e = environ; *e != nullptr; ++e) envstrings.push_back(*e);
  envstrings.insert(envstrings.end(), env.begin(), env.end());
  std::vector<char *> argv;
  for (std::string &a : argstrings) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char *> envp;
  for (std::string &e : envstrings) envp.push_back(e.data());
  envp.push_back(nullptr);
  c->pid = fork();
  if (c->pid == 0) {
    dup2(out[1], 1);
    dup2(err[1], 2);
    for (int fd : {out[0], out[1], err[0], err[1]}) close(fd);
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  close(out[1]);
  close(err[1]);
  c->fds[0] = out[0];
  c->fds[1] = err[0];
  return c->pid > 0;
}

// Reads what is there within ms milliseconds; a stream at its end (or a
// pty whose other side is closed) is closed. Whether any stream is open.
bool pump(child *c, int ms) {
  struct pollfd fds[2];
  std::string *sinks[2] = {&c->output, &c->errors};
  int count = 0;
  int which[2];
  for (int i = 0; i < 2; ++i) {
    if (c->fds[i] < 0) continue;
    fds[count] = {c->fds[i], POLLIN, 0};
    which[count++] = i;
  }
  if (count == 0) return false;
  if (poll(fds, (nfds_t)count, ms) <= 0) return true;
  for (int k = 0; k < count; ++k) {
    if (fds[k].revents == 0) continue;
    char buffer[4096];
    ssize_t n = read(fds[k].fd, buffer, sizeof buffer);
    if (n > 0) {
      sinks[which[k]]->append(buffer, (size_t)n);
    } else if (n == 0 || errno != EINTR) {
      close(fds[k].fd);
      c->fds[which[k]] = -1;
    }
  }
  return true;
}

// Reads both streams to their ends and reaps the child, within the bound.
void finish(child *c) {
  const auto deadline = std::chrono::steady_clock::now() + kBound;
  while (pump(c, 100)) {
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "the run did not end";
      kill(c->pid, SIGKILL);
      break;
    }
  }
  for (int &fd : c->fds) {
    if (fd >= 0) close(fd);
    fd = -1;
  }
  int status = 0;
  while (waitpid(c->pid, &status, 0) < 0 && errno == EINTR) {
  }
  c->exited = WIFEXITED(status);
  c->code = c->exited ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Whether the child has ended (it is then reaped).
bool ended(child *c) {
  int status = 0;
  if (waitpid(c->pid, &status, WNOHANG) != c->pid) return false;
  c->exited = WIFEXITED(status);
  c->code = c->exited ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return true;
}

// Waits until the hook holds the run: the FIFO has its reader. The write
// end, or -1 (the test failed).
int awaithold(child *c, const std::string &fifo) {
  const auto deadline = std::chrono::steady_clock::now() + kBound;
  for (;;) {
    int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) return fd;
    if (errno != ENXIO) {
      ADD_FAILURE() << fifo << ": " << strerror(errno);
      return -1;
    }
    if (ended(c)) {
      ADD_FAILURE() << "the run ended before the hook held it: " << c->code << "\n"
                    << c->output << c->errors;
      return -1;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "the hook never held the run";
      return -1;
    }
    pump(c, 10);
  }
}

// Waits until the terminal shows text.
bool awaitshown(child *c, const std::string &text) {
  const auto deadline = std::chrono::steady_clock::now() + kBound;
  while (c->errors.find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() > deadline || !pump(c, 50)) {
      ADD_FAILURE() << "never shown: " << text << "\n" << c->errors;
      return false;
    }
  }
  return true;
}

// Runs program held by the hook at entry hold.bin, `after` runs into it,
// signals it there, lets it go on and reads it to its end.
// whileheld, when given, looks at things while the run is held.
child interrupted(const std::string &program, const std::vector<std::string> &args,
                  std::vector<std::string> env, const std::string &fifo, int after, int sig,
                  bool terminal, const std::function<void()> &whileheld = nullptr) {
  child c;
  unlink(fifo.c_str());
  EXPECT_EQ(0, mkfifo(fifo.c_str(), 0600)) << strerror(errno);
  env.push_back("FAULTHOOK_NAME=hold.bin");
  env.push_back("FAULTHOOK_ACTION=hold");
  env.push_back("FAULTHOOK_PATH=" + fifo);
  env.push_back("FAULTHOOK_AFTER=" + std::to_string(after));
  if (!start(&c, program, args, env, terminal)) {
    ADD_FAILURE() << "cannot start " << program;
    return c;
  }
  int held = awaithold(&c, fifo);
  // On a terminal the progress line is up before the signal.
  if (held >= 0 && terminal) awaitshown(&c, " entries, ");
  if (held >= 0 && whileheld) whileheld();
  if (held >= 0) {
    EXPECT_EQ(0, kill(c.pid, sig));
    close(held);  // the hook reads its end: the run goes on
  } else {
    kill(c.pid, SIGKILL);
  }
  finish(&c);
  return c;
}

// Whether a name is of the form of the host layer's temporaries: a control
// character (C0, or C1 as UTF-8) right after the leading dot.
bool istemporary(const std::string &name) {
  return name.size() > 2 && name[0] == '.' &&
         ((unsigned char)name[1] < 0x20 || name.compare(1, 2, "\xc2\x9f") == 0);
}

size_t countlines(const std::string &text, const std::string &part) {
  size_t n = 0;
  for (const std::string &line : lines(text)) n += line.find(part) != std::string::npos;
  return n;
}

// Every path below decoded is one of the source's (no temporary, nothing
// else), every file there is the source's whole, with its recorded date.
// The regular files counted.
size_t expectonlywhole(const vault &v, const std::string &decoded) {
  size_t files = 0;
  std::vector<std::string> source = testutil::listtree(v.source);
  for (const std::string &p : testutil::listtree(decoded)) {
    EXPECT_FALSE(istemporary(std::filesystem::path(p).filename().string())) << p;
    if (std::find(source.begin(), source.end(), p) == source.end()) {
      ADD_FAILURE() << p << " is no path of the source";
      continue;
    }
    if (p.back() == '/') continue;
    ++files;
    EXPECT_TRUE(testutil::readfile(v.source + "/" + p) == testutil::readfile(decoded + "/" + p))
        << p << " is not whole";
    EXPECT_EQ(stateof(decoded + "/" + p).mtime, recordedtime()) << p;
  }
  return files;
}

void expectwholetree(const vault &v, const std::string &decoded) {
  EXPECT_EQ(testutil::listtree(v.source), testutil::listtree(decoded));
  expectonlywhole(v, decoded);
}

// The source: three directories of small files and hold.bin, 2 MiB (512
// runs of the plug-in, 8 batches of the copy), every path dated
// recordedtime().
void fill(vault *v) {
  for (int d = 0; d < 3; ++d) {
    for (int f = 0; f < 20; ++f) {
      v->put("d" + std::to_string(d) + "/f" + std::to_string(f),
             pattern(200 + 91 * f, (unsigned)(d * 50 + f)));
    }
  }
  v->put("hold.bin", pattern(2u << 20, 77));
  for (const std::string &p : testutil::listtree(v->source)) {
    setmtime(v->source + "/" + p, recordedtime());
  }
}

std::vector<std::string> shimmed(const testutil::ScratchDir &scratch, bool withouttmpfile) {
#ifdef NOTMPFILE_SHIM
  if (withouttmpfile) {
    const std::string copy = scratch.sub("notmpfile.so");
    testutil::writefile(copy, testutil::readfile(NOTMPFILE_SHIM));
    return {"LD_PRELOAD=" + copy};
  }
#else
  (void)scratch;
  (void)withouttmpfile;
#endif
  return {};
}

// Renames entries of dir until the one at entrypath (renamed along) is
// listed neither in the first nor in the last quarter, so that the walk
// meets entries before it and after it. Its position in the listing.
size_t placeinmiddle(const std::string &dir, std::string *entrypath) {
  for (int attempt = 0; attempt < 64; ++attempt) {
    std::vector<std::string> names = listing(dir);
    const std::string name = std::filesystem::path(*entrypath).filename().string();
    size_t at = (size_t)(std::find(names.begin(), names.end(), name) - names.begin());
    if (at >= names.size() / 4 && at < names.size() - names.size() / 4) return at;
    // Hash-ordered directories place a renamed entry anywhere; ordered ones
    // put it first or last: renaming it, then the first half of the
    // others, covers both.
    std::vector<std::string> renaming;
    if (attempt % 2 == 0) {
      renaming.push_back(name);
    } else {
      for (size_t i = 0; i < names.size() / 2; ++i) {
        if (names[i] != name) renaming.push_back(names[i]);
      }
    }
    for (const std::string &old : renaming) {
      const std::string renamed = old + "r";
      EXPECT_EQ(0, rename((dir + "/" + old).c_str(), (dir + "/" + renamed).c_str()));
      if (old == name) *entrypath = dir + "/" + renamed;
    }
  }
  ADD_FAILURE() << *entrypath << " stays at an end of " << dir;
  return 0;
}

// What a terminal shows after the progress line was erased ("\r\033[K"
// after the last one drawn), "\r\n" read as "\n"; a failure when the line
// stays.
std::string aftererased(const std::string &shown) {
  size_t drawn = shown.rfind(" entries, ");
  if (drawn == std::string::npos) {
    ADD_FAILURE() << "no progress line: " << shown;
    return shown;
  }
  size_t erased = shown.find("\r\033[K", drawn);
  if (erased == std::string::npos) {
    ADD_FAILURE() << "the progress line stays: " << shown;
    return shown;
  }
  std::string after = shown.substr(erased + 4);
  for (size_t at; (at = after.find("\r\n")) != std::string::npos;) after.replace(at, 2, "\n");
  return after;
}

struct restorecase {
  const char *threads;
  int sig;
  int after;            // runs into hold.bin: 0 its header, 100 its data
  bool withouttmpfile;  // files made under temporary names
  bool terminal;        // standard error on a pty
};

std::string describe(const restorecase &c) {
  return std::string("threads ") + c.threads + (c.sig == SIGINT ? ", SIGINT" : ", SIGTERM") +
         ", after " + std::to_string(c.after) + (c.withouttmpfile ? ", without O_TMPFILE" : "") +
         (c.terminal ? ", on a terminal" : "");
}

}  // namespace

TEST(Interrupt, RestoreStopsWithWholeFilesOneLineAndTheStatusAndARerunFinishes) {
  vault v;
  fill(&v);
  ASSERT_NO_FATAL_FAILURE(v.pack(FAULTHOOK_PLUGIN));
  std::string holdentry;
  for (const std::string &name : listing(v.crypted)) {
    if (stateof(v.crypted + "/" + name).size > (1 << 20)) holdentry = v.crypted + "/" + name;
  }
  ASSERT_FALSE(holdentry.empty());
  const size_t before = placeinmiddle(v.crypted, &holdentry);
  const restorecase cases[] = {
      {"1", SIGINT, 0, false, false},   {"1", SIGTERM, 100, false, false},
      {"1", SIGINT, 100, false, false}, {"4", SIGINT, 0, false, false},
      {"4", SIGTERM, 0, false, false},  {"4", SIGINT, 100, false, false},
      {"4", SIGTERM, 100, false, false}, {"1", SIGINT, 100, true, false},
      {"4", SIGTERM, 100, true, false}, {"1", SIGINT, 100, false, true},
      {"4", SIGINT, 100, false, true},
  };
  int round = 0;
  for (const restorecase &rc : cases) {
    SCOPED_TRACE(describe(rc));
#ifndef NOTMPFILE_SHIM
    if (rc.withouttmpfile) continue;  // the shim is not built in sanitizer builds
#endif
    const std::string decoded = v.scratch.sub("decoded" + std::to_string(round));
    const std::string fifo = v.scratch.sub("hold" + std::to_string(round++));
    testutil::makedirs(decoded);
    for (const std::string &name : listing(v.crypted)) setmtime(v.crypted + "/" + name, entrytime());
    std::vector<std::string> env = shimmed(v.scratch, rc.withouttmpfile);
    env.push_back(std::string("UNVAULT_THREADS=") + rc.threads);
    // Part way into its data the held file is being written: without
    // O_TMPFILE it is there under a name of its own meanwhile.
    bool seenpartway = false;
    auto whileheld = [&] {
      std::vector<std::string> source = testutil::listtree(v.source);
      for (const std::string &p : testutil::listtree(decoded)) {
        seenpartway |= std::find(source.begin(), source.end(), p) == source.end();
      }
    };
    child c = interrupted(unvaultpath(),
                          {FAULTHOOK_PLUGIN, v.key, std::to_string(kRounds), v.crypted, decoded},
                          env, fifo, rc.after, rc.sig, rc.terminal, whileheld);
    if (rc.withouttmpfile) {
      EXPECT_TRUE(seenpartway) << "no file was being written";
    }
    EXPECT_TRUE(c.exited) << "died of signal " << c.code - 128;
    EXPECT_EQ(rc.sig == SIGINT ? 130 : 143, c.code) << c.errors;
    EXPECT_TRUE(c.output.empty() || c.output.back() == '\n') << c.output;
    const std::string said = rc.terminal ? aftererased(c.errors) : c.errors;
    std::smatch m;
    ASSERT_TRUE(std::regex_match(said, m,
                                 std::regex("unvault: interrupted: ([0-9]+) files and ([0-9]+) "
                                            "directories restored, 0 kept \\(already there\\), "
                                            "0 failed; a rerun finishes the restore\n")))
        << said;
    // The counts are what the run did.
    const size_t files = expectonlywhole(v, decoded);
    EXPECT_EQ(std::stoul(m[1]), files);
    EXPECT_EQ(std::stoul(m[1]), countlines(c.output, " ... done."));
    EXPECT_EQ(std::stoul(m[2]), countlines(c.output, "Restoring directory "));
    EXPECT_EQ(lines(c.output).size(), files + std::stoul(m[2])) << c.output;
    // The serial walk restored every entry listed before the held one; the
    // parallel one no more.
    if (std::string(rc.threads) == "1") {
      EXPECT_EQ(before, lines(c.output).size()) << c.output;
    } else {
      EXPECT_GE(before, lines(c.output).size()) << c.output;
    }
    // The held file is not restored, and its entry keeps its time.
    EXPECT_FALSE(testutil::exists(decoded + "/hold.bin"));
    EXPECT_EQ(stateof(holdentry).mtime, entrytime());
    // A rerun finishes the tree.
    testutil::RunResult again = v.restore(FAULTHOOK_PLUGIN, v.crypted, decoded, "-",
                                          {std::string("UNVAULT_THREADS=") + rc.threads});
    EXPECT_EQ(0, again.status) << again.errors;
    EXPECT_EQ("", again.errors);
    expectwholetree(v, decoded);
  }
}

TEST(Interrupt, PackStopsWithWholeEntriesOneLineAndTheStatus) {
  vault v;
  fill(&v);
  const std::string vaultpack = std::string(VAULT_BIN_DIR) + "/vaultpack";
  struct packcase {
    int sig;
    int after;
    bool withouttmpfile;
    bool terminal;  // standard error on a pty
  } cases[] = {{SIGINT, 0, false, false},
               {SIGTERM, 100, false, false},
               {SIGINT, 100, true, false},
               {SIGINT, 100, false, true}};
  int round = 0;
  for (const packcase &pc : cases) {
    SCOPED_TRACE(std::string(pc.sig == SIGINT ? "SIGINT" : "SIGTERM") + ", after " +
                 std::to_string(pc.after) + (pc.withouttmpfile ? ", without O_TMPFILE" : "") +
                 (pc.terminal ? ", on a terminal" : ""));
#ifndef NOTMPFILE_SHIM
    if (pc.withouttmpfile) continue;
#endif
    const std::string crypted = v.scratch.sub("packed" + std::to_string(round));
    const std::string fifo = v.scratch.sub("hold" + std::to_string(round++));
    // Part way into its data the held entry is being written: without
    // O_TMPFILE it is there under a name of its own meanwhile.
    bool seenpartway = false;
    auto whileheld = [&] {
      for (const std::string &name : testutil::listdir(crypted)) {
        seenpartway |= !std::regex_match(name, std::regex("\\.v[0-9]{6}"));
      }
    };
    child c = interrupted(vaultpack,
                          {FAULTHOOK_PLUGIN, v.key, std::to_string(kRounds), v.source, crypted},
                          shimmed(v.scratch, pc.withouttmpfile), fifo, pc.after, pc.sig,
                          pc.terminal, whileheld);
    if (pc.withouttmpfile) {
      EXPECT_TRUE(seenpartway) << "no entry was being written";
    }
    EXPECT_TRUE(c.exited) << "died of signal " << c.code - 128;
    EXPECT_EQ(pc.sig == SIGINT ? 130 : 143, c.code) << c.errors;
    // The line of the entry being written is ended, and is the last.
    ASSERT_FALSE(c.output.empty());
    EXPECT_EQ("Packing file hold.bin ... \n", lines(c.output).back()) << c.output;
    const std::string said = pc.terminal ? aftererased(c.errors) : c.errors;
    std::smatch m;
    ASSERT_TRUE(std::regex_match(
        said, m,
        std::regex("vaultpack: interrupted: ([0-9]+) directories and ([0-9]+) files of 64 "
                   "packed into " + crypted + ", 0 failed; a rerun finishes the pack\n")))
        << said;
    // Only whole entries, named as entries: as many as said.
    const std::vector<std::string> entries = testutil::listdir(crypted);
    for (const std::string &name : entries) {
      EXPECT_TRUE(std::regex_match(name, std::regex("\\.v[0-9]{6}"))) << name;
    }
    EXPECT_EQ(entries.size(), std::stoul(m[1]) + std::stoul(m[2]));
    EXPECT_EQ(entries.size() + 1, lines(c.output).size()) << c.output;
    // Each restores whole; the held file is not among them.
    const std::string decoded = v.scratch.sub("unpacked" + std::to_string(round));
    testutil::makedirs(decoded);
    testutil::RunResult restored = v.restore(FAULTHOOK_PLUGIN, crypted, decoded);
    EXPECT_EQ(0, restored.status) << restored.output << restored.errors;
    EXPECT_EQ(std::stoul(m[2]), expectonlywhole(v, decoded));
    EXPECT_FALSE(testutil::exists(decoded + "/hold.bin"));
    // The same run again finishes the pack in that directory: the entries
    // there are kept, the rest packed, the manifest written.
    testutil::RunResult packed = testutil::run(
        vaultpack, {FAULTHOOK_PLUGIN, v.key, std::to_string(kRounds), v.source, crypted});
    EXPECT_EQ(0, packed.status) << packed.output << packed.errors;
    EXPECT_EQ(entries.size(), countlines(packed.output, " ... kept (packed by an earlier run).")) << packed.output;
    EXPECT_TRUE(testutil::exists(crypted + "/vault.manifest"));
    const std::string whole = v.scratch.sub("whole" + std::to_string(round));
    testutil::makedirs(whole);
    EXPECT_EQ(0, v.restore(FAULTHOOK_PLUGIN, crypted, whole).status);
    expectwholetree(v, whole);
  }
}

// A dry run interrupted says what it foretold so far, on either walk, and
// makes nothing.
TEST(Interrupt, DryRunStopsWithOneLineAndTheStatus) {
  vault v;
  fill(&v);
  ASSERT_NO_FATAL_FAILURE(v.pack(FAULTHOOK_PLUGIN));
  std::string holdentry;
  for (const std::string &name : listing(v.crypted)) {
    if (stateof(v.crypted + "/" + name).size > (1 << 20)) holdentry = v.crypted + "/" + name;
  }
  ASSERT_FALSE(holdentry.empty());
  const size_t before = placeinmiddle(v.crypted, &holdentry);
  int round = 0;
  for (const char *threads : {"1", "4"}) {
    SCOPED_TRACE(std::string("threads ") + threads);
    const std::string fifo = v.scratch.sub("dryhold" + std::to_string(round++));
    child c = interrupted(unvaultpath(),
                          {"--dry-run", FAULTHOOK_PLUGIN, v.key, std::to_string(kRounds),
                           v.crypted, v.decoded},
                          {std::string("UNVAULT_THREADS=") + threads}, fifo, 0, SIGINT, false);
    EXPECT_TRUE(c.exited) << "died of signal " << c.code - 128;
    EXPECT_EQ(130, c.code) << c.errors;
    EXPECT_TRUE(c.output.empty() || c.output.back() == '\n') << c.output;
    std::smatch m;
    ASSERT_TRUE(std::regex_match(
        c.errors, m,
        std::regex("unvault: interrupted: dry run, ([0-9]+) files and ([0-9]+) directories "
                   "would be restored so far, 0 kept \\(already there\\), 0 would fail; a "
                   "rerun looks at every entry\n")))
        << c.errors;
    EXPECT_EQ(std::stoul(m[1]), countlines(c.output, " ... would be restored."));
    EXPECT_EQ(std::stoul(m[2]), countlines(c.output, "Restoring directory "));
    if (std::string(threads) == "1") {
      EXPECT_EQ(before, lines(c.output).size()) << c.output;
    } else {
      EXPECT_GE(before, lines(c.output).size()) << c.output;
    }
    EXPECT_EQ(std::vector<std::string>{}, testutil::listtree(v.decoded));
  }
}
