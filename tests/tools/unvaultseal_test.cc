// unvault against the vault.manifest vaultpack writes, through the built
// programs: a table of tamperings, each on a fresh vault of a few hundred
// entries, against what was restored (nothing wrong committed, nothing
// left behind), the lines on standard output, the line naming the entry
// on standard error and the status; and --no-manifest, which restores a
// tampered vault as a vault without a manifest is restored.
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/testutil.h"

using testutil::RunResult;
using testutil::ScratchDir;
using testutil::linesof;
using testutil::seededbytes;

namespace {

const std::string kUnvault = VAULT_BIN_DIR "/unvault";
const std::string kVaultpack = VAULT_BIN_DIR "/vaultpack";

struct Cipher {
  const char *name;
  const char *key;
};
// aes enciphers the headers (a changed byte garbles them); identity leaves
// them plain, so that a changed header still deciphers and only the
// manifest's tags can tell.
const Cipher kCiphers[] = {
    {"aes", "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff\n"},
    {"identity", "0123456789abcdef0123456789abcdef\n"},
};

std::string plugin(const char *name) { return std::string(VAULT_PLUGIN_DIR "/") + name + ".dll"; }

// A tree of 320 files in 8 directories, of sizes from empty to several
// pieces, and two files larger than the parallel walk reads ahead.
void writetree(const std::string &root, unsigned seed) {
  for (int d = 0; d < 8; d++) {
    const std::string dir = root + "/d" + std::to_string(d);
    testutil::makedirs(dir);
    for (int f = 0; f < 40; f++) {
      size_t size = (size_t)((f * 7919 + d * 104729) % 9000);
      if (f == 3) size = 200 * 1024 + 17;  // four pieces
      testutil::writefile(dir + "/f" + std::to_string(f),
                          seededbytes(size, seed + (unsigned)(d * 100 + f)));
    }
  }
  testutil::writefile(root + "/large.bin", seededbytes(1536 * 1024 + 333, seed + 7));
  testutil::writefile(root + "/d0/large2.bin", seededbytes(1100 * 1024, seed + 9));
}

off_t sizeof_(const std::string &path) {
  struct stat st;
  EXPECT_EQ(0, stat(path.c_str(), &st)) << path;
  return st.st_size;
}

void flipbyte(const std::string &path, off_t at) {
  std::string bytes = testutil::readfile(path);
  if (at < 0) at += (off_t)bytes.size();
  ASSERT_TRUE(at >= 0 && (size_t)at < bytes.size()) << path;
  bytes[(size_t)at] ^= 0x20;
  testutil::writefile(path, bytes);
}

// The entries of a crypted data directory by stored name, with sizes.
std::map<std::string, off_t> entriesof(const std::string &crypt) {
  std::map<std::string, off_t> result;
  for (const std::string &name : testutil::listdir(crypt))
    if (!name.empty() && name[0] == '.') result[name] = sizeof_(crypt + "/" + name);
  return result;
}

// A path as the lines write it (the recorded separator) back to the tree's.
std::string treepath(std::string path) {
  std::replace(path.begin(), path.end(), '\\', '/');
  return path;
}

struct Vault {
  ScratchDir s;
  const Cipher *cipher;
  std::string crypt;
  std::string other;  // another vault of the same key, of another tree
  std::map<std::string, off_t> entries;
  off_t header = 0;   // a directory entry's size: its header alone
};

void makevault(Vault *v, const Cipher &c) {
  v->cipher = &c;
  testutil::writefile(v->s.sub("key"), c.key);
  writetree(v->s.sub("source"), 1);
  writetree(v->s.sub("othersource"), 2);
  testutil::writefile(v->s.sub("othersource/only-other.txt"), "in the other vault alone");
  v->crypt = v->s.sub("crypt");
  v->other = v->s.sub("othercrypt");
  for (const auto &[from, to] : {std::pair{v->s.sub("source"), v->crypt},
                                 std::pair{v->s.sub("othersource"), v->other}}) {
    RunResult r = testutil::run(kVaultpack, {plugin(c.name), v->s.sub("key"), "1", from, to});
    ASSERT_EQ(r.status, 0) << r.output << r.errors;
  }
  ASSERT_TRUE(testutil::exists(v->crypt + "/vault.manifest"));
  v->entries = entriesof(v->crypt);
  ASSERT_EQ(v->entries.size(), 8u + 320u + 2u);
  v->header = std::min_element(v->entries.begin(), v->entries.end(), [](auto &a, auto &b) {
                return a.second < b.second;
              })->second;
}

// Stored names: the largest entry, a file entry of four pieces or more but
// not large, a directory entry (header alone), the n-th small file entry.
std::string largest(const Vault &v) {
  return std::max_element(v.entries.begin(), v.entries.end(),
                          [](auto &a, auto &b) { return a.second < b.second; })
      ->first;
}
std::string ofpieces(const Vault &v) {
  for (const auto &[name, size] : v.entries)
    if (size > 3 * 65536 && size < 1024 * 1024) return name;
  return "";
}
std::string directoryentry(const Vault &v) {
  for (const auto &[name, size] : v.entries)
    if (size == v.header) return name;
  return "";
}
std::string smallfile(const Vault &v, int n) {
  for (const auto &[name, size] : v.entries)
    if (size > v.header + 100 && size < 9000 + v.header && n-- == 0) return name;
  return "";
}

struct Restore {
  RunResult r;
  std::vector<std::string> failed;  // paths of the file lines not "done."
  std::string decoded;
};

Restore restore(const Vault &v, const std::string &crypt, const std::string &decoded,
                const std::vector<std::string> &options = {}) {
  testutil::makedirs(decoded);
  std::vector<std::string> args = options;
  for (const std::string &a : {plugin(v.cipher->name), v.s.sub("key"), std::string("1"), crypt,
                               decoded})
    args.push_back(a);
  Restore out;
  out.r = testutil::run(kUnvault, args);
  out.decoded = decoded;
  const std::string prefix = "Restoring file ";
  for (const std::string &line : linesof(out.r.output)) {
    if (line.rfind(prefix, 0) != 0) continue;
    if (line.size() >= 5 && line.compare(line.size() - 5, 5, "done.") == 0) continue;
    out.failed.push_back(line);
  }
  return out;
}

// Every file in decoded is the source's file of that path, byte for byte,
// and nothing else is there (no temporary, no file under another name).
void expectonlysourcefiles(const Vault &v, const std::string &decoded, size_t *files) {
  *files = 0;
  const std::string source = v.s.sub("source");
  for (const std::string &path : testutil::listtree(decoded)) {
    if (!path.empty() && path.back() == '/') {
      struct stat st;
      EXPECT_EQ(0, stat((source + "/" + path).c_str(), &st)) << "not in the source: " << path;
      continue;
    }
    ASSERT_TRUE(testutil::exists(source + "/" + path)) << "not in the source: " << path;
    EXPECT_TRUE(testutil::readfile(source + "/" + path) == testutil::readfile(decoded + "/" + path))
        << "restored with other bytes: " << path;
    ++*files;
  }
}

// The standard error lines that name entry (its stored name).
std::vector<std::string> namingentry(const std::string &errors, const std::string &entry) {
  std::vector<std::string> found;
  for (const std::string &line : linesof(errors))
    if (line.find("entry " + entry + " ") != std::string::npos ||
        line.find("(entry " + entry + ") ") != std::string::npos)
      found.push_back(line);
  return found;
}

struct Tamper {
  const char *what;
  // Changes the vault; returns the stored names that must be named on
  // standard error, one line each.
  std::function<std::vector<std::string>(Vault &)> change;
  size_t notrestored;  // source files not restored (SIZE_MAX: none restored)
  bool unchecked;      // the manifest did not open: one line, all restored
};

const std::vector<Tamper> &tampers() {
  static const std::vector<Tamper> table = {
      {"a byte of an entry's data",
       [](Vault &v) {
         const std::string e = smallfile(v, 5);
         flipbyte(v.crypt + "/" + e, v.header + 40);
         return std::vector<std::string>{e};
       },
       1, false},
      {"a byte of a file entry's header",
       [](Vault &v) {
         const std::string e = smallfile(v, 9);
         flipbyte(v.crypt + "/" + e, 3);
         return std::vector<std::string>{e};
       },
       1, false},
      {"a byte of a directory entry's header",
       [](Vault &v) {
         const std::string e = directoryentry(v);
         flipbyte(v.crypt + "/" + e, 1);
         return std::vector<std::string>{e};
       },
       0, false},
      {"the last byte of a large entry's last piece",
       [](Vault &v) {
         const std::string e = largest(v);
         flipbyte(v.crypt + "/" + e, -1);
         return std::vector<std::string>{e};
       },
       1, false},
      {"a byte of a piece in the middle of an entry",
       [](Vault &v) {
         const std::string e = ofpieces(v);
         flipbyte(v.crypt + "/" + e, 2 * 65536 + 5);
         return std::vector<std::string>{e};
       },
       1, false},
      {"two entries' stored names swapped",
       [](Vault &v) {
         const std::string a = smallfile(v, 2), b = smallfile(v, 12);
         const std::string pa = v.crypt + "/" + a, pb = v.crypt + "/" + b;
         EXPECT_EQ(0, rename(pa.c_str(), (pa + "x").c_str()));
         EXPECT_EQ(0, rename(pb.c_str(), pa.c_str()));
         EXPECT_EQ(0, rename((pa + "x").c_str(), pb.c_str()));
         return std::vector<std::string>{a, b};
       },
       2, false},
      {"an entry removed",
       [](Vault &v) {
         const std::string e = smallfile(v, 20);
         EXPECT_EQ(0, unlink((v.crypt + "/" + e).c_str()));
         return std::vector<std::string>{e};
       },
       1, false},
      {"an entry of another vault of the same key added",
       [](Vault &v) {
         testutil::writefile(v.crypt + "/.v999999",
                             testutil::readfile(v.other + "/" + largest(v)));
         return std::vector<std::string>{".v999999"};
       },
       0, false},
      {"the manifest cut",
       [](Vault &v) {
         const std::string m = v.crypt + "/vault.manifest";
         EXPECT_EQ(0, truncate(m.c_str(), sizeof_(m) / 2));
         return std::vector<std::string>{};
       },
       0, true},
      {"a byte of the manifest changed",
       [](Vault &v) {
         const std::string m = v.crypt + "/vault.manifest";
         flipbyte(m, sizeof_(m) - 20);
         return std::vector<std::string>{};
       },
       0, true},
      {"the manifest replaced by another vault's",
       [](Vault &v) {
         testutil::writefile(v.crypt + "/vault.manifest",
                             testutil::readfile(v.other + "/vault.manifest"));
         // Every entry of ours fails the other vault's tags but one whose
         // bytes are those of the other vault's entry of its name (an empty
         // file of the same path and time: it is restored, and rightly),
         // and the other vault's extra entry is missing.
         std::vector<std::string> all;
         for (const auto &[name, size] : v.entries)
           if (testutil::readfile(v.crypt + "/" + name) != testutil::readfile(v.other + "/" + name))
             all.push_back(name);
         all.push_back(".v" + std::string(6 - std::to_string(v.entries.size() + 1).size(), '0') +
                       std::to_string(v.entries.size() + 1));
         return all;
       },
       SIZE_MAX, false},
  };
  return table;
}

TEST(UnvaultSeal, TamperedVaultsCommitNothingWrongAndSayWhichEntry) {
  for (const Cipher &c : kCiphers) {
    for (const Tamper &t : tampers()) {
      SCOPED_TRACE(std::string(c.name) + ": " + t.what);
      Vault v;
      ASSERT_NO_FATAL_FAILURE(makevault(&v, c));
      const std::vector<std::string> named = t.change(v);
      const std::map<std::string, off_t> before = entriesof(v.crypt);
      Restore got = restore(v, v.crypt, v.s.sub("decoded"));
      EXPECT_EQ(got.r.status, 2) << got.r.errors;
      size_t files = 0;
      ASSERT_NO_FATAL_FAILURE(expectonlysourcefiles(v, got.decoded, &files));
      const size_t all = 322;
      if (t.notrestored == SIZE_MAX) {
        // As many as the entries that pass: those not named, less the
        // directories among them.
        EXPECT_LT(files, all - 300);
      } else {
        EXPECT_EQ(files, all - t.notrestored) << got.r.output;
      }
      if (t.unchecked) {
        // One line, and the restore goes on, unchecked.
        EXPECT_EQ(got.r.errors, "unvault: vault.manifest in " + v.crypt +
                                    " does not open with this key (another vault's, or "
                                    "changed); the entries were restored unchecked\n");
        EXPECT_TRUE(got.failed.empty()) << got.r.output;
        continue;
      }
      // Each entry named once on standard error; and each failed file's
      // line on standard output is the copy's read failure, its path named
      // on standard error too.
      for (const std::string &e : named) {
        EXPECT_EQ(namingentry(got.r.errors, e).size(), 1u) << e << "\n" << got.r.errors;
      }
      EXPECT_EQ(linesof(got.r.errors).size(), named.size()) << got.r.errors;
      for (const std::string &line : got.failed) {
        const std::string prefix = "Restoring file ";
        const std::string suffix = " ... error reading input file";
        ASSERT_GT(line.size(), prefix.size() + suffix.size()) << line;
        EXPECT_EQ(line.substr(line.size() - suffix.size()), suffix) << line;
        const std::string path =
            line.substr(prefix.size(), line.size() - prefix.size() - suffix.size());
        EXPECT_NE(got.r.errors.find("unvault: " + path + " (entry "), std::string::npos)
            << path << "\n" << got.r.errors;
        EXPECT_FALSE(testutil::exists(got.decoded + "/" + treepath(path))) << path;
      }
      // The crypted entries are what the tampering left.
      EXPECT_EQ(entriesof(v.crypt), before);

      // --no-manifest restores the tampered vault as a vault without a
      // manifest is restored: the same lines, status and files.
      Restore ignoring = restore(v, v.crypt, v.s.sub("ignoring"), {"--no-manifest"});
      ASSERT_EQ(0, unlink((v.crypt + "/vault.manifest").c_str()));
      Restore plain = restore(v, v.crypt, v.s.sub("plain"));
      EXPECT_EQ(ignoring.r.status, plain.r.status);
      {
        // The lines name the output paths: each run's own directory.
        auto unnamed = [](std::string text, const std::string &dir) {
          for (size_t at; (at = text.find(dir)) != std::string::npos;)
            text.replace(at, dir.size(), "DECODED");
          return testutil::sortedlines(text);
        };
        const std::vector<std::string> a = unnamed(ignoring.r.output, ignoring.decoded),
                                       b = unnamed(plain.r.output, plain.decoded);
        std::vector<std::string> differ;
        std::set_symmetric_difference(a.begin(), a.end(), b.begin(), b.end(),
                                      std::back_inserter(differ));
        EXPECT_TRUE(differ.empty()) << ::testing::PrintToString(differ);
      }
      EXPECT_EQ(ignoring.r.errors, plain.r.errors);
      const std::vector<std::string> tree = testutil::listtree(plain.decoded);
      EXPECT_EQ(testutil::listtree(ignoring.decoded), tree);
      for (const std::string &p : tree) {
        if (p.back() == '/') continue;
        EXPECT_TRUE(testutil::readfile(plain.decoded + "/" + p) ==
                    testutil::readfile(ignoring.decoded + "/" + p))
            << p;
      }
    }
  }
}

// An untouched vault restores whole, checked, with status 0 and nothing on
// standard error; under a block size that does not divide the chunk size
// (reads of neighbouring batches share a block) as well, where a byte
// changed in a later batch of a large entry still fails it.
TEST(UnvaultSeal, UntouchedVaultRestoresWholeUnderEveryReadPattern) {
  const Cipher seven = {"testcipher7", "0123456789abcdef0123456789abcdef\n"};
  for (const Cipher *c : {&kCiphers[0], &kCiphers[1], &seven}) {
    SCOPED_TRACE(c->name);
    Vault v;
    ASSERT_NO_FATAL_FAILURE(makevault(&v, *c));
    Restore got = restore(v, v.crypt, v.s.sub("decoded"));
    EXPECT_EQ(got.r.status, 0) << got.r.errors;
    EXPECT_EQ(got.r.errors, "");
    EXPECT_TRUE(got.failed.empty());
    size_t files = 0;
    ASSERT_NO_FATAL_FAILURE(expectonlysourcefiles(v, got.decoded, &files));
    EXPECT_EQ(files, 322u);

    const std::string e = largest(v);
    flipbyte(v.crypt + "/" + e, 5 * 65536 + 3);
    Restore bad = restore(v, v.crypt, v.s.sub("bad"));
    EXPECT_EQ(bad.r.status, 2);
    EXPECT_EQ(namingentry(bad.r.errors, e).size(), 1u) << bad.r.errors;
    ASSERT_NO_FATAL_FAILURE(expectonlysourcefiles(v, bad.decoded, &files));
    EXPECT_EQ(files, 321u);
  }
}

// A dry run reads the headers alone: it says the entries missing and
// unlisted (status 2) but checks no piece of data; --only restores and
// checks only the entries chosen.
TEST(UnvaultSeal, DryRunAndOnly) {
  Vault v;
  ASSERT_NO_FATAL_FAILURE(makevault(&v, kCiphers[0]));
  const std::string removed = smallfile(v, 20);
  ASSERT_EQ(0, unlink((v.crypt + "/" + removed).c_str()));
  testutil::writefile(v.crypt + "/.v999999", testutil::readfile(v.other + "/" + largest(v)));
  Restore dry = restore(v, v.crypt, v.s.sub("dry"), {"--dry-run"});
  EXPECT_EQ(dry.r.status, 2);
  EXPECT_EQ(namingentry(dry.r.errors, removed),
            std::vector<std::string>{"unvault: entry " + removed +
                                     " is listed in vault.manifest but missing; not restored"});
  EXPECT_EQ(namingentry(dry.r.errors, ".v999999"),
            std::vector<std::string>{
                "unvault: entry .v999999 is not listed in vault.manifest; passed over"});
  EXPECT_TRUE(testutil::listtree(dry.decoded).empty());

  // A changed piece is not seen by a dry run.
  Vault w;
  ASSERT_NO_FATAL_FAILURE(makevault(&w, kCiphers[0]));
  flipbyte(w.crypt + "/" + largest(w), 70000);
  Restore drychanged = restore(w, w.crypt, w.s.sub("dry"), {"--dry-run"});
  EXPECT_EQ(drychanged.r.status, 0) << drychanged.r.errors;
  EXPECT_EQ(drychanged.r.errors, "");

  // --only: the changed large.bin fails when chosen, is not looked at when
  // not.
  Restore chosen = restore(w, w.crypt, w.s.sub("chosen"), {"--only", "large.bin"});
  EXPECT_EQ(chosen.r.status, 2);
  EXPECT_EQ(chosen.failed,
            std::vector<std::string>{"Restoring file large.bin ... error reading input file"});
  EXPECT_EQ(namingentry(chosen.r.errors, largest(w)).size(), 1u) << chosen.r.errors;
  EXPECT_FALSE(testutil::exists(chosen.decoded + "/large.bin"));
  Restore other = restore(w, w.crypt, w.s.sub("other"), {"--only", "d3"});
  EXPECT_EQ(other.r.status, 0) << other.r.errors;
  EXPECT_EQ(other.r.errors, "");
  size_t files = 0;
  ASSERT_NO_FATAL_FAILURE(expectonlysourcefiles(w, other.decoded, &files));
  EXPECT_EQ(files, 40u);
}

}  // namespace
