// The test's side of the fault hook's handshake (FAULTHOOK_ACTION=handshake):
// two FIFOs, one on which the run says that the moment has come (with its
// process id), one on which the test lets it go on. The test holds both
// open, so that neither side's open ever waits for the other; a test that
// ends early closes them and the run goes on.
#ifndef TESTS_FAULTS_HANDSHAKE_H
#define TESTS_FAULTS_HANDSHAKE_H

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/testutil.h"

namespace faults {

class handshake {
 public:
  handshake() {
    if (mkfifo(signal_.c_str(), 0600) == 0 && mkfifo(resume_.c_str(), 0600) == 0) {
      signalfd_ = open(signal_.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
      resumefd_ = open(resume_.c_str(), O_RDWR | O_CLOEXEC);
    }
  }
  handshake(const handshake &) = delete;
  handshake &operator=(const handshake &) = delete;
  ~handshake() {
    if (signalfd_ >= 0) close(signalfd_);
    if (resumefd_ >= 0) close(resumefd_);
  }
  bool ok() const { return signalfd_ >= 0 && resumefd_ >= 0; }

  // The hook's settings: the handshake at the first data chunk of the
  // entry whose relative path is name.
  std::vector<std::string> env(const std::string &name) const {
    return {"FAULTHOOK_NAME=" + name, "FAULTHOOK_ACTION=handshake", "FAULTHOOK_WHEN=data",
            "FAULTHOOK_SIGNAL=" + signal_, "FAULTHOOK_RESUME=" + resume_};
  }

  // Waits for the run to reach the moment, at most seconds: its process
  // id, or 0 when it did not come in time.
  pid_t reached(int seconds) {
    std::string text;
    for (;;) {
      struct pollfd p = {signalfd_, POLLIN, 0};
      if (poll(&p, 1, seconds * 1000) != 1) return 0;
      char buf[32];
      ssize_t n = read(signalfd_, buf, sizeof buf);
      if (n > 0) text.append(buf, static_cast<size_t>(n));
      if (!text.empty() && text.back() == '\n') return static_cast<pid_t>(atol(text.c_str()));
    }
  }

  // Lets the run go on.
  void resume() {
    if (::write(resumefd_, "g", 1) != 1) return;
  }

 private:
  testutil::ScratchDir scratch_;
  std::string signal_ = scratch_.sub("signal");
  std::string resume_ = scratch_.sub("resume");
  int signalfd_ = -1;
  int resumefd_ = -1;
};

}  // namespace faults

#endif  // TESTS_FAULTS_HANDSHAKE_H
