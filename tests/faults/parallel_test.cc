// The parallel restore against the serial one, through the built program:
// many small entries with duplicates, failures of every kind and a disk
// that fills midway give the same report, the same tree, the same dates and
// the same entry resets either way.
#include <fcntl.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "os2/doscalls.h"
#include "tests/faults/faultfixture.h"
#include "tests/support/identityentry.h"
#include "tests/support/testutil.h"

using namespace faults;

namespace {

const size_t kHeader = identityvault::HEADER;

// A crypted entry as the identity plug-in stores it, with a last-write date
// of its own in 2010.
std::string entry(const std::string &relative, const std::string &data,
                  ULONG attributes, int day) {
  return identityvault::make(relative, data, attributes,
                             identityvault::date(2010, 1 + day % 12, 1 + day % 28),
                             identityvault::time(day % 24, day % 60, 2 * (day % 30)));
}

// The vault: directories, files of 0 to 12 KiB, duplicates of paths,
// entries cut short, unsafe paths, noise, a directory entry over a file.
std::map<std::string, std::string> makevault() {
  std::mt19937 rng(4242);
  std::map<std::string, std::string> files;
  int n = 0;
  auto add = [&](const std::string &bytes) {
    char name[16];
    snprintf(name, sizeof name, ".e%05d", n++);
    files[name] = bytes;
  };
  for (int d = 0; d < 12; ++d) add(entry("d" + std::to_string(d), "", FILE_DIRECTORY, d));
  // Large files, copied by the deciphering thread with the writing beside
  // it; one is cut short.
  for (int big = 0; big < 4; ++big) {
    std::string data((1u << 20) + big * 700001u, '\0');
    for (char &c : data) c = (char)rng();
    std::string bytes = entry("big" + std::to_string(big), data, FILE_ARCHIVED, 3);
    if (big == 2) bytes.resize(bytes.size() - 100000);
    add(bytes);
  }
  for (int i = 0; i < 1500; ++i) {
    std::string path = "d" + std::to_string(rng() % 14) + "\\s" + std::to_string(rng() % 5) +
                       "\\f" + std::to_string(rng() % 1200);
    std::string data(rng() % 12000, '\0');
    for (char &c : data) c = (char)rng();
    std::string bytes = entry(path, data, rng() % 9 == 0 ? FILE_READONLY : FILE_ARCHIVED,
                              (int)(rng() % 400));
    switch (rng() % 25) {
      case 0:
        bytes.resize(kHeader + data.size() / 2);  // cut short
        break;
      case 1:
        bytes = entry("..\\out" + std::to_string(i), data, FILE_ARCHIVED, 1);
        break;
      case 2:
        bytes = std::string(500, '\x01');  // noise
        break;
      case 3:
        bytes = entry(path + "\\below", "x", FILE_ARCHIVED, 2);  // below a file, maybe
        break;
      default:
        break;
    }
    add(bytes);
  }
  {
    std::string data(3u << 20, 'z');
    add(entry("late-big", data, FILE_ARCHIVED, 4));
  }
  return files;
}

using treestate = std::map<std::string, std::tuple<bool, std::string, long long, mode_t>>;

treestate treeof(const std::string &root) {
  treestate out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    struct stat st;
    std::string p = it->path().string();
    if (lstat(p.c_str(), &st) != 0) continue;
    bool dir = S_ISDIR(st.st_mode);
    std::string relative = p.substr(root.size());
    // A directory made for a file's sake, and a file whose copy failed,
    // bear the time of the restore; all else a recorded date (2010).
    bool dated = st.st_mtime < 1600000000;
    out[relative] = {dir, dir ? "" : testutil::readfile(p),
                     dated ? (long long)st.st_mtime : 0, st.st_mode & 07777};
  }
  return out;
}

struct outcome {
  testutil::RunResult run;
  treestate tree;
  std::map<std::string, long long> entrytimes;
};

// Restores a fresh copy of the vault into decoded (a tmpfs of limited size
// when it can be mounted, none for an empty size) with the given thread
// count (none: the count unvault chooses) and anything more in the
// environment.
outcome restorewith(const std::map<std::string, std::string> &files, const std::string &threads,
                    const std::string &tmpfssize, bool *mounted,
                    const std::vector<std::string> &env = {}) {
  vault v;
  testutil::makedirs(v.crypted);
  testutil::makedirs(v.decoded);
  for (const auto &[name, bytes] : files) testutil::writefile(v.crypted + "/" + name, bytes);
  for (const std::string &name : listing(v.crypted)) setmtime(v.crypted + "/" + name, entrytime());
  std::optional<mountpoint> disk;
  if (!tmpfssize.empty()) disk.emplace(mountpoint::tmpfs(v.decoded, tmpfssize));
  *mounted = disk.has_value() && disk->ok();
  std::vector<std::string> environment = env;
  if (!threads.empty()) environment.push_back("UNVAULT_THREADS=" + threads);
  outcome o;
  o.run = v.restore(plugin("identity"), v.crypted, v.decoded, "-", environment);
  // The decoded path is the same name in both runs' scratch directories
  // but not the same directory: the report names it.
  std::string report;
  for (std::string line : lines(o.run.output)) {
    for (size_t at; (at = line.find(v.decoded)) != std::string::npos;)
      line.replace(at, v.decoded.size(), "<decoded>");
    report += line;
  }
  o.run.output = report;
  o.tree = treeof(v.decoded);
  for (const std::string &name : listing(v.crypted))
    o.entrytimes[name] = stateof(v.crypted + "/" + name).mtime;
  return o;
}

// The parallel run against the serial one: the same report, status, tree
// (kinds, bytes, recorded dates, modes) and entry resets.
void expectsame(const outcome &serial, const outcome &parallel) {
  EXPECT_EQ(parallel.run.status, serial.run.status);
  EXPECT_EQ(parallel.run.output, serial.run.output);
  EXPECT_EQ(parallel.run.errors, serial.run.errors);
  EXPECT_EQ(parallel.tree.size(), serial.tree.size());
  for (const auto &[path, state] : serial.tree) {
    auto found = parallel.tree.find(path);
    if (found == parallel.tree.end()) {
      ADD_FAILURE() << path << " is missing";
      break;
    }
    if (found->second != state) {
      ADD_FAILURE() << path << " differs: mtime " << std::get<2>(found->second) << " against "
                    << std::get<2>(state) << ", mode " << std::get<3>(found->second)
                    << " against " << std::get<3>(state) << ", "
                    << std::get<1>(found->second).size() << " against "
                    << std::get<1>(state).size() << " bytes";
      break;
    }
  }
  EXPECT_EQ(parallel.entrytimes, serial.entrytimes);
}

// UNVAULT_THREADS unset for the scope, whatever this process's environment
// sets (the suite runs a second time with UNVAULT_THREADS=1), then put back.
class threadsunset {
 public:
  threadsunset() {
    const char *set = getenv("UNVAULT_THREADS");
    had_ = set != nullptr;
    if (had_) was_ = set;
    unsetenv("UNVAULT_THREADS");
  }
  ~threadsunset() {
    if (had_) setenv("UNVAULT_THREADS", was_.c_str(), 1);
  }

 private:
  bool had_ = false;
  std::string was_;
};

// The same vault on 2, 4 and 8 threads, and on the count unvault chooses,
// against the serial run.
void expectsameonthreads(const outcome &serial, const std::map<std::string, std::string> &files,
                         const std::string &tmpfssize, bool mounted) {
  for (const char *threads : {"2", "4", "8", ""}) {
    SCOPED_TRACE(std::string("threads ") + (*threads != '\0' ? threads : "chosen"));
    std::optional<threadsunset> chosen;
    if (*threads == '\0') chosen.emplace();
    bool again = false;
    outcome parallel = restorewith(files, threads, tmpfssize, &again);
    ASSERT_EQ(again, mounted);
    expectsame(serial, parallel);
  }
}

// Names listing order gives no meaning to: ".p" and a number.
std::map<std::string, std::string> numbered(const std::vector<std::string> &entries) {
  std::map<std::string, std::string> files;
  for (size_t i = 0; i < entries.size(); ++i) {
    char name[32];
    snprintf(name, sizeof name, ".p%05zu", i);
    files[name] = entries[i];
  }
  return files;
}

}  // namespace

// The disk fills at once on the small one, where every byte is written in
// listing order; on the larger one after the restore has written out of
// order for a while, as far as the free space surely held.
class ParallelRestore : public ::testing::TestWithParam<const char *> {};

TEST_P(ParallelRestore, SameAsSerialWithDuplicatesFailuresAndAFullDisk) {
  const auto files = makevault();
  const std::string size = GetParam();
  bool mounted = false;
  outcome serial = restorewith(files, "1", size, &mounted);
  if (!mounted) std::cout << "no tmpfs (" << "not privileged" << "): no full disk\n";
  ASSERT_EQ(serial.run.status, 2) << serial.run.errors;
  if (mounted) {
    EXPECT_NE(serial.run.output.find("error writing to output file"), std::string::npos)
        << "the disk never filled";
  }
  EXPECT_NE(serial.run.output.find("can't create output file"), std::string::npos);
  EXPECT_NE(serial.run.output.find("Skipping unsafe path"), std::string::npos);
  EXPECT_NE(serial.run.output.find("error reading input file"), std::string::npos);
  expectsameonthreads(serial, files, size, mounted);
}

INSTANTIATE_TEST_SUITE_P(Disks, ParallelRestore, ::testing::Values("size=6m", "size=16m"));

// On a machine, or in an affinity mask, of one processor: the count unvault
// chooses (the serial walk) and four threads on that one processor (the
// parallel walk, its threads taking turns) give what the serial walk gives
// with every processor. unvault inherits this thread's mask.
TEST(ParallelRestoreProcessors, OneUsableProcessorRestoresAsSerial) {
  const auto files = makevault();
  bool mounted = false;
  outcome serial = restorewith(files, "1", "", &mounted);
  cpu_set_t all, one;
  CPU_ZERO(&all);
  CPU_ZERO(&one);
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  for (int cpu = 0; cpu < CPU_SETSIZE; cpu++) {
    if (CPU_ISSET(cpu, &all)) {
      CPU_SET(cpu, &one);
      break;
    }
  }
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  struct restoremask {
    cpu_set_t *mask;
    ~restoremask() { sched_setaffinity(0, sizeof *mask, mask); }
  } putback{&all};
  // The count unvault chooses, whatever this process's environment sets
  // (the suite runs a second time with UNVAULT_THREADS=1).
  const char *set = getenv("UNVAULT_THREADS");
  const std::string was = set != nullptr ? set : "";
  unsetenv("UNVAULT_THREADS");
  outcome chosen = restorewith(files, "", "", &mounted);
  if (set != nullptr) setenv("UNVAULT_THREADS", was.c_str(), 1);
  {
    SCOPED_TRACE("the count unvault chooses");
    expectsame(serial, chosen);
  }
  {
    SCOPED_TRACE("UNVAULT_THREADS=4");
    expectsame(serial, restorewith(files, "4", "", &mounted));
  }
}

// Every entry in flight holds a handle: a process allowed fewer handles
// than the walk keeps entries in flight (the usual 1024 of a desktop, or
// less) still restores every one of 3,000 files, each whole, and says so.
TEST(ParallelRestoreHandles, FewHandlesStillRestoreEveryEntry) {
  std::vector<std::string> entries;
  std::map<std::string, std::string> expected;
  for (int i = 0; i < 3000; ++i) {
    const std::string relative = "d" + std::to_string(i % 7) + "\\f" + std::to_string(i);
    const std::string data(1 + i % 300, (char)('a' + i % 26));
    entries.push_back(entry(relative, data, FILE_ARCHIVED, i));
    expected["/d" + std::to_string(i % 7) + "/f" + std::to_string(i)] = data;
  }
  const auto files = numbered(entries);
  for (const char *handles : {"1024", "200", "48"}) {
    // "": the count unvault chooses.
    for (const char *threads : {"3", "8", ""}) {
      SCOPED_TRACE(std::string("handles ") + handles + ", threads " +
                   (*threads != '\0' ? threads : "chosen"));
      std::optional<threadsunset> chosen;
      if (*threads == '\0') chosen.emplace();
      bool mounted = false;
      const outcome o =
          restorewith(files, threads, "", &mounted, {std::string("LIMITRUN_HANDLES=") + handles});
      EXPECT_EQ(o.run.status, 0) << o.run.errors;
      size_t found = 0;
      for (const auto &[path, state] : o.tree) {
        if (std::get<0>(state)) continue;
        ++found;
        auto want = expected.find(path);
        if (want == expected.end() || std::get<1>(state) != want->second) {
          ADD_FAILURE() << path << " is not as recorded";
          break;
        }
      }
      EXPECT_EQ(found, expected.size());
    }
  }
}

// Paths with empty components, "." components and trailing separators are
// read one way by both walks: 300 triples of a directory pN, a file "pN\b\"
// (which names a directory: nothing is made for it) and a file pN\b, and
// the same path written in several ways.
TEST(ParallelRestorePaths, EmptyAndDotComponentsAndTrailingSeparatorsAsSerial) {
  std::vector<std::string> entries;
  for (int n = 0; n < 300; ++n) {
    std::string dir = "p" + std::to_string(n);
    entries.push_back(entry(dir, "", FILE_DIRECTORY, n));
    entries.push_back(entry(dir + "\\b\\", "trailing " + std::to_string(n), FILE_ARCHIVED, n));
    entries.push_back(entry(dir + "\\b", "file " + std::to_string(n), FILE_ARCHIVED, n + 1));
  }
  // Files whose paths hold empty and "." components, a file path that ends
  // in "." (it names a directory: nothing is made), one directory written
  // two ways with a file below it written a third way.
  for (int n = 0; n < 40; ++n) {
    std::string k = std::to_string(n);
    entries.push_back(entry("e" + k + "\\\\x", "empty " + k, FILE_ARCHIVED, n));
    entries.push_back(entry("e" + k + "\\.\\y", "dot " + k, FILE_ARCHIVED, n));
    entries.push_back(entry(".\\e" + k + "/z", "lead " + k, FILE_ARCHIVED, n));
    entries.push_back(entry("e" + k + "\\x\\.", "last dot " + k, FILE_ARCHIVED, n));
    // The file e<k>\\x once more, spelled another way: the first listed of
    // the two wins in both walks.
    entries.push_back(entry(".\\e" + k + "\\x", "second " + k, FILE_ARCHIVED, n));
    entries.push_back(entry("m" + k + "\\.\\\\n\\", "", FILE_DIRECTORY, n));
    entries.push_back(entry("m" + k + "/n", "", FILE_DIRECTORY, n + 7));
    entries.push_back(entry("m" + k + "/n/./f", "in m/n " + k, FILE_ARCHIVED, n));
  }
  for (const char *itself : {"", ".", ".\\", "\\.", "./."})
    entries.push_back(entry(itself, "", FILE_DIRECTORY, 5));
  const auto files = numbered(entries);
  bool mounted = false;
  outcome serial = restorewith(files, "1", "size=64m", &mounted);
  ASSERT_EQ(serial.run.status, 2) << serial.run.errors;
  // Serially, every pN/b is the file, and no pN\b\ made anything.
  for (int n = 0; n < 300; ++n) {
    std::string k = std::to_string(n);
    auto found = serial.tree.find("/p" + k + "/b");
    ASSERT_NE(found, serial.tree.end()) << "p" << k << "/b";
    EXPECT_FALSE(std::get<0>(found->second)) << "p" << k << "/b is a directory";
    EXPECT_EQ(std::get<1>(found->second), "file " + k);
    EXPECT_NE(serial.run.output.find("Restoring file p" + k + "\\b\\ ... can't create output file "
                                     "<decoded>\\p" + k + "\\b\\\n"),
              std::string::npos)
        << k;
  }
  for (int n = 0; n < 40; ++n) {
    std::string k = std::to_string(n);
    EXPECT_EQ(std::get<1>(serial.tree["/m" + k + "/n/f"]), "in m/n " + k);
    // Of the two spellings of e<k>\\x the one listed first is the file; the
    // other's line says its name is taken.
    const std::string x = std::get<1>(serial.tree["/e" + k + "/x"]);
    EXPECT_TRUE(x == "empty " + k || x == "second " + k) << x;
    EXPECT_EQ(std::get<1>(serial.tree["/e" + k + "/y"]), "dot " + k);
    EXPECT_EQ(std::get<1>(serial.tree["/e" + k + "/z"]), "lead " + k);
    EXPECT_NE(serial.run.output.find("Restoring file e" + k + "\\x\\. ... can't create output file"),
              std::string::npos);
  }
  // The decoded data directory itself is never an entry's.
  size_t refused = 0;
  for (const std::string &line : lines(serial.run.output))
    refused += line.rfind("Skipping unsafe path ", 0) == 0;
  EXPECT_EQ(refused, 5u) << serial.run.output;
  expectsameonthreads(serial, files, "size=64m", mounted);
}

// Out of files (inodes) is a full disk too: on a tmpfs of 200 of them,
// 400 files and a few directories fail alike in both walks.
TEST(ParallelRestorePaths, OutOfInodesFailsTheSameEntriesAsSerial) {
  std::vector<std::string> entries;
  for (int d = 0; d < 8; ++d) entries.push_back(entry("d" + std::to_string(d), "", FILE_DIRECTORY, d));
  for (int i = 0; i < 400; ++i) {
    entries.push_back(entry("d" + std::to_string(i % 10) + "\\f" + std::to_string(i),
                            std::string(100 + i, (char)('a' + i % 26)), FILE_ARCHIVED, i));
  }
  const auto files = numbered(entries);
  bool mounted = false;
  outcome serial = restorewith(files, "1", "size=64m,nr_inodes=200", &mounted);
  if (!mounted) GTEST_SKIP() << "no tmpfs: no file system to run out of inodes";
  ASSERT_EQ(serial.run.status, 2) << serial.run.errors;
  size_t failed = 0;
  for (const std::string &line : lines(serial.run.output))
    failed += line.find("can't create output file") != std::string::npos;
  EXPECT_GT(failed, 150u) << "the inodes never ran out";
  expectsameonthreads(serial, files, "size=64m,nr_inodes=200", mounted);
}

// Another user watching the decoded directory while a large file is copied
// never sees the file part way: it appears under its name only whole, so
// there is nothing to open and cut short meanwhile. The watcher is let in
// on an event: the fault hook, at the file's header, tells it through a
// FIFO and waits for its first look before the copy goes on; it keeps
// looking until the run ends.
TEST(RacingUser, LargeFileNeverSeenPartWayWhileCopied) {
  vault v;
  std::string data(64u << 20, '\0');
  std::mt19937 rng(7);
  for (char &c : data) c = (char)rng();
  v.put("big.bin", data);
  v.pack(FAULTHOOK_PLUGIN);
  const std::string tell = v.scratch.sub("tell"), go = v.scratch.sub("go");
  ASSERT_EQ(0, mkfifo(tell.c_str(), 0600));
  ASSERT_EQ(0, mkfifo(go.c_str(), 0600));
  // Held open both ways, the hook's opens never wait for the watcher.
  const int tellfd = open(tell.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  const int gofd = open(go.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(tellfd, 0);
  ASSERT_GE(gofd, 0);
  std::atomic<bool> done{false};
  std::atomic<bool> told{false};
  std::atomic<long> looks{0};
  std::atomic<long> partial{0};
  std::thread watcher([&] {
    const std::string target = v.decoded + "/big.bin";
    const auto bound = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    char byte = 0;
    while (!done.load() && read(tellfd, &byte, 1) != 1) {
      if (std::chrono::steady_clock::now() > bound) return;
      usleep(100);
    }
    told = !done.load();
    bool first = true;
    while (!done.load()) {
      struct stat st;
      looks++;
      if (stat(target.c_str(), &st) == 0 && st.st_size != (off_t)data.size()) partial++;
      if (first && write(gofd, "!", 1) == 1) first = false;
    }
  });
  testutil::RunResult run =
      v.restore(FAULTHOOK_PLUGIN, v.crypted, v.decoded, "-",
                {"FAULTHOOK_NAME=big.bin", "FAULTHOOK_ACTION=handshake", "FAULTHOOK_PATH=" + tell,
                 "FAULTHOOK_TARGET=" + go});
  done = true;
  watcher.join();
  close(tellfd);
  close(gofd);
  EXPECT_EQ(0, run.status) << run.errors;
  EXPECT_NE(run.output.find("Restoring file big.bin ... done.\n"), std::string::npos)
      << run.output;
  EXPECT_TRUE(told.load()) << "the hook never let the watcher in";
  EXPECT_GT(looks.load(), 0);
  EXPECT_EQ(0, partial.load()) << "seen part way";
  EXPECT_TRUE(testutil::readfile(v.hostpath("big.bin")) == data);
}
