// --help, -h and --version across the programs: each counts only as the
// one argument. The help text opens with the usage text's banner and usage
// line (vaultgen's: its whole usage text) and says more on each argument;
// --version gives the program's name and version. In any other place or
// spelling they are ordinary arguments, refused as such.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/testutil.h"

namespace {

using testutil::RunResult;

struct Program {
  std::string name;
  std::string argv0;     // as the program is called
  std::string usage;     // its refusal text
  std::string helphead;  // what its help text opens with
  std::vector<std::string> said;  // what its help text says somewhere
};

// Up to the "Where:" heading and its blank line.
std::string headof(const std::string &usage) {
  return usage.substr(0, usage.find("Where:\n\n") + 8);
}

std::vector<Program> programs() {
  const std::string unvault = testutil::unvaultusage("unvault");
  const std::string vaultgen = testutil::vaultgenusage();
  const std::string vaultpack = testutil::vaultpackusage();
  const std::string vaultcheck = testutil::vaultcheckusage();
  return {
      {"unvault", "/opt/x/unvault", unvault, headof(unvault),
       {"vaultmods/ciphers", "vaultgen --random", "1 to 10", "decoded data path - ",
        "-h, --help", "--version", "UNVAULT_THREADS", "--only PATH", "--dry-run", "--quiet"}},
      {"vaultgen", "vaultgen", vaultgen, vaultgen + "\n",
       {"vaultgen LENGTH", "vaultgen --random LENGTH", "getrandom", "time of day",
        "-h, --help", "--version"}},
      {"vaultpack", "/some/where/vaultpack", vaultpack, headof(vaultpack),
       {"vaultmods/ciphers", "source dir        - ", "crypted data path - ", "-h, --help",
        "--version"}},
      {"vaultcheck", "vaultcheck", vaultcheck, headof(vaultcheck),
       {"cipher            - ", "key               - ", "verdict", "-h, --help",
        "--version"}},
  };
}

RunResult runin(const Program &p, const std::vector<std::string> &args) {
  // In a directory of its own, where relative paths name nothing.
  testutil::ScratchDir scratch;
  testutil::RunOptions options;
  options.cwd = scratch.path();
  return testutil::run(VAULT_BIN_DIR "/" + p.name, p.argv0, args, options);
}

TEST(HelpAndVersion, AloneTheySucceed) {
  for (const Program &p : programs()) {
    SCOPED_TRACE(p.name);
    const RunResult help = runin(p, {"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.errors, "");
    EXPECT_EQ(help.output.rfind(p.helphead, 0), 0u) << help.output;
    EXPECT_NE(help.output, p.usage) << "the help says more than the usage";
    for (const std::string &said : p.said) {
      EXPECT_NE(help.output.find(said), std::string::npos) << said;
    }
    const RunResult shorthelp = runin(p, {"-h"});
    EXPECT_EQ(shorthelp.status, 0);
    EXPECT_EQ(shorthelp.output, help.output);
    EXPECT_EQ(shorthelp.errors, "");
    const RunResult version = runin(p, {"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.output, p.name + " " + VAULT_VERSION + "\n");
    EXPECT_EQ(version.errors, "");
  }
}

TEST(HelpAndVersion, AnywhereElseTheyAreRefused) {
  const std::vector<Program> all = programs();
  const Program &unvault = all[0];
  const Program &vaultgen = all[1];
  const Program &vaultpack = all[2];
  struct Case {
    const Program &program;
    std::vector<std::string> args;
    std::string output;
    std::string errors;  // unvault names a spelling that is none of its options
  };
  const std::string crypted = "\nWrong path to crypted data was entered : c\n";
  const Case cases[] = {
      {unvault, {"-H"}, unvault.usage, "unvault: unknown option -H\n"},
      {unvault, {"--HELP"}, unvault.usage, "unvault: unknown option --HELP\n"},
      {unvault, {"--help="}, unvault.usage, "unvault: unknown option --help=\n"},
      {unvault, {"--version", "x"}, unvault.usage, "unvault: unknown option --version\n"},
      {unvault, {"--help", "--version"}, unvault.usage, "unvault: unknown option --help\n"},
      {unvault, {"-h", "k", "2", "c", "d"}, crypted + unvault.usage, ""},
      {unvault, {"--help", "k", "2", "c", "d"}, crypted + unvault.usage, ""},
      {vaultgen, {"--Version"}, vaultgen.usage, ""},
      {vaultgen, {"-help"}, vaultgen.usage, ""},
      {vaultgen, {"--help", "16"}, vaultgen.usage, ""},
      {vaultgen, {"-h", "16"}, vaultgen.usage, ""},
      {vaultgen, {"16", "--version"}, vaultgen.usage, ""},
      {vaultpack, {"-help"}, vaultpack.usage, ""},
      {vaultpack, {"--version", "x"}, vaultpack.usage, ""},
      {vaultpack,
       {"--help", "k", "2", "nosuchsource", "out"},
       "\nWrong path to source data was entered : nosuchsource\n" + vaultpack.usage,
       ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.program.name + " " + testing::PrintToString(c.args));
    const RunResult r = runin(c.program, c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.output, c.output);
    EXPECT_EQ(r.errors, c.errors);
  }
}

}  // namespace
