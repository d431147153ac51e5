// The parallel restore's sizing: UNVAULT_THREADS taken when it is a number
// from 1 to 8 and otherwise said on standard error, byte for byte, and
// ignored; and a tree whose space cannot be measured gets no room to write
// out of order, so that a full disk fails the same entries as a serial run.
#include <stdlib.h>

#include <string>

#include <gtest/gtest.h>

#include "restore/capacity.h"

namespace {

// Sets UNVAULT_THREADS (NULL: unset) for the scope, then puts back what was.
class threadsetting {
 public:
  explicit threadsetting(const char *value) {
    const char *was = getenv("UNVAULT_THREADS");
    had_ = was != nullptr;
    if (had_) was_ = was;
    if (value != nullptr) {
      setenv("UNVAULT_THREADS", value, 1);
    } else {
      unsetenv("UNVAULT_THREADS");
    }
  }
  ~threadsetting() {
    if (had_) {
      setenv("UNVAULT_THREADS", was_.c_str(), 1);
    } else {
      unsetenv("UNVAULT_THREADS");
    }
  }

 private:
  bool had_ = false;
  std::string was_;
};

// Refused, the count is taken from the free processors, as without the
// variable: 1 to 4, however many are free at the moment.
TEST(Capacity, ThreadsAreTakenFromOneToEightAndAnythingElseIsSaid) {
  {
    threadsetting none(nullptr);
    const int fallback = restorethreads();
    EXPECT_GE(fallback, 1);
    EXPECT_LE(fallback, 4);
  }
  const struct {
    const char *value;
    int threads;  // 0: refused, the count from the free processors
  } cases[] = {
      {"1", 1}, {"2", 2}, {"8", 8}, {"0", 0},  {"9", 0},  {"-1", 0},
      {"", 0},  {"3x", 0}, {" 3", 3}, {"99999999999999999999", 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string("UNVAULT_THREADS=\"") + c.value + "\"");
    threadsetting set(c.value);
    testing::internal::CaptureStderr();
    const int got = restorethreads();
    const std::string said = testing::internal::GetCapturedStderr();
    if (c.threads != 0) {
      EXPECT_EQ(got, c.threads);
      EXPECT_EQ(said, "");
    } else {
      EXPECT_GE(got, 1);
      EXPECT_LE(got, 4);
      EXPECT_EQ(said, std::string("unvault: UNVAULT_THREADS=") + c.value +
                          " is not a number from 1 to 8; it is ignored\n");
    }
  }
}

TEST(Capacity, AnUnmeasuredTreeWritesEverythingInOrder) {
  for (int threads : {1, 2, 4, 8}) {
    SCOPED_TRACE(threads);
    parallelsize size;
    sizeparallel(0, threads, &size);
    EXPECT_EQ(size.readers, threads);
    EXPECT_EQ(size.writers, 3 * threads);
    EXPECT_EQ(size.spaceleft, 0u);
    EXPECT_EQ(size.filesleft, 0u);
    EXPECT_GE(size.inflight, 1u);
    EXPECT_LE(size.inflight, (size_t)RINGSIZE);
  }
}

}  // namespace
