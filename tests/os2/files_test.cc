// DosOpen, DosRead, DosWrite, DosSetFilePtr(L), DosClose.
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "os2/doscalls.h"
#include "tests/os2/helpers.h"
#include "tests/support/testutil.h"

using os2test::statof;

namespace {

// Each pair answers both questions an open asks: what to do when the name exists and what to do
// when it does not. The first never makes a file, the second never touches one that is there, so a
// test using either knows which side must fail.
const ULONG kOpenExisting = OPEN_ACTION_OPEN_IF_EXISTS | OPEN_ACTION_FAIL_IF_NEW;
const ULONG kCreateNew = OPEN_ACTION_CREATE_IF_NEW | OPEN_ACTION_FAIL_IF_EXISTS;

// Clears *action before the call, so that a value left by an earlier open cannot pass for this
// one's. The handle is not cleared, hence the callers start it at 0 and use it only after
// NO_ERROR.
APIRET openfile(const std::string &path, ULONG flags, ULONG mode, HFILE *h,
                ULONG *action, ULONG attr = FILE_NORMAL) {
  *action = 0;
  return DosOpen(path.c_str(), h, action, 0, attr, flags, mode, nullptr);
}

// Takes the content in a single DosRead, so a file longer than 100000 bytes would come back cut.
// The count starts at 0 and the text is shrunk to it; EXPECT is used because gtest's ASSERT macros
// cannot return from a function that yields a value.
std::string readall(HFILE h) {
  std::string text(100000, '\0');
  ULONG got = 0;
  EXPECT_EQ(NO_ERROR, DosRead(h, text.data(), static_cast<ULONG>(text.size()), &got));
  text.resize(got);
  return text;
}

// Every row runs in its own scratch directory, so no case sees a file left by the one before. The
// action is compared only after a successful open; what is on disk is compared after failures too.
TEST(Open, ActionsForEachCombinationOfFlags) {
  struct Case {
    const char *what;
    bool exists;
    ULONG flags;
    APIRET rc;
    ULONG action;
    const char *content;  // afterwards; nullptr: no file
  } cases[] = {
      {"open existing", true, kOpenExisting, NO_ERROR, FILE_EXISTED, "old"},
      {"open missing", false, kOpenExisting, ERROR_FILE_NOT_FOUND, 0, nullptr},
      {"create new", false, kCreateNew, NO_ERROR, FILE_CREATED, ""},
      {"create over existing", true, kCreateNew, ERROR_OPEN_FAILED, 0, "old"},
      {"open or create, exists", true,
       OPEN_ACTION_OPEN_IF_EXISTS | OPEN_ACTION_CREATE_IF_NEW, NO_ERROR, FILE_EXISTED, "old"},
      {"open or create, missing", false,
       OPEN_ACTION_OPEN_IF_EXISTS | OPEN_ACTION_CREATE_IF_NEW, NO_ERROR, FILE_CREATED, ""},
      {"replace existing", true,
       OPEN_ACTION_REPLACE_IF_EXISTS | OPEN_ACTION_FAIL_IF_NEW, NO_ERROR, FILE_TRUNCATED, ""},
      {"replace missing", false,
       OPEN_ACTION_REPLACE_IF_EXISTS | OPEN_ACTION_FAIL_IF_NEW, ERROR_FILE_NOT_FOUND, 0,
       nullptr},
      {"replace or create", false,
       OPEN_ACTION_REPLACE_IF_EXISTS | OPEN_ACTION_CREATE_IF_NEW, NO_ERROR, FILE_CREATED, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    testutil::ScratchDir dir;
    std::string path = dir.sub("f");
    if (c.exists) testutil::writefile(path, "old");
    HFILE h = 0;
    ULONG action = 0;
    EXPECT_EQ(c.rc, openfile(path, c.flags, OPEN_ACCESS_READWRITE | OPEN_SHARE_DENYNONE, &h,
                             &action));
    if (c.rc == NO_ERROR) {
      EXPECT_EQ(c.action, action);
      // The handle is used directly as the host's descriptor. The test for >= 0 is needed because
      // fcntl reports failure as -1, which has the FD_CLOEXEC bit set and would pass the second
      // half alone.
      int fdflags = fcntl(static_cast<int>(h), F_GETFD);
      EXPECT_TRUE(fdflags >= 0 && (fdflags & FD_CLOEXEC)) << "handles are not inherited";
      EXPECT_EQ(NO_ERROR, DosClose(h));
    }
    // A null content means that no file may exist, while "" means an empty one must. This catches
    // a refused open that still created or emptied the file: "create over existing" must leave
    // "old".
    if (c.content == nullptr) {
      EXPECT_FALSE(testutil::exists(path));
    } else {
      EXPECT_EQ(c.content, testutil::readfile(path));
    }
  }
}

TEST(Open, PathErrorsAndDirectories) {
  testutil::ScratchDir dir;
  testutil::makedirs(dir.sub("d"));
  testutil::writefile(dir.sub("file"), "x");
  // The target is relative, so it resolves beside the link: a file wrongly made through it would
  // appear as "nowhere" in the scratch directory, where the last check looks.
  symlink("nowhere", dir.sub("dangling").c_str());
  struct Case {
    std::string path;
    ULONG flags;
    ULONG mode;
    APIRET rc;
  } cases[] = {
      {dir.sub("missing"), kOpenExisting, OPEN_ACCESS_READONLY, ERROR_FILE_NOT_FOUND},
      {dir.sub("nodir\\missing"), kOpenExisting, OPEN_ACCESS_READONLY, ERROR_PATH_NOT_FOUND},
      {dir.sub("nodir/new"), kCreateNew, OPEN_ACCESS_READWRITE, ERROR_PATH_NOT_FOUND},
      {dir.sub("file/new"), kCreateNew, OPEN_ACCESS_READWRITE, ERROR_PATH_NOT_FOUND},
      {dir.sub("d"), kOpenExisting, OPEN_ACCESS_READONLY, ERROR_ACCESS_DENIED},
      {dir.sub("d"), kOpenExisting, OPEN_ACCESS_READWRITE, ERROR_ACCESS_DENIED},
      {dir.sub("d"), kCreateNew, OPEN_ACCESS_READWRITE, ERROR_ACCESS_DENIED},
      {dir.sub("d/"), OPEN_ACTION_OPEN_IF_EXISTS | OPEN_ACTION_CREATE_IF_NEW,
       OPEN_ACCESS_READONLY, ERROR_ACCESS_DENIED},
      // A link to nowhere is never followed to make a file.
      {dir.sub("dangling"), kCreateNew, OPEN_ACCESS_READWRITE, ERROR_OPEN_FAILED},
      {dir.sub("dangling"), OPEN_ACTION_OPEN_IF_EXISTS | OPEN_ACTION_CREATE_IF_NEW,
       OPEN_ACCESS_READWRITE, ERROR_OPEN_FAILED},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path);
    HFILE h = 0;
    ULONG action = 0;
    EXPECT_EQ(c.rc, openfile(c.path, c.flags, c.mode, &h, &action));
  }
  EXPECT_FALSE(testutil::exists(dir.sub("nowhere")));
}

// The host lets root write to a file of mode 0444, so under root the refusal can only come from
// DosOpen looking at the mode bits itself.
TEST(Open, ReadOnlyFilesRefuseWriteAccessEvenForRoot) {
  testutil::ScratchDir dir;
  std::string path = dir.sub("ro");
  testutil::writefile(path, "keep");
  chmod(path.c_str(), 0444);
  const ULONG writing[] = {OPEN_ACCESS_WRITEONLY, OPEN_ACCESS_READWRITE};
  for (ULONG mode : writing) {
    // Replacing is tried as well because it could destroy the content before the refusal; the
    // "keep" check after the loops shows that nothing was truncated. The cast gives both list
    // elements the same type, which the braced list needs.
    for (ULONG flags : {kOpenExisting, static_cast<ULONG>(OPEN_ACTION_REPLACE_IF_EXISTS)}) {
      HFILE h = 0;
      ULONG action = 0;
      EXPECT_EQ(ERROR_ACCESS_DENIED, openfile(path, flags, mode | OPEN_SHARE_DENYNONE, &h,
                                              &action))
          << "mode " << mode << " flags " << flags;
    }
  }
  EXPECT_EQ("keep", testutil::readfile(path));
  // Owner write alone is what counts.
  chmod(path.c_str(), 0466);
  HFILE h = 0;
  ULONG action = 0;
  // Mode 0466 gives write permission to group and others but not to the owner, and the open is
  // still refused.
  EXPECT_EQ(ERROR_ACCESS_DENIED, openfile(path, kOpenExisting, OPEN_ACCESS_WRITEONLY, &h, &action));
  chmod(path.c_str(), 0444);
  ASSERT_EQ(NO_ERROR, openfile(path, kOpenExisting, OPEN_ACCESS_READONLY, &h, &action));
  EXPECT_EQ("keep", readall(h));
  EXPECT_EQ(NO_ERROR, DosClose(h));
}

TEST(Open, NewReadOnlyFileIsWritableThroughItsHandle) {
  testutil::ScratchDir dir;
  std::string path = dir.sub("new");
  // Fixes the mask, so that the modes expected below do not depend on the environment: 0444 stays
  // 0444 under 022, and 0666 becomes 0644.
  umask(022);
  HFILE h = 0;
  ULONG action = 0;
  ASSERT_EQ(NO_ERROR, openfile(path, kCreateNew, OPEN_ACCESS_READWRITE | OPEN_SHARE_DENYWRITE,
                               &h, &action, FILE_READONLY));
  EXPECT_EQ(static_cast<ULONG>(FILE_CREATED), action);
  ULONG wrote = 0;
  // The host checks permission when a file is opened, not at each write, so the handle that
  // created the file can fill it although its mode already forbids or will forbid writing.
  EXPECT_EQ(NO_ERROR, DosWrite(h, "payload", 7, &wrote));
  EXPECT_EQ(7u, wrote);
  EXPECT_EQ(NO_ERROR, DosClose(h));
  EXPECT_EQ("payload", testutil::readfile(path));
  // The mask 07777 drops the file type bits from st_mode and leaves the permissions to compare.
  EXPECT_EQ(0444u, statof(path).st_mode & 07777);

  ASSERT_EQ(NO_ERROR, openfile(dir.sub("plain"), kCreateNew, OPEN_ACCESS_WRITEONLY, &h, &action));
  EXPECT_EQ(NO_ERROR, DosClose(h));
  EXPECT_EQ(0644u, statof(dir.sub("plain")).st_mode & 07777);
}

TEST(Open, FifoOpensAndReadsToTheWritersEnd) {
  testutil::ScratchDir dir;
  std::string path = dir.sub("fifo");
  ASSERT_EQ(0, mkfifo(path.c_str(), 0600));
  // A reader held for the moment lets the child's writer attach first, as
  // the writer of a shell's process substitution is attached.
  int holder = open(path.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(holder, 0);
  int ready[2];
  ASSERT_EQ(0, pipe(ready));
  pid_t child = fork();
  ASSERT_GE(child, 0);
  // The child leaves through _exit on each path, so it never returns into the test runner or
  // flushes output buffers copied from the parent. The exit code tells the parent what failed.
  if (child == 0) {
    int fd = open(path.c_str(), O_WRONLY);
    if (fd < 0 || write(ready[1], "r", 1) != 1) _exit(1);
    // Three separate writes, each once the reader waits in its read (where
    // this child may look at it): one DosRead must gather them all.
    for (const char *piece : {"abc", "def", "ghi"}) {
      if (testutil::untilinread(getppid(), getppid()) == 0) _exit(2);
      if (write(fd, piece, 3) != 3) _exit(1);
    }
    _exit(0);
  }
  char r = 0;
  // Waits for the child's byte, sent only after its open for writing succeeded. DosOpen therefore
  // meets a FIFO that already has a writer, and the reads below cannot mistake a late writer for
  // the end.
  ASSERT_EQ(1, read(ready[0], &r, 1));
  HFILE h = 0;
  ULONG action = 0;
  ASSERT_EQ(NO_ERROR, openfile(path, kOpenExisting, OPEN_ACCESS_READONLY, &h, &action));
  // Closed only now that h is open: without a reader at any moment in between, the child's write
  // would raise SIGPIPE.
  close(holder);
  char buf[32] = {};
  ULONG got = 0;
  // Asks for exactly the three pieces of 3 bytes, so the call can finish on the count alone,
  // without waiting for the child to close its end.
  EXPECT_EQ(NO_ERROR, DosRead(h, buf, 9, &got));
  EXPECT_EQ(9u, got);
  EXPECT_EQ("abcdefghi", std::string(buf, got));
  // Nothing is left and the child's exit closes the last write end, so this read meets the end and
  // reports 0 bytes with NO_ERROR.
  EXPECT_EQ(NO_ERROR, DosRead(h, buf, sizeof buf, &got));
  EXPECT_EQ(0u, got);
  EXPECT_EQ(NO_ERROR, DosClose(h));
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_EQ(0, status);
  close(ready[0]);
  close(ready[1]);
}

// Opening a FIFO that has no writer returns at once; it reads as empty.
TEST(Open, FifoWithoutWriterDoesNotBlock) {
  testutil::ScratchDir dir;
  std::string path = dir.sub("fifo");
  ASSERT_EQ(0, mkfifo(path.c_str(), 0600));
  HFILE h = 0;
  ULONG action = 0;
  ASSERT_EQ(NO_ERROR, openfile(path, kOpenExisting, OPEN_ACCESS_READONLY, &h, &action));
  char buf[8];
  // Starts at 1 so that the 0 checked below must have been stored by DosRead.
  ULONG got = 1;
  EXPECT_EQ(NO_ERROR, DosRead(h, buf, sizeof buf, &got));
  EXPECT_EQ(0u, got);
  EXPECT_EQ(NO_ERROR, DosClose(h));
}

TEST(ReadWrite, CountsAndErrors) {
  testutil::ScratchDir dir;
  std::string path = dir.sub("f");
  testutil::writefile(path, "0123456789");
  HFILE h = 0;
  ULONG action = 0;
  ASSERT_EQ(NO_ERROR, openfile(path, kOpenExisting, OPEN_ACCESS_READONLY, &h, &action));
  char buf[64];
  // The counts start at 99, which no call here can produce, so a count left unset would show. The
  // reads then split the 10 bytes into 4, 6 and 0.
  ULONG got = 99;
  EXPECT_EQ(NO_ERROR, DosRead(h, buf, 4, &got));
  EXPECT_EQ(4u, got);
  EXPECT_EQ(NO_ERROR, DosRead(h, buf, 64, &got));  // short: the end of the file
  EXPECT_EQ(6u, got);
  EXPECT_EQ("456789", std::string(buf, got));
  EXPECT_EQ(NO_ERROR, DosRead(h, buf, 64, &got));
  EXPECT_EQ(0u, got);
  ULONG wrote = 99;
  EXPECT_EQ(ERROR_ACCESS_DENIED, DosWrite(h, "x", 1, &wrote));
  EXPECT_EQ(0u, wrote);
  EXPECT_EQ(NO_ERROR, DosClose(h));
  // The closed number is tried again at once. Opening anything in between could give the same
  // descriptor number to a new file, and these calls would then act on that file.
  EXPECT_EQ(ERROR_INVALID_HANDLE, DosClose(h));
  EXPECT_EQ(ERROR_INVALID_HANDLE, DosRead(h, buf, 4, &got));
  EXPECT_EQ(0u, got);
  EXPECT_EQ(ERROR_INVALID_HANDLE, DosWrite(h, "x", 1, &wrote));
  EXPECT_EQ(ERROR_INVALID_HANDLE, DosClose(static_cast<HFILE>(-5)));

  ASSERT_EQ(NO_ERROR, openfile(path, kOpenExisting, OPEN_ACCESS_WRITEONLY, &h, &action));
  // The refused read must not move the file pointer: "ab" is then written at offset 0 over "01",
  // and the other eight bytes stay because this open does not truncate.
  EXPECT_EQ(ERROR_ACCESS_DENIED, DosRead(h, buf, 4, &got));
  EXPECT_EQ(0u, got);
  EXPECT_EQ(NO_ERROR, DosWrite(h, "ab", 2, &wrote));
  EXPECT_EQ(2u, wrote);
  EXPECT_EQ(NO_ERROR, DosClose(h));
  EXPECT_EQ("ab23456789", testutil::readfile(path));
}

TEST(ReadWrite, PipeDeliversWhatWasWrittenThenEnds) {
  int fds[2];
  ASSERT_EQ(0, pipe(fds));
  ULONG wrote = 0;
  EXPECT_EQ(NO_ERROR, DosWrite(static_cast<HFILE>(fds[1]), "hello", 5, &wrote));
  EXPECT_EQ(5u, wrote);
  // Closed before the read, which asks for 16 bytes while only 5 were written: the end of the pipe
  // lets it return short instead of waiting for more.
  EXPECT_EQ(NO_ERROR, DosClose(static_cast<HFILE>(fds[1])));
  char buf[16];
  ULONG got = 0;
  EXPECT_EQ(NO_ERROR, DosRead(static_cast<HFILE>(fds[0]), buf, sizeof buf, &got));
  EXPECT_EQ("hello", std::string(buf, got));
  LONGLONG where = 0;
  ULONG where32 = 0;
  EXPECT_EQ(ERROR_SEEK_ON_DEVICE, DosSetFilePtrL(static_cast<HFILE>(fds[0]), 0, FILE_BEGIN, &where));
  EXPECT_EQ(ERROR_SEEK_ON_DEVICE, DosSetFilePtr(static_cast<HFILE>(fds[0]), 0, FILE_END, &where32));
  EXPECT_EQ(NO_ERROR, DosClose(static_cast<HFILE>(fds[0])));
}

std::atomic<int> interruptions{0};
static_assert(std::atomic<int>::is_always_lock_free, "counted from a signal handler");
// Only counts, which proves that the signal was delivered. It restores errno because it may run
// between a failed host call and the code that looks at its error.
void countinterruption(int) {
  const int saved = errno;
  interruptions.fetch_add(1);
  errno = saved;
}

// True once the thread tid of this process sleeps in a kernel function
// whose name ends in one of the names given (it is blocked in that call:
// "pipe_read", "anon_pipe_read" or "pipe_wait", as kernels name it), within
// a bound of looks.
bool blockedin(pid_t tid, std::initializer_list<const char *> names) {
  const std::string path = "/proc/self/task/" + std::to_string(tid) + "/wchan";
  for (int look = 0; look < 2000000; ++look) {
    char name[64] = {0};
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // A thread that has ended, or a host without this proc entry, gives false at once instead of
    // using up the looks.
    if (fd < 0) return false;
    ssize_t n = read(fd, name, sizeof name - 1);
    close(fd);
    const std::string sleeping(name, n > 0 ? static_cast<size_t>(n) : 0);
    for (const std::string want : names) {
      // Compares endings: "anon_pipe_read" has 14 characters and "pipe_read" 9, so the comparison
      // starts at 5. The size test must come first, since the unsigned subtraction would wrap for
      // a shorter name and compare would throw.
      if (sleeping.size() >= want.size() &&
          sleeping.compare(sleeping.size() - want.size(), want.size(), want) == 0) {
        return true;
      }
    }
    sched_yield();
  }
  return false;
}

// A read or write that a signal interrupts while it waits (the handler set
// without SA_RESTART, so the host call fails with EINTR) is made again and
// ends as if nothing had come between. Another thread sees the call block,
// sends the signal, then lets the pipe move on.
TEST(ReadWrite, InterruptedWaitIsMadeAgain) {
  struct sigaction action = {};
  struct sigaction before = {};
  action.sa_handler = countinterruption;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;
  ASSERT_EQ(0, sigaction(SIGUSR1, &action, &before));
  for (bool writing : {false, true}) {
    SCOPED_TRACE(writing ? "DosWrite on a full pipe" : "DosRead on an empty pipe");
    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    if (writing) {
      // Fill the pipe, so that one more byte has to wait for room.
      fcntl(fds[1], F_SETFL, O_NONBLOCK);
      const std::string block(65536, 'f');
      // Without blocking, write takes what fits and fails once the pipe is full, which ends the
      // loop. The flag is cleared afterwards because DosWrite has to wait here, not fail.
      while (write(fds[1], block.data(), block.size()) > 0) {
      }
      fcntl(fds[1], F_SETFL, 0);
    }
    interruptions = 0;
    // Taken before the other thread starts: inside the lambda both calls would name that thread
    // instead of the one that blocks.
    const pid_t tid = static_cast<pid_t>(syscall(SYS_gettid));
    const pthread_t self = pthread_self();
    std::atomic<bool> sawblocked{false};
    std::thread other([&] {
      sawblocked = writing ? blockedin(tid, {"pipe_write", "pipe_wait"})
                           : blockedin(tid, {"pipe_read", "pipe_wait"});
      // Aimed at the waiting thread, since a signal sent to the whole process could be handled by
      // this one and interrupt nothing.
      if (sawblocked) pthread_kill(self, SIGUSR1);
      // Waits until the handler has run before moving the pipe; otherwise the call could finish
      // normally before the signal reached it. If the block was never seen, the loop is skipped
      // but the pipe still moves, so the main thread does not hang.
      for (int look = 0; interruptions == 0 && sawblocked && look < 2000000; ++look) {
        sched_yield();
      }
      char byte = 'x';
      if (writing) {
        // Room for the waiting byte.
        std::string room(65536, '\0');
        EXPECT_GT(read(fds[0], room.data(), room.size()), 0);
      } else {
        EXPECT_EQ(1, write(fds[1], &byte, 1));
      }
    });
    char byte = 'w';
    ULONG moved = 0;
    APIRET rc = writing ? DosWrite(static_cast<HFILE>(fds[1]), &byte, 1, &moved)
                        : DosRead(static_cast<HFILE>(fds[0]), &byte, 1, &moved);
    other.join();
    EXPECT_TRUE(sawblocked) << "the call was not seen waiting";
    EXPECT_EQ(1, interruptions.load());
    EXPECT_EQ(NO_ERROR, rc);
    EXPECT_EQ(1u, moved);
    if (!writing) {
      // The byte held 'w' before the call, so 'x' shows that it came through the pipe.
      EXPECT_EQ('x', byte);
    }
    close(fds[0]);
    close(fds[1]);
  }
  sigaction(SIGUSR1, &before, nullptr);
}

// In a child, so that the limit and the signal disposition stay there.
TEST(ReadWrite, FileSizeLimitGivesShortWriteThenDiskFull) {
  testutil::ScratchDir dir;
  std::string path = dir.sub("limited");
  int report[2];
  ASSERT_EQ(0, pipe(report));
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(report[0]);
    // By default SIGXFSZ would end the child at the limit; ignored, it lets the host's write fail
    // with an error that DosWrite can report.
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit = {1000, 1000};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(1);
    HFILE h = 0;
    ULONG action = 0;
    ULONG results[4] = {};
    if (DosOpen(path.c_str(), &h, &action, 0, FILE_NORMAL, kCreateNew, OPEN_ACCESS_READWRITE,
                nullptr) != NO_ERROR) {
      _exit(2);
    }
    static char data[1500];
    // Of 1500 bytes, 1000 fit under the limit, which gives a short count. The next 10 would start
    // at offset 1000, where none fit, so that call is the one that fails. The pairs in results are
    // return code, then count.
    results[0] = DosWrite(h, data, sizeof data, &results[1]);
    results[2] = DosWrite(h, data, 10, &results[3]);
    DosClose(h);
    if (write(report[1], results, sizeof results) != sizeof results) _exit(3);
    _exit(0);
  }
  // The parent must drop its own write end, or the read below would never see the end of the pipe
  // if the child left early without reporting.
  close(report[1]);
  ULONG results[4] = {99, 99, 99, 99};
  ssize_t n = read(report[0], results, sizeof results);
  close(report[0]);
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_EQ(0, status);
  ASSERT_EQ(static_cast<ssize_t>(sizeof results), n);
  EXPECT_EQ(static_cast<ULONG>(NO_ERROR), results[0]);
  EXPECT_EQ(1000u, results[1]);  // short count, not an error
  EXPECT_EQ(static_cast<ULONG>(ERROR_DISK_FULL), results[2]);
  EXPECT_EQ(0u, results[3]);
  EXPECT_EQ(1000, statof(path).st_size);
}

TEST(FilePointer, SeeksAndRefusals) {
  testutil::ScratchDir dir;
  std::string path = dir.sub("f");
  testutil::writefile(path, "0123456789");
  HFILE h = 0;
  ULONG action = 0;
  ASSERT_EQ(NO_ERROR, openfile(path, kOpenExisting, OPEN_ACCESS_READWRITE, &h, &action));
  ULONG where = 99;
  // The pointer goes to 3, then 3 + 2 = 5; reading '5' moves it to 6, and -1 from the end of the
  // 10 bytes puts it at 9.
  EXPECT_EQ(NO_ERROR, DosSetFilePtr(h, 3, FILE_BEGIN, &where));
  EXPECT_EQ(3u, where);
  EXPECT_EQ(NO_ERROR, DosSetFilePtr(h, 2, FILE_CURRENT, &where));
  EXPECT_EQ(5u, where);
  char c = 0;
  ULONG got = 0;
  EXPECT_EQ(NO_ERROR, DosRead(h, &c, 1, &got));
  EXPECT_EQ('5', c);
  EXPECT_EQ(NO_ERROR, DosSetFilePtr(h, -1, FILE_END, &where));
  EXPECT_EQ(9u, where);

  // A negative result moves nothing.
  EXPECT_EQ(ERROR_NEGATIVE_SEEK, DosSetFilePtr(h, -11, FILE_END, &where));
  EXPECT_EQ(ERROR_NEGATIVE_SEEK, DosSetFilePtr(h, -1, FILE_BEGIN, &where));
  EXPECT_EQ(ERROR_NEGATIVE_SEEK, DosSetFilePtr(h, -10, FILE_CURRENT, &where));
  EXPECT_EQ(NO_ERROR, DosSetFilePtr(h, 0, FILE_CURRENT, &where));
  EXPECT_EQ(9u, where);
  EXPECT_NE(static_cast<APIRET>(NO_ERROR), DosSetFilePtr(h, 0, 3, &where));

  // Past the end is allowed; a write there leaves a hole.
  EXPECT_EQ(NO_ERROR, DosSetFilePtr(h, 20, FILE_BEGIN, &where));
  EXPECT_EQ(20u, where);
  ULONG wrote = 0;
  // One byte at offset 20 makes the size 21; the bytes from 10 to 19 were never written and read
  // as zeros.
  EXPECT_EQ(NO_ERROR, DosWrite(h, "Z", 1, &wrote));
  EXPECT_EQ(21, statof(path).st_size);
  EXPECT_EQ(NO_ERROR, DosClose(h));
  EXPECT_EQ(ERROR_INVALID_HANDLE, DosSetFilePtr(h, 0, FILE_BEGIN, &where));
}

TEST(FilePointer, SixtyFourBitOffsetsOnASparseFile) {
  testutil::ScratchDir dir;
  std::string path = dir.sub("sparse");
  HFILE h = 0;
  ULONG action = 0;
  ASSERT_EQ(NO_ERROR, openfile(path, kCreateNew, OPEN_ACCESS_READWRITE, &h, &action));
  // The LL suffix matters, as 5 << 30 does not fit a 32-bit int. Only three bytes are written at
  // that offset, so the file takes little disk space where the file system supports holes.
  const LONGLONG far = 5LL << 30;  // 5 GiB
  LONGLONG where = 0;
  ASSERT_EQ(NO_ERROR, DosSetFilePtrL(h, far, FILE_BEGIN, &where));
  EXPECT_EQ(far, where);
  ULONG wrote = 0;
  ASSERT_EQ(NO_ERROR, DosWrite(h, "end", 3, &wrote));
  EXPECT_EQ(NO_ERROR, DosSetFilePtrL(h, 0, FILE_END, &where));
  EXPECT_EQ(far + 3, where);
  EXPECT_EQ(NO_ERROR, DosSetFilePtrL(h, -3, FILE_CURRENT, &where));
  EXPECT_EQ(far, where);
  char buf[8] = {};
  ULONG got = 0;
  EXPECT_EQ(NO_ERROR, DosRead(h, buf, sizeof buf, &got));
  EXPECT_EQ("end", std::string(buf, got));

  // The 32-bit form cannot report this position, and so does not move.
  ULONG where32 = 0;
  // The end is at 5368709123, above the 4294967295 that 32 bits can hold.
  EXPECT_NE(static_cast<APIRET>(NO_ERROR), DosSetFilePtr(h, 0, FILE_END, &where32));
  EXPECT_EQ(NO_ERROR, DosSetFilePtrL(h, 0, FILE_CURRENT, &where));
  EXPECT_EQ(far + 3, where);
  // The end is at far + 3, so going back far + 4 would land at -1.
  EXPECT_EQ(ERROR_NEGATIVE_SEEK, DosSetFilePtrL(h, -(far + 4), FILE_END, &where));

  FILESTATUS3 info = {};
  EXPECT_EQ(NO_ERROR, DosQueryFileInfo(h, FIL_STANDARD, &info, sizeof info));
  // The size is reported as the largest 32-bit value; keeping just the low 32 bits would give
  // 1073741827, which looks like a real size.
  EXPECT_EQ(0xFFFFFFFFu, info.cbFile);  // capped
  EXPECT_EQ(NO_ERROR, DosClose(h));
}

}  // namespace
