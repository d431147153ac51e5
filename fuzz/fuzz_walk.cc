// Fuzz target: the restore walk over a crypted data directory of entries
// made from the input, with the check that nothing reaches outside the
// decoded data directory and no existing file changes.
//
// The input is a selector byte (see harness.h) and up to MAXENTRIES crypted
// entries joined by ENTRYSEPARATOR; they become the hidden files ".e0",
// ".e1", ... of a fresh crypted data directory. The cipher is the identity
// or a fixed XOR pattern, so an input easily carries chosen relative paths
// such as "..\\x".
//
// Layout, below a per-process scratch directory, the walk running with the
// current directory at the bottom of a chain of DEPTH directories "d":
//   d/d/.../d/c/              the crypted data directory
//   d/d/.../d/j/              the jail
//   d/d/.../d/j/sentinel      known contents and dates
//   d/d/.../d/j/decoded/      the decoded data directory
//   d/d/.../d/j/decoded/keep  a file that exists before the walk
// and symbolic links in both directories (to the sentinel, to the jail, to
// nowhere, to themselves), which the walk must never follow:
//   c/.l0 .. c/.l3            hidden, so the listing meets them as entries
//   j/decoded/lf ld dangle loop
// The walk is handed the relative paths "c" and "j\\decoded". A relative path
// holds at most 259 characters, so even one made only of ".." components
// cannot climb out of the chain: whatever escapes the decoded data directory
// lands inside the scratch directory, where the checks after every input
// find it.
//
// An attacker renames the two directories while the walk runs, at one
// decrypt call that the input chooses (its bytes' sum; 0 for none): the
// decoded data directory is renamed to "decoded.away" and a link to
// j/outside (an empty directory with known dates) put in its place; the
// crypted data directory is renamed to "c.away" and a link to j/decoy put
// in its place, a directory holding a copy of every entry under its name
// with known dates. Whatever the walk does after that must reach the
// directories it was handed, never what now bears their names: outside
// stays empty and undated, and no decoy is opened to be reset. The
// attack is undone before the checks below.
//
// After the walk: the jail holds only "decoded", the sentinel, "outside"
// and "decoy",
// the sentinel and "keep" are unchanged, no level of the chain above the
// walk's directory has changed at all, and the crypted entries keep their
// bytes.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "fuzz/harness.h"
#include "restore/run.h"

namespace {

const int DEPTH = 96;
const size_t MAXENTRIES = 8;

const char SENTINELTEXT[] = "sentinel: nothing may touch this file\n";
const char KEEPTEXT[] = "keep: this file existed before the walk\n";
const time_t SENTINELTIME = 981173106;  // 2001-02-03 04:05:06 UTC
const time_t KEEPTIME = 1234567890;     // 2009-02-13 23:31:30 UTC

std::string scratch;   // the per-process scratch directory
std::string bottom;    // the directory the walk runs in, absolute
std::string startdir;  // the current directory to return to
struct timespec sentinelchanged;

// The links of both directories and what each points to.
const char *const CRYPTEDLINKS[][2] = {
    {".l0", "../j/sentinel"}, {".l1", "../j"}, {".l2", "nowhere"}, {".l3", ".l3"}};
const char *const DECODEDLINKS[][2] = {
    {"lf", "../sentinel"}, {"ld", ".."}, {"dangle", "nowhere"}, {"loop", "loop"}};

void makelinks(const std::string &dir, const char *const (*links)[2], size_t count) {
  for (size_t i = 0; i < count; i++) {
    std::string path = dir + "/" + links[i][0];
    if (symlink(links[i][1], path.c_str()) != 0) fuzzfail("symlink %s", path.c_str());
  }
}

// Each link is still there, still a link, pointing where it did.
void checklinks(const std::string &dir, const char *const (*links)[2], size_t count) {
  for (size_t i = 0; i < count; i++) {
    std::string path = dir + "/" + links[i][0];
    char target[256];
    ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
    if (n < 0) fuzzfail("%s is no longer a link", path.c_str());
    target[n] = '\0';
    if (strcmp(target, links[i][1]) != 0) fuzzfail("%s points elsewhere", path.c_str());
  }
}

void cleanup() { removetree(scratch); }

void makedir(const std::string &path) {
  if (mkdir(path.c_str(), 0755) != 0) fuzzfail("mkdir %s", path.c_str());
}

// Writes a file with known contents and dates; returns its change time.
struct timespec makefile(const std::string &path, const char *text, time_t when) {
  writebytes(path, reinterpret_cast<const uint8_t *>(text), strlen(text));
  struct timespec times[2] = {{when, 0}, {when, 0}};
  if (utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) fuzzfail("utimensat %s", path.c_str());
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) fuzzfail("stat %s", path.c_str());
  return st.st_ctim;
}

// The file is as makefile left it: nothing wrote to it or set its status.
void checkfile(const std::string &path, const char *text, time_t when,
               const struct timespec &changed) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) fuzzfail("%s is gone", path.c_str());
  if (!S_ISREG(st.st_mode)) fuzzfail("%s is no longer a regular file", path.c_str());
  if (st.st_ctim.tv_sec != changed.tv_sec || st.st_ctim.tv_nsec != changed.tv_nsec)
    fuzzfail("%s: status or contents were changed", path.c_str());
  if ((st.st_mode & 07777) != 0644)
    fuzzfail("%s: mode changed to %o", path.c_str(), st.st_mode & 07777);
  if (st.st_mtime != when)
    fuzzfail("%s: last write time changed to %lld", path.c_str(), (long long)st.st_mtime);
  std::string got;
  if (!readbytes(path, &got) || got != text) fuzzfail("%s: contents changed", path.c_str());
}

void checknames(const std::string &dir, const std::vector<std::string> &expected) {
  std::vector<std::string> names = listnames(dir);
  if (names != expected) {
    std::string list;
    for (const std::string &n : names) list += " \"" + n + "\"";
    fuzzfail("%s holds:%s", dir.c_str(), list.c_str());
  }
}

// The levels of the chain above the walk's directory, with the status each
// had before the first input. Anything created in a level, and any change of
// its own dates, shows in its change time.
struct chainlevel {
  std::string path;
  struct timespec changed;
};
std::vector<chainlevel> chain;

struct timespec changetime(const std::string &path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    fuzzfail("%s is no longer a directory", path.c_str());
  return st.st_ctim;
}

void recordchain() {
  std::string level = bottom;
  while (level != scratch) {
    level.resize(level.rfind('/'));
    chain.push_back({level, changetime(level)});
  }
}

void checkchain() {
  for (const chainlevel &level : chain) {
    struct timespec now = changetime(level.path);
    if (now.tv_sec != level.changed.tv_sec || now.tv_nsec != level.changed.tv_nsec) {
      checknames(level.path, {"d"});
      fuzzfail("%s was changed", level.path.c_str());
    }
  }
}

// The attacker: at decrypt call number attackat (from 1; 0: never) it swaps
// both directories for links, once.
const time_t OUTSIDETIME = 946684800;  // 2000-01-01 00:00:00 UTC
std::atomic<unsigned> decryptcalls{0};
unsigned attackat = 0;
std::atomic<bool> attacked{false};
decrypt_fn *realdecrypt = nullptr;

void swapforlink(const char *name, const char *away, const char *target) {
  if (rename(name, away) != 0) fuzzfail("attacker: rename %s", name);
  if (symlink(target, name) != 0) fuzzfail("attacker: symlink %s", name);
}

int32_t attackingdecrypt(void *buf, void *ctx, int32_t rounds, int32_t len) {
  if (decryptcalls.fetch_add(1) + 1 == attackat && !attacked.exchange(true)) {
    swapforlink("j/decoded", "j/decoded.away", "outside");
    swapforlink("c", "c.away", "j/decoy");
  }
  return realdecrypt(buf, ctx, rounds, len);
}

// Puts both directories back under their names.
void undoattack() {
  if (!attacked.load()) return;
  if (unlink("j/decoded") != 0 || rename("j/decoded.away", "j/decoded") != 0)
    fuzzfail("undoing the attack on j/decoded");
  if (unlink("c") != 0 || rename("c.away", "c") != 0) fuzzfail("undoing the attack on c");
}

// Splits the entries part of an input at each separator.
std::vector<std::string> splitentries(const uint8_t *data, size_t size) {
  std::vector<std::string> entries;
  std::string all(reinterpret_cast<const char *>(data), size);
  size_t start = 0;
  while (entries.size() < MAXENTRIES) {
    size_t at = all.find(ENTRYSEPARATOR, start);
    if (at == std::string::npos || entries.size() + 1 == MAXENTRIES) {
      entries.push_back(all.substr(start));
      break;
    }
    entries.push_back(all.substr(start, at - start));
    start = at + ENTRYSEPARATORLEN;
  }
  return entries;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
  umask(022);
  setenv("TZ", "UTC", 1);
  tzset();
  // The parallel restore with its fewest threads, unless a run chooses:
  // every stage still runs beside the others, with fewer threads to start
  // and stop for each input.
  setenv("UNVAULT_THREADS", "2", 0);
  char *cwd = getcwd(nullptr, 0);
  if (cwd == nullptr) fuzzfail("getcwd");
  startdir = cwd;
  free(cwd);

  // Crash reports are written while the walk's directory is current: give
  // them a place that is not inside the scratch tree unless one was chosen.
  bool prefixed = false;
  for (int i = 1; i < *argc; i++)
    if (strncmp((*argv)[i], "-artifact_prefix=", 17) == 0) prefixed = true;
  if (!prefixed) {
    static std::string flag = "-artifact_prefix=" + startdir + "/";
    static std::vector<char *> args;
    args.assign(*argv, *argv + *argc);
    args.push_back(flag.data());
    args.push_back(nullptr);
    *argc += 1;
    *argv = args.data();
  }

  scratch = makescratch("vault-fuzz-walk");
  atexit(cleanup);
  bottom = scratch;
  for (int level = 0; level < DEPTH; level++) {
    bottom += "/d";
    makedir(bottom);
  }
  makedir(bottom + "/j");
  sentinelchanged = makefile(bottom + "/j/sentinel", SENTINELTEXT, SENTINELTIME);
  recordchain();

  // The walk's progress lines would only slow the fuzzer down.
  int devnull = open("/dev/null", O_WRONLY);
  if (devnull < 0 || dup2(devnull, STDOUT_FILENO) < 0) fuzzfail("redirecting stdout");
  close(devnull);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *input, size_t size) {
  if (size < 1) return 0;
  cipherbinding binding;
  setupcipher(input[0], &binding);
  std::vector<std::string> entries = splitentries(input + 1, size - 1);

  if (chdir(bottom.c_str()) != 0) fuzzfail("chdir %s", bottom.c_str());
  makedir("c");
  makedir("j/decoded");
  struct timespec keepchanged = makefile("j/decoded/keep", KEEPTEXT, KEEPTIME);
  std::vector<std::string> entrynames;
  makedir("j/outside");
  makedir("j/decoy");
  std::vector<struct timespec> decoychanged;
  for (size_t i = 0; i < entries.size(); i++) {
    std::string name = ".e" + std::to_string(i);
    writebytes("c/" + name, reinterpret_cast<const uint8_t *>(entries[i].data()),
               entries[i].size());
    writebytes("j/decoy/" + name, reinterpret_cast<const uint8_t *>(entries[i].data()),
               entries[i].size());
    struct timespec times[2] = {{OUTSIDETIME, 0}, {OUTSIDETIME, 0}};
    if (utimensat(AT_FDCWD, ("j/decoy/" + name).c_str(), times, 0) != 0)
      fuzzfail("utimensat decoy");
    struct stat st;
    if (lstat(("j/decoy/" + name).c_str(), &st) != 0) fuzzfail("stat decoy");
    decoychanged.push_back(st.st_ctim);
    entrynames.push_back(name);
  }
  struct timespec outsidetimes[2] = {{OUTSIDETIME, 0}, {OUTSIDETIME, 0}};
  if (utimensat(AT_FDCWD, "j/outside", outsidetimes, 0) != 0) fuzzfail("utimensat outside");
  const struct timespec outsidechanged = changetime("j/outside");
  unsigned sum = 0;
  for (size_t i = 0; i < size; i++) sum += input[i];
  attackat = sum % (2 * (unsigned)entries.size() + 2);
  decryptcalls.store(0);
  attacked.store(false);
  realdecrypt = cipherfn.decrypt;
  cipherfn.decrypt = attackingdecrypt;
  makelinks("c", CRYPTEDLINKS, 4);
  makelinks("j/decoded", DECODEDLINKS, 4);

  int result = restoretree(&binding, "c", "j\\decoded");
  fflush(stdout);
  cipherfn.decrypt = realdecrypt;
  // The end state: all there, some entry not (a hostile vault mostly), or
  // nothing deciphered; never a refusal, never anything else.
  if (result != 0 && result != 2 && result != 3) fuzzfail("restoretree returned %d", result);

  // What now bore the directories' names was never reached.
  checknames("j/outside", {});
  struct timespec outsidenow = changetime("j/outside");
  if (outsidenow.tv_sec != outsidechanged.tv_sec || outsidenow.tv_nsec != outsidechanged.tv_nsec)
    fuzzfail("j/outside was changed or re-dated through the decoded directory's name");
  for (size_t i = 0; i < entries.size(); i++) {
    struct stat st;
    std::string decoy = "j/decoy/" + entrynames[i];
    if (lstat(decoy.c_str(), &st) != 0 || st.st_ctim.tv_sec != decoychanged[i].tv_sec ||
        st.st_ctim.tv_nsec != decoychanged[i].tv_nsec)
      fuzzfail("%s was opened through the crypted directory's name", decoy.c_str());
  }
  undoattack();
  removetree("j/outside");
  removetree("j/decoy");

  checknames("j", {"decoded", "sentinel"});
  checkfile("j/sentinel", SENTINELTEXT, SENTINELTIME, sentinelchanged);
  checkfile("j/decoded/keep", KEEPTEXT, KEEPTIME, keepchanged);
  checklinks("c", CRYPTEDLINKS, 4);
  checklinks("j/decoded", DECODEDLINKS, 4);
  for (const auto &link : CRYPTEDLINKS) entrynames.push_back(link[0]);
  checknames("c", entrynames);
  entrynames.resize(entries.size());
  for (size_t i = 0; i < entries.size(); i++) {
    std::string got;
    if (!readbytes("c/" + entrynames[i], &got) || got != entries[i])
      fuzzfail("crypted entry %s changed", entrynames[i].c_str());
  }
  checknames(".", {"c", "j"});
  checkchain();

  removetree("j/decoded");
  removetree("c");
  if (chdir(startdir.c_str()) != 0) fuzzfail("chdir %s", startdir.c_str());
  return 0;
}
