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
// What to do when standard input holds no key.
const std::string kSendKey =
    "send the whole key, 32 characters, to standard input (as with < my.key)";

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
                               ": No such file or directory; check that the path names a "
                               "plug-in module built for this system";
  const std::string testit = " (vaultcheck " + badcipher + " tests it)";
  const std::string nokey = "key file " + m + " cannot be opened: no such file; check the "
                            "path; a new key is made with vaultgen --random 16 --output my.key";
  const std::string dirkey = "key file " + e + " is a directory; give the key file itself, not "
                             "its directory";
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
      {"unvault", {badcipher, k, "1", c, e}, nomount + badcipher + "\n", nocipher + testit},
      {"unvault", {p, m, "1", c, e}, badkey + m + "\n", nokey},
      {"unvault", {p, e, "1", c, e}, badkey + e + "\n", dirkey},
      // vaultls
      {"vaultls", {p, k, "1"}, "", count("vaultls", 3, "4 wanted (" + five + ")")},
      {"vaultls", {p, k, "1", c, "-x"}, "", unknown("vaultls", "-x")},
      {"vaultls", {p, k, "1", m}, wrongcrypt + m + "\n", "crypted data path " + m + " does not exist" + nocrypt},
      {"vaultls", {p, k, "1", f}, wrongcrypt + f + "\n", "crypted data path " + f + notdir},
      {"vaultls", {p, k, "1", x}, wrongcrypt + x + "\n", "crypted data path " + x + unreadable},
      {"vaultls", {p, k, "0", c}, badround, "round value 0" + round},
      {"vaultls", {badcipher, k, "1", c}, nomount + badcipher + "\n", nocipher + testit},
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
      {"vaultpack", {badcipher, k, "1", t.source, m}, nomount + badcipher + "\n", nocipher + testit},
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
      {"vaultmount", {badcipher, k, "1", c, e}, nomount + badcipher + "\n", nocipher + testit},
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

// The long forms typed with one dash are the long forms in every program:
// alone (even where one argument is otherwise always an argument) and
// among other arguments; never a bundle of letters.
TEST(CommandLine, SingleDashHelpAndVersionAreTheLongForms) {
  for (const std::string program : {"unvault", "vaultls", "vaultpack", "vaultmount",
                                    "vaultverify", "vaultcheck", "vaultgen"}) {
    SCOPED_TRACE(program);
    const std::string bin = kBin + "/" + program;
    const RunResult help = testutil::run(bin, program, {"--help"});
    const RunResult version = testutil::run(bin, program, {"--version"});
    ASSERT_EQ(help.status, 0);
    ASSERT_EQ(version.output, program + " " + VAULT_VERSION + "\n");
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"-help"}, {"-help", "32"}, {"32", "-help"}}) {
      const RunResult r = testutil::run(bin, program, args);
      EXPECT_EQ(r.status, 0) << testing::PrintToString(args);
      EXPECT_EQ(r.output, help.output) << testing::PrintToString(args);
      EXPECT_EQ(r.errors, "");
    }
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"-version"}, {"32", "-version"}}) {
      const RunResult r = testutil::run(bin, program, args);
      EXPECT_EQ(r.status, 0) << testing::PrintToString(args);
      EXPECT_EQ(r.output, version.output) << testing::PrintToString(args);
      EXPECT_EQ(r.errors, "");
    }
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
      // vaultcheck: no options of its own; one argument is the cipher,
      // whatever it starts with; -- before a cipher named -x with a key.
      {"vaultcheck", {"-x"}, 1, "\nCan't mount cipher -x\n", "vaultcheck: cipher module -x"},
      {"vaultcheck", {"--bogus"}, 1, "\nCan't mount cipher --bogus\n",
       "vaultcheck: cipher module --bogus"},
      {"vaultcheck", {"--", "-x", k}, 1, "\nCan't mount cipher -x\n", "vaultcheck: cipher module -x"},
      {"vaultcheck", {"-x", k}, 1, "\nCipher plugin check utility\n", "vaultcheck: unknown option -x;"},
      {"vaultcheck", {"--help"}, 0, "\nCipher plugin check utility\n", ""},
      {"vaultcheck", {"-help"}, 0, "\nCipher plugin check utility\n", ""},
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
    EXPECT_EQ(refused.errors, tc.program + ": key file - holds 0 of the 32 characters the "
                                           "cipher needs; " + kSendKey + "\n");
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
  EXPECT_EQ(none.errors, "vaultmount: key file - holds 0 of the 32 characters the cipher "
                         "needs; " + kSendKey + "\n");
  // vaultcheck too: refused without it, every check keyed with it.
  const std::string testcipher = VAULT_PLUGIN_DIR "/testcipher.dll";
  RunResult unchecked = testutil::run(kBin + "/vaultcheck", "vaultcheck", {testcipher, "-"});
  EXPECT_EQ(unchecked.status, 1);
  EXPECT_EQ(unchecked.output, "\nWrong key was specified -\n" + usageof("vaultcheck"));
  EXPECT_EQ(unchecked.errors, "vaultcheck: key file - holds 0 of the 32 characters the cipher "
                              "needs; " + kSendKey + "\n");
  RunOptions fed;
  fed.input = kKey;
  RunResult checked = testutil::run(kBin + "/vaultcheck", {testcipher, "-"}, fed);
  EXPECT_EQ(checked.status, 0) << checked.output << checked.errors;
  EXPECT_NE(checked.output.find("PASS setkey: accepts the key of key file -,"), std::string::npos)
      << checked.output;
}

// Every kind of refused cipher or key, through the programs that bind one:
// standard output exactly as ever, and one line on standard error that
// names the cause and what to do. Names in the line never show a control
// character raw; standard output keeps them as typed.
TEST(CommandLine, CipherAndKeyRefusalsSayWhatToDo) {
  Tree t;
  const std::string p = kIdentity, k = t.key, c = t.crypt, e = t.empty, m = t.missing;
  const std::string plugins = VAULT_PLUGIN_DIR;
  const std::string noencrypt = plugins + "/noencrypt.dll";
  const std::string initfail = plugins + "/initfail.dll";
  const std::string keyrefuse = plugins + "/keyrefuse.dll";
  const std::string keylen0 = plugins + "/keylen0.dll";
  const std::string testcipher = plugins + "/testcipher.dll";  // refuses a short key
  const std::string longkey = plugins + "/longkey.dll";        // 1200 bytes
  const std::string damaged = t.dir.sub("damaged.dll");
  const std::string shortkey = t.dir.sub("short.key");
  const std::string closedkey = t.dir.sub("closed.key");
  const std::string odd = t.dir.sub("odd\x1b[2Jkey");
  testutil::writefile(damaged, "no module\n");
  testutil::writefile(shortkey, "0123456789\n");
  testutil::writefile(closedkey, kKey);
  chmod(closedkey.c_str(), 0);
  const bool root = geteuid() == 0;
  const std::string newkey = "vaultgen --random 16 --output my.key";
  const std::string nomount = "\nCan't mount cipher ";
  const std::string badkey = "\nWrong key was specified ";
  const auto broken = [](const std::string &cipher) {
    return "; the plug-in breaks its contract with the host; vaultcheck " + cipher +
           " says where";
  };
  struct Case {
    std::string program;
    std::vector<std::string> args;
    std::string output;  // standard output ahead of the usage text
    std::string errors;  // the one line on standard error, without the program's name
  };
  const Case cases[] = {
      {"unvault", {"", k, "1", c, e}, nomount + "\n",
       "the cipher argument is empty; give the plug-in's name (aes) or the path of its module"},
      {"vaultls", {"nosuch", k, "1", c}, nomount + "nosuch\n",
       "cipher module nosuch.dll is neither in ./vaultmods/ciphers, nor in " +
           std::string(VAULT_BIN_DIR) + "/" + VAULT_PLUGIN_RELDIR +
           "/, nor on the library search path: nosuch.dll: cannot open shared object file: No "
           "such file or directory; check the name, or give the path of the plug-in's module "
           "(vaultcheck PATH tests a plug-in)"},
      {"vaultpack", {damaged, k, "1", t.source, m}, nomount + damaged + "\n", ""},
      {"vaultmount", {noencrypt, k, "1", c, e}, nomount + noencrypt + "\n",
       "cipher module " + noencrypt + " has no entry point encrypt" + broken(noencrypt)},
      {"vaultverify", {initfail, k, "1", c}, nomount + initfail + "\n",
       "initcrypt of cipher module " + initfail + " failed (returned 5)" + broken(initfail)},
      {"unvault", {keylen0, k, "1", c, e}, badkey + k + "\n",
       "the cipher asks for a key of 0 characters: there is no key text to read from key file " +
           k + broken(keylen0)},
      {"unvault", {p, "", "1", c, e}, badkey + "\n",
       "the key file argument is empty; give the key file the vault was packed with, or make "
       "one (" + newkey + ")"},
      {"vaultls", {p, e, "1", c}, badkey + e + "\n",
       "key file " + e + " is a directory; give the key file itself, not its directory"},
      {"vaultpack", {p, m, "1", t.source, m}, badkey + m + "\n",
       "key file " + m + " cannot be opened: no such file; check the path; a new key is made "
       "with " + newkey},
      {"vaultmount", {p, closedkey, "1", c, e}, badkey + closedkey + "\n",
       "key file " + closedkey + " cannot be opened: access denied; check its permissions: "
       "whoever runs the program must be able to read it"},
      {"vaultverify", {testcipher, shortkey, "1", c}, badkey + shortkey + "\n",
       "key file " + shortkey + " holds 11 of the 32 characters the cipher needs; give the "
       "whole key, 32 characters, as " + newkey + " writes it"},
      // A key vaultgen does not make: no command for it.
      {"vaultls", {longkey, shortkey, "1", c}, badkey + shortkey + "\n",
       "key file " + shortkey + " holds 11 of the 2400 characters the cipher needs; give the "
       "whole key, 2400 characters"},
      {"vaultls", {longkey, m, "1", c}, badkey + m + "\n",
       "key file " + m + " cannot be opened: no such file; check the path"},
      {"unvault", {keyrefuse, k, "1", c, e}, badkey + k + "\n",
       "the plug-in refused the key in key file " + k + " (setkey returned 9); give the key the "
       "vault was packed with, as vaultgen writes it (" + newkey + ")"},
      {"vaultcheck", {damaged, k}, nomount + damaged + "\n", ""},
      {"vaultcheck", {p, m}, badkey + m + "\n",
       "key file " + m + " cannot be opened: no such file; check the path; a new key is made "
       "with " + newkey},
      // A name with control characters: escaped on standard error only.
      {"unvault", {p, odd, "1", c, e}, badkey + odd + "\n",
       "key file " + t.dir.sub("odd\\x1b[2Jkey") + " cannot be opened: no such file; check the "
       "path; a new key is made with " + newkey},
      {"vaultls", {p, k, "x\x1b[2J", c}, "\nWrong round value x\x1b[2J was entered\n",
       "round value x\\x1b[2J is not a whole number from 1 to 10; give the rounds the vault was "
       "packed with"},
  };
  for (const Case &tc : cases) {
    SCOPED_TRACE(tc.program + " " + testing::PrintToString(tc.args));
    if (root && std::find(tc.args.begin(), tc.args.end(), closedkey) != tc.args.end()) continue;
    RunOptions options;
    options.cwd = t.dir.path();
    RunResult r = testutil::run(kBin + "/" + tc.program, tc.program, tc.args, options);
    if (!tc.errors.empty()) {
      expectrefused(Refusal{tc.program, tc.args, tc.output, tc.errors}, r, usageof(tc.program));
      continue;
    }
    // A module that is there but no module: the loader's words lie between
    // the cause and what to do.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.output, tc.output + usageof(tc.program));
    const std::string cause = tc.program + ": cipher module " + damaged + " cannot be loaded: ";
    const std::string todo =
        "; check that the path names a plug-in module built for this system" +
        std::string(tc.program == "vaultcheck" ? "" : " (vaultcheck " + damaged + " tests it)") +
        "\n";
    EXPECT_EQ(r.errors.rfind(cause, 0), 0u) << r.errors;
    ASSERT_GT(r.errors.size(), cause.size() + todo.size()) << r.errors;
    EXPECT_EQ(r.errors.substr(r.errors.size() - todo.size()), todo) << r.errors;
    EXPECT_EQ(std::count(r.errors.begin(), r.errors.end(), '\n'), 1) << r.errors;
  }
}

}  // namespace

// --help, -h and --version of every program, alone: status 0, nothing on
// standard error; the version line is the program's name and the version;
// the help names the program, gives its usage and lists both options.
TEST(CommandLine, HelpAndVersionOfEveryProgram) {
  testutil::ScratchDir dir;
  const char *programs[] = {"unvault",    "vaultgen",   "vaultpack",  "vaultls",
                            "vaultmount", "vaultcheck", "vaultverify"};
  for (const char *program : programs) {
    SCOPED_TRACE(program);
    const std::string path = kBin + "/" + program;
    RunOptions options;
    options.cwd = dir.path();
    RunResult version = testutil::run(path, program, {"--version"}, options);
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.output, std::string(program) + " " + VAULT_VERSION + "\n");
    EXPECT_EQ(version.errors, "");
    RunResult help = testutil::run(path, program, {"--help"}, options);
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.errors, "");
    EXPECT_NE(help.output.find("Usage"), std::string::npos) << help.output;
    EXPECT_NE(help.output.find(std::string(program) + " "), std::string::npos) << help.output;
    EXPECT_NE(help.output.find("--help"), std::string::npos) << help.output;
    EXPECT_NE(help.output.find("--version"), std::string::npos) << help.output;
    RunResult shorthelp = testutil::run(path, program, {"-h"}, options);
    EXPECT_EQ(shorthelp.status, 0);
    EXPECT_EQ(shorthelp.output, help.output);
  }
}
