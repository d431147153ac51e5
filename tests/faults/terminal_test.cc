// Stored names and a terminal, through the built programs: on a terminal
// (a pty here) every byte of a name that is not printable in the locale
// shows as \xNN; to a pipe the bytes go as stored; a line that refuses a
// name escapes the bytes it refuses either way; a name holding a C1
// control as UTF-8 is no entry's.
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "os2/doscalls.h"
#include "tests/faults/faultfixture.h"
#include "tests/support/identityentry.h"
#include "tests/support/testutil.h"

using namespace faults;

namespace {

// Runs program on a fresh pty as its standard output (and error), with
// locale as LC_ALL; what it wrote, "\r\n" read back as "\n".
std::string runonterminal(const std::string &program, const std::vector<std::string> &args,
                          const std::string &locale) {
  int master = -1;
  pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  if (pid < 0) {
    ADD_FAILURE() << "forkpty failed";
    return "";
  }
  if (pid == 0) {
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(program.c_str()));
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    setenv("LC_ALL", locale.c_str(), 1);
    setenv("UNVAULT_THREADS", "1", 0);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  std::string output;
  char buffer[4096];
  for (;;) {
    ssize_t n = read(master, buffer, sizeof buffer);
    if (n <= 0) break;  // EIO once the program closed its side
    output.append(buffer, (size_t)n);
  }
  close(master);
  int status = 0;
  waitpid(pid, &status, 0);
  std::string lines;
  for (size_t i = 0; i < output.size(); ++i) {
    if (output[i] == '\r' && i + 1 < output.size() && output[i + 1] == '\n') continue;
    lines += output[i];
  }
  return lines;
}

std::string bin(const char *name) { return std::string(VAULT_BIN_DIR) + "/" + name; }

bool holds(const std::string &text, const std::string &part) {
  return text.find(part) != std::string::npos;
}

}  // namespace

// A source tree with a name that would retitle a terminal, a C1 control
// as UTF-8, a raw byte of an old code page and a UTF-8 letter.
TEST(TerminalNames, EscapedOnATerminalAsStoredToAPipeRefusalsAlwaysEscaped) {
  vault v;
  v.makedir("d\x1b]0;TITLE\x07");
  v.put("csi\xc2\x9b" "2J", "c1");
  v.put("cp\x9b", "old code page");
  v.put("caf\xc3\xa9", "utf-8");
  const std::vector<std::string> packargs = {plugin("identity"), v.key, "1", v.source,
                                             v.crypted};
  for (bool terminal : {false, true}) {
    SCOPED_TRACE(terminal ? "terminal" : "pipe");
    std::filesystem::remove_all(v.crypted);
    std::string out = terminal ? runonterminal(bin("vaultpack"), packargs, "C")
                               : testutil::run(bin("vaultpack"), packargs).output;
    // Names the entry format refuses (recorded in the manifest, the file
    // packed under a stand-in) are shown escaped, on a terminal or not.
    EXPECT_TRUE(holds(out, "Recording directory d\\x1b]0;TITLE\\x07 ... done.\n")) << out;
    EXPECT_TRUE(holds(out, "Packing file csi\\xc2\\x9b2J (as vault-standins\\000001) ... "
                           "done.\n")) << out;
    EXPECT_FALSE(holds(out, "\x1b")) << out;
    EXPECT_FALSE(holds(out, "\xc2\x9b")) << out;
    // A raw 0x80 to 0x9F byte is a name's, shown as stored only to a pipe.
    EXPECT_TRUE(holds(out, terminal ? "Packing file cp\\x9b ... done.\n"
                                    : "Packing file cp\x9b ... done.\n")) << out;
    EXPECT_TRUE(holds(out, terminal ? "Packing file caf\\xc3\\xa9 ... done.\n"
                                    : "Packing file caf\xc3\xa9 ... done.\n")) << out;
  }
  // A UTF-8 locale shows its letters, and still not a stray byte.
  std::filesystem::remove_all(v.crypted);
  std::string utf8 = runonterminal(bin("vaultpack"), packargs, "C.UTF-8");
  EXPECT_TRUE(holds(utf8, "Packing file caf\xc3\xa9 ... done.\n")) << utf8;
  EXPECT_TRUE(holds(utf8, "Packing file cp\\x9b ... done.\n")) << utf8;

  const std::vector<std::string> restoreargs = {plugin("identity"), v.key, "1", v.crypted,
                                                v.decoded};
  const std::vector<std::string> listargs = {plugin("identity"), v.key, "1", v.crypted};
  testutil::makedirs(v.decoded);
  for (bool terminal : {false, true}) {
    SCOPED_TRACE(terminal ? "terminal" : "pipe");
    std::filesystem::remove_all(v.decoded);
    testutil::makedirs(v.decoded);
    std::string restored = terminal ? runonterminal(bin("unvault"), restoreargs, "C")
                                    : testutil::run(unvaultpath(), restoreargs).output;
    EXPECT_TRUE(holds(restored, terminal ? "Restoring file cp\\x9b ... done.\n"
                                         : "Restoring file cp\x9b ... done.\n")) << restored;
    EXPECT_EQ("old code page", testutil::readfile(v.decoded + "/cp\x9b"));
    std::string listed = terminal ? runonterminal(bin("vaultls"), listargs, "C")
                                  : testutil::run(bin("vaultls"), listargs).output;
    EXPECT_TRUE(holds(listed, terminal ? " caf\\xc3\\xa9\n" : " caf\xc3\xa9\n")) << listed;
    EXPECT_TRUE(holds(listed, terminal ? " cp\\x9b\n" : " cp\x9b\n")) << listed;
  }
}

// A crafted entry whose name holds a C1 control as UTF-8 (CSI, which some
// terminals take as ESC [) is implausible: no program shows it or makes it.
TEST(TerminalNames, C1ControlAsUtf8IsNoEntry) {
  vault v;
  testutil::makedirs(v.crypted);
  testutil::makedirs(v.decoded);
  testutil::writefile(v.crypted + "/.c1",
                      identityvault::make("x\xc2\x9b" "31mred", "data", FILE_ARCHIVED,
                                          identityvault::date(), identityvault::time(), true));
  testutil::RunResult r = v.restore(plugin("identity"));
  EXPECT_TRUE(holds(r.output, "No crypted entry could be deciphered")) << r.output;
  EXPECT_FALSE(holds(r.output, "\xc2\x9b")) << r.output;
  EXPECT_TRUE(testutil::listtree(v.decoded).empty());
  testutil::RunResult l =
      testutil::run(bin("vaultls"), {plugin("identity"), v.key, "1", v.crypted});
  EXPECT_FALSE(holds(l.output, "\xc2\x9b")) << l.output;
  EXPECT_TRUE(holds(l.output, "1 of 1 hidden files not deciphered")) << l.output;
}
