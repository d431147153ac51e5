// Every program's command line through the one option reader and the one
// set of refusals: each refusal keeps its text on standard output and says
// why in exactly one line on standard error; options stand anywhere, as
// --name=value too and in their short forms; exactly the program's own
// count of arguments are all arguments, whatever they start with; '-' as
// the key reads it from standard input.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/identityentry.h"
#include "tests/support/testutil.h"

using testutil::RunOptions;
using testutil::RunResult;
using testutil::ScratchDir;

namespace {

const std::string kBin = VAULT_BIN_DIR;
const std::string kIdentity = VAULT_PLUGIN_DIR "/identity.dll";
const std::string kKey = "0123456789abcdef0123456789abcdef\n";

// The usage text of a program, as its refusals end with it.
std::string usageof(const std::string &program) {
  return testutil::run(kBin + "/" + program, program, {}).output;
}

// A scratch tree: a vault of two entries, a key, a file, an empty
// directory, and a directory no one may search.
struct Tree {
  Tree() {
    testutil::makedirs(crypt);
    testutil::makedirs(empty);
    testutil::makedirs(source + "/d");
    testutil::writefile(source + "/d/f", "x");
    testutil::writefile(crypt + "/.e1", identityvault::make("docs", "", FILE_DIRECTORY));
    testutil::writefile(crypt + "/.e2", identityvault::make("docs\\a.txt", "alpha"));
    testutil::writefile(key, kKey);
    testutil::writefile(file, "x");
    testutil::makedirs(full);
    testutil::writefile(full + "/plain", "x");
    testutil::makedirs(closed + "/inside");
    chmod(closed.c_str(), 0);
  }
  ~Tree() { chmod(closed.c_str(), 0700); }
  ScratchDir dir;
  const std::string crypt = dir.sub("crypt");
  const std::string empty = dir.sub("empty");
  const std::string source = dir.sub("source");
  const std::string key = dir.sub("key");
  const std::string file = dir.sub("file");
  const std::string full = dir.sub("full");  // a directory with a plain file in it
  const std::string closed = dir.sub("closed");
  const std::string missing = dir.sub("missing");
};

struct Refusal {
  std::string program;
  std::vector<std::string> args;
  std::string output;  // standard output ahead of the usage text
  std::string errors;  // the one line on standard error, without the program's name
};

void expectrefused(const Refusal &c, const RunResult &r, const std::string &usage) {
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.output, c.output + usage);
  EXPECT_EQ(r.errors, c.program + ": " + c.errors + "\n");
  EXPECT_EQ(std::count(r.errors.begin(), r.errors.end(), '\n'), 1) << r.errors;
}

TEST(CommandLine, EveryRefusalOfEveryProgramSaysWhyInOneLine) {
  // Root searches any directory: the cases of one that cannot be read are
  // left out then.
  const bool root = geteuid() == 0;
  Tree t;
  const std::string p = kIdentity, k = t.key, c = t.crypt, e = t.empty;
  const std::string m = t.missing, f = t.file, x = t.closed + "/inside";
  const std::string nocrypt = "; give the directory of crypted entries vaultpack wrote";
  const std::string notdir = " is not a directory; give a directory";
  const std::string unreadable =
      " cannot be read; check the permissions of the directories above it";
  const std::string round =
      " is not a whole number from 1 to 10; give the rounds the vault was packed with";
  const std::string five = "<cipher> <key> <round> <crypted data path>";
  const auto count = [](const std::string &program, int given, const std::string &wanted) {
    return std::to_string(given) + " argument" + (given == 1 ? "" : "s") + " given, " +
           wanted + "; " + program + " --help says more";
  };
  const auto unknown = [](const std::string &program, const std::string &option) {
    return "unknown option " + option + "; " + program + " --help lists the options (-- ends them)";
  };
  const std::string wrongcrypt = "\nWrong path to crypted data was entered : ";
  const std::string wrongdec = "\nWrong path to decoded data was entered : ";
  const std::string wrongsource = "\nWrong path to source data was entered : ";
  const std::string wrongmount = "\nWrong mount point was entered : ";
  const std::string badround = "\nWrong round value 0 was entered\n";
  const std::string badkey = "\nWrong key was specified ";
  const std::string nomount = "\nCan't mount cipher ";
  const std::string badcipher = t.dir.sub("none.dll");
  const std::string nocipher = "cipher module " + badcipher + " cannot be loaded: " + badcipher +
                               ": No such file or directory";
  const std::string nokey = "key file " + m + " cannot be opened: no such file";
  const std::string dirkey = "key file " + e + " is a directory";
  const Refusal cases[] = {
      // unvault
      {"unvault", {p, k, "1", c}, "", count("unvault", 4, "5 wanted (" + five + " <decoded data path>)")},
      {"unvault", {"--bogus", p, k, "1", c, e}, "", unknown("unvault", "--bogus")},
      {"unvault", {p, k, "1", m, e}, wrongcrypt + m + "\n", "crypted data path " + m + " does not exist" + nocrypt},
      {"unvault", {p, k, "1", f, e}, wrongcrypt + f + "\n", "crypted data path " + f + notdir},
      {"unvault", {p, k, "1", x, e}, wrongcrypt + x + "\n", "crypted data path " + x + unreadable},
      {"unvault", {p, k, "1", c, m}, wrongdec + m + "\n",
       "decoded data path " + m + " does not exist; make it first (mkdir " + m + ")"},
      {"unvault", {p, k, "1", c, f}, wrongdec + f + "\n", "decoded data path " + f + notdir},
      // The line on standard error never shows a control character raw;
      // standard output keeps the argument as typed.
      {"unvault", {p, k, "1", c, m + "\x1b]0;T\x07"}, wrongdec + m + "\x1b]0;T\x07\n",
       "decoded data path " + m + "\\x1b]0;T\\x07 does not exist; make it first (mkdir -- '" +
           m + "\\x1b]0;T\\x07')"},
      {"unvault", {p, k, "1", c, x}, wrongdec + x + "\n", "decoded data path " + x + unreadable},
      {"unvault", {p, k, "1", c, c}, wrongdec + c + "\n",
       "decoded data path " + c + " is the crypted data directory itself; restore into another directory"},
      {"unvault", {p, k, "0", c, e}, badround, "round value 0" + round},
      {"unvault", {badcipher, k, "1", c, e}, nomount + badcipher + "\n", nocipher},
      {"unvault", {p, m, "1", c, e}, badkey + m + "\n", nokey},
      {"unvault", {p, e, "1", c, e}, badkey + e + "\n", dirkey},
      // vaultls
      {"vaultls", {p, k, "1"}, "", count("vaultls", 3, "4 wanted (" + five + ")")},
      {"vaultls", {p, k, "1", c, "-x"}, "", unknown("vaultls", "-x")},
      {"vaultls", {p, k, "1", m}, wrongcrypt + m + "\n", "crypted data path " + m + " does not exist" + nocrypt},
      {"vaultls", {p, k, "1", f}, wrongcrypt + f + "\n", "crypted data path " + f + notdir},
      {"vaultls", {p, k, "1", x}, wrongcrypt + x + "\n", "crypted data path " + x + unreadable},
      {"vaultls", {p, k, "0", c}, badround, "round value 0" + round},
      {"vaultls", {badcipher, k, "1", c}, nomount + badcipher + "\n", nocipher},
      {"vaultls", {p, m, "1", c}, badkey + m + "\n", nokey},
      // vaultpack
      {"vaultpack", {p, k, "1", t.source}, "",
       count("vaultpack", 4, "5 wanted (<cipher> <key> <round> <source dir> <crypted data path>)")},
      {"vaultpack", {p, k, "1", m, m}, wrongsource + m + "\n",
       "source data path " + m + " does not exist; give the directory tree to pack"},
      {"vaultpack", {p, k, "1", f, m}, wrongsource + f + "\n", "source data path " + f + notdir},
      {"vaultpack", {p, k, "1", x, m}, wrongsource + x + "\n", "source data path " + x + unreadable},
      {"vaultpack", {p, k, "1", t.source, f}, "\nCrypted data path is not a directory : " + f + "\n",
       "crypted data path " + f + " is not a directory; give an empty or missing directory"},
      {"vaultpack", {p, k, "1", t.source, t.full},
       "\nCrypted data path is not empty : " + t.full + "\n",
       "crypted data path " + t.full + " is not empty; give an empty or missing directory, or the one an interrupted pack of this tree left"},
      {"vaultpack", {p, k, "0", t.source, m}, badround, "round value 0" + round},
      {"vaultpack", {badcipher, k, "1", t.source, m}, nomount + badcipher + "\n", nocipher},
      {"vaultpack", {p, m, "1", t.source, m}, badkey + m + "\n", nokey},
      // vaultmount: every refusal comes before anything is mounted.
      {"vaultmount", {p, k, "1", c}, "",
       count("vaultmount", 4, "5 wanted (" + five + " <mount point>)")},
      {"vaultmount", {"--bogus", p, k, "1", c, e}, "", unknown("vaultmount", "--bogus")},
      {"vaultmount", {"-o"}, "", "-o needs a value; give it as -o OPTIONS"},
      {"vaultmount", {p, k, "1", m, e}, wrongcrypt + m + "\n", "crypted data path " + m + " does not exist" + nocrypt},
      {"vaultmount", {p, k, "1", f, e}, wrongcrypt + f + "\n", "crypted data path " + f + notdir},
      {"vaultmount", {p, k, "1", c, m}, wrongmount + m + "\n",
       "mount point " + m + " does not exist; make it first (mkdir " + m + ")"},
      {"vaultmount", {p, k, "1", c, f}, wrongmount + f + "\n", "mount point " + f + notdir},
      {"vaultmount", {p, k, "0", c, e}, badround, "round value 0" + round},
      {"vaultmount", {badcipher, k, "1", c, e}, nomount + badcipher + "\n", nocipher},
      {"vaultmount", {p, m, "1", c, e}, badkey + m + "\n", nokey},
      // vaultcheck
      {"vaultcheck", {}, "", count("vaultcheck", 0, "1 to 2 wanted (<cipher> [<key>])")},
      {"vaultcheck", {p, k, k}, "", count("vaultcheck", 3, "1 to 2 wanted (<cipher> [<key>])")},
      {"vaultcheck", {"--bogus", p}, "", unknown("vaultcheck", "--bogus")},
      {"vaultcheck", {badcipher}, nomount + badcipher + "\n", nocipher},
      {"vaultcheck", {p, m}, badkey + m + "\n", nokey},
      // vaultgen
      {"vaultgen", {}, "", count("vaultgen", 0, "1 wanted (LENGTH)")},
      {"vaultgen", {"0"}, "",
       "key length 0 is not a whole number from 1 to 1000; for aes give 32 (vaultgen --random 32 "
       "--output my.key)"},
      {"vaultgen", {"32", "--bogus"}, "", unknown("vaultgen", "--bogus")},
  };
  for (const Refusal &tc : cases) {
    SCOPED_TRACE(tc.program + " " + testing::PrintToString(tc.args));
    if (root && std::find(tc.args.begin(), tc.args.end(), x) != tc.args.end()) continue;
    RunOptions options;
    options.cwd = t.dir.path();
    RunResult r = testutil::run(kBin + "/" + tc.program, tc.program, tc.args, options);
    expectrefused(tc, r, usageof(tc.program));
  }
}

// What each program's reader takes: options in any position, as
// --name=value, in short forms; unknown options named; exactly the
// program's count of arguments are all arguments. An accepted line is
// shown by the run going on to its first check of an argument: a crypted
// data path that does not exist (which names that path), or a listing.
TEST(CommandLine, OptionsOfEachProgram) {
  Tree t;
  const std::string p = kIdentity, k = t.key, c = t.crypt, e = t.empty, m = t.missing;
  // Where the accepted restores go (empty stays empty, missing missing).
  const std::string r = t.dir.sub("restored");
  testutil::makedirs(r);
  struct Case {
    std::string program;
    std::vector<std::string> args;
    int status;
    std::string output;  // the start of standard output
    std::string errors;  // the start of standard error
  };
  const std::string wrongcrypt = "\nWrong path to crypted data was entered : ";
  const std::string listed = "d 2001-02-03 04:05:06            0 - docs\n";
  const Case cases[] = {
      // vaultls: --json, --only, --exclude anywhere, with = too.
      {"vaultls", {p, k, "1", c}, 0, listed, ""},
      {"vaultls", {p, k, "1", c, "--only=docs/a.txt"}, 0, listed, ""},
      {"vaultls", {"--json", p, k, "1", c}, 0, "{", ""},
      {"vaultls", {p, "--json", k, "1", c}, 0, "{", ""},
      {"vaultls", {p, k, "1", c, "--exclude=*.txt"}, 0, listed, ""},
      {"vaultls", {"--json=1", p, k, "1", c}, 1, "\nCipher plugin list utility\n",
       "vaultls: --json=1 takes no value; give --json alone\n"},
      {"vaultls", {"-j", p, k, "1", c}, 1, "\nCipher plugin list utility\n",
       "vaultls: unknown option -j;"},
      // Four arguments are the four, whatever they start with.
      {"vaultls", {p, k, "1", "--json"}, 1, wrongcrypt + "--json\n", "vaultls: crypted data path --json"},
      {"vaultls", {p, k, "1", "-"}, 1, wrongcrypt + "-\n", "vaultls: crypted data path -"},
      {"vaultls", {p, k, "1", "--", c}, 0, listed, ""},
      {"vaultls", {"-h", p}, 0, "\nCipher plugin list utility\n", ""},
      // unvault and vaultpack: --json anywhere, its objects in place of the
      // lines; a refusal before the run is said as ever; five arguments are
      // the five.
      {"unvault", {"--json", p, k, "1", c, r}, 0, "{\"type\": \"start\", \"version\": 1,", ""},
      {"unvault", {p, k, "1", c, r, "--json"}, 0, "{\"type\": \"start\", \"version\": 1,", ""},
      {"unvault", {"--json=1", p, k, "1", c, e}, 1, "\nCipher plugin restore utility\n",
       "unvault: --json=1 takes no value; give --json alone\n"},
      {"unvault", {"--json", p, k, "1", m, e}, 1, wrongcrypt + m + "\n",
       "unvault: crypted data path"},
      {"vaultpack", {p, "--json", k, "1", t.source, t.dir.sub("packed")}, 0,
       "{\"type\": \"start\", \"version\": 1, \"program\": \"vaultpack\"", ""},
      {"vaultpack", {p, k, "1", m, e, "--json"}, 1,
       "\nWrong path to source data was entered : " + m + "\n", "vaultpack: source data path"},
      // (the crypted data path "--json", made in the working directory).
      {"vaultpack", {p, k, "1", t.source, "--json"}, 0, "Packing directory d ... done.\n", ""},
      // vaultmount: -f and -o, long forms, attached values; five arguments
      // are the five.
      {"vaultmount", {"-f", p, k, "1", m, e}, 1, wrongcrypt + m + "\n", "vaultmount: crypted data path"},
      {"vaultmount", {p, k, "1", m, e, "-f"}, 1, wrongcrypt + m + "\n", "vaultmount: crypted data path"},
      {"vaultmount", {"--foreground", "-o", "ro", p, k, "1", m, e}, 1, wrongcrypt + m + "\n",
       "vaultmount: crypted data path"},
      {"vaultmount", {"-oro", "--options=allow_other", p, k, "1", m, e}, 1, wrongcrypt + m + "\n",
       "vaultmount: crypted data path"},
      {"vaultmount", {"-fo", "ro", p, k, "1", m, e}, 1, wrongcrypt + m + "\n",
       "vaultmount: crypted data path"},
      {"vaultmount", {p, k, "1", "-f", e}, 1, wrongcrypt + "-f\n", "vaultmount: crypted data path -f"},
      {"vaultmount", {"--bogus", p, k, "1", c, e}, 1, "\nCipher plugin mount utility\n",
       "vaultmount: unknown option --bogus;"},
      {"vaultmount", {"-x", p, k, "1", c, e}, 1, "\nCipher plugin mount utility\n",
       "vaultmount: unknown option -x;"},
      {"vaultmount", {"-h"}, 0, "\nCipher plugin mount utility\n", ""},
      {"vaultmount", {"--version", p}, 0, "vaultmount ", ""},
      // vaultcheck: no options of its own; -- before a cipher named -x.
      {"vaultcheck", {"--", "-x"}, 1, "\nCan't mount cipher -x\n", "vaultcheck: cipher module -x"},
      {"vaultcheck", {"-x"}, 1, "\nCipher plugin check utility\n", "vaultcheck: unknown option -x;"},
      {"vaultcheck", {"--help"}, 0, "\nCipher plugin check utility\n", ""},
  };
  for (const Case &tc : cases) {
    SCOPED_TRACE(tc.program + " " + testing::PrintToString(tc.args));
    RunOptions options;
    options.cwd = t.dir.path();
    RunResult r = testutil::run(kBin + "/" + tc.program, tc.program, tc.args, options);
    EXPECT_EQ(r.status, tc.status) << r.output << r.errors;
    EXPECT_EQ(r.output.rfind(tc.output, 0), 0u) << r.output;
    EXPECT_EQ(r.errors.rfind(tc.errors, 0), 0u) << r.errors;
    if (tc.errors.empty()) {
      EXPECT_EQ(r.errors, "");
    }
    EXPECT_LE(std::count(r.errors.begin(), r.errors.end(), '\n'), 1) << r.errors;
  }
}

// '-' as the key reads it from standard input, a pipe here: the run is
// the same as with the key file, and without the key text on standard
// input the key is refused as a short key file is.
TEST(CommandLine, KeyFromStandardInput) {
  Tree t;
  const std::string p = kIdentity;
  struct Case {
    std::string program;
    std::vector<std::string> args;  // "-" for the key
  };
  const std::string out = t.dir.sub("out");
  const std::string packed = t.dir.sub("packed");
  const Case cases[] = {
      {"vaultls", {p, "-", "1", t.crypt}},
      {"unvault", {p, "-", "1", t.crypt, out}},
      {"vaultpack", {p, "-", "1", t.source, packed}},
  };
  for (const Case &tc : cases) {
    SCOPED_TRACE(tc.program);
    testutil::makedirs(out);
    RunOptions none;
    none.cwd = t.dir.path();
    RunResult refused = testutil::run(kBin + "/" + tc.program, tc.program, tc.args, none);
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.output.rfind("\nWrong key was specified -\n", 0), 0u) << refused.output;
    EXPECT_EQ(refused.errors,
              tc.program + ": key file - holds 0 of the 32 characters the cipher needs\n");
    RunOptions fed;
    fed.cwd = t.dir.path();
    fed.input = kKey;
    RunResult r = testutil::run(kBin + "/" + tc.program, tc.program, tc.args, fed);
    EXPECT_EQ(r.status, 0) << r.output << r.errors;
    EXPECT_EQ(r.errors, "");
  }
  EXPECT_EQ(testutil::readfile(out + "/docs/a.txt"), "alpha");
  EXPECT_TRUE(testutil::exists(packed + "/.v000001"));
  // vaultmount reads it there too, before anything is mounted.
  testutil::makedirs(t.dir.sub("mnt"));
  RunResult none = testutil::run(kBin + "/vaultmount", {p, "-", "1", t.crypt, t.dir.sub("mnt")});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.output.rfind("\nWrong key was specified -\n", 0), 0u) << none.output;
  EXPECT_EQ(none.errors, "vaultmount: key file - holds 0 of the 32 characters the cipher needs\n");
}

}  // namespace
