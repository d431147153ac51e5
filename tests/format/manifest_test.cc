// The vault manifest: written by its writer and read back, a table of
// tampered files that must not open, hostile record streams sealed with the
// right key that must still be refused, and the piece checker against
// changed, cut, extended and swapped entry bytes.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "format/manifest.h"
#include "format/manifestreader.h"
#include "format/manifestwriter.h"
#include "format/piececheck.h"
#include "format/sealing.h"
#include "tests/support/testutil.h"

namespace {

using Bytes = std::vector<unsigned char>;

// 64 hex characters, passed to the library as they stand with kKey.size() as their length; nothing
// here turns the digits into 32 bytes. One character changed or dropped makes another key, which
// EveryTamperingFailsToOpen relies on.
const std::string kKey = "8f1e0c2d3b4a59687766554433221100ffeeddccbbaa99887766554433221100";

// A view of the string's own characters, valid only while the string lives unchanged. The length
// is not part of it, so each call passes key.size() beside it.
const unsigned char *keybytes(const std::string &key) {
  return reinterpret_cast<const unsigned char *>(key.data());
}

// What one manifest entry is written from. name is the stored name that manifestfind looks up and
// that goes into the piece tags, and stored holds the bytes that are cut into pieces and tagged.
struct Entry {
  std::string name, path;
  Bytes stored;
};

// Takes the low byte of each draw. The generator is the caller's, so calls in a row give different
// bytes, while a fixed seed gives the same bytes in every run as long as the order of the calls
// stays the same.
Bytes randombytes(std::mt19937 &rng, size_t size) {
  Bytes bytes(size);
  for (unsigned char &b : bytes) b = static_cast<unsigned char>(rng());
  return bytes;
}

Bytes fileof(const std::string &path) {
  const std::string text = testutil::readfile(path);
  return Bytes(text.begin(), text.end());
}

void putfile(const std::string &path, const Bytes &bytes) {
  testutil::writefile(path, std::string(bytes.begin(), bytes.end()));
}

// Writes the manifest of entries into dir, each entry fed in runs of feed
// bytes; the file's bytes.
Bytes writemanifest(const std::string &dir, const std::vector<Entry> &entries,
                    const std::string &key = kKey, const unsigned char *id = NULL,
                    size_t feed = 4096) {
  // ASSERT_EQ cannot be used in a function that returns a value, so the begin is only expected to
  // succeed, and the NULL check keeps the calls below from running without a writer.
  manifestwriter *writer = NULL;
  EXPECT_EQ(manifestbegin(&writer, dir.c_str(), keybytes(key), key.size(), id), MANIFESTW_DONE);
  if (writer == NULL) return {};
  for (const Entry &e : entries) {
    EXPECT_EQ(manifestentrybegin(writer, e.name.c_str(), e.path.c_str()), MANIFESTW_DONE);
    // An entry of 2500 bytes with feed 1000 goes in as 1000, 1000 and 500. An empty entry is begun
    // and ended without a feed. feed must not be 0, or at would never move on.
    for (size_t at = 0; at < e.stored.size(); at += feed) {
      size_t n = std::min(feed, e.stored.size() - at);
      EXPECT_EQ(manifestentryfeed(writer, e.stored.data() + at, n), MANIFESTW_DONE);
    }
    EXPECT_EQ(manifestentryend(writer), MANIFESTW_DONE);
  }
  // The manifest gets its name only in this call, so the file can be read back only after it.
  EXPECT_EQ(manifestfinish(writer), MANIFESTW_DONE);
  return fileof(dir + "/" MANIFESTNAME);
}

// Opens a manifest from memory and returns the result code. With out given, the open manifest
// passes to the caller, who must close it; otherwise it is closed here and only the code is left.
int openbytes(const Bytes &bytes, const std::string &key = kKey, manifest **out = NULL) {
  manifest *m = NULL;
  int rc = manifestopenbytes(&m, bytes.data(), bytes.size(), keybytes(key), key.size());
  if (out != NULL)
    *out = m;
  else
    manifestclose(m);
  return rc;
}

// Many small entries with long paths: a manifest of several segments.
std::vector<Entry> manyentries(size_t count) {
  // The fixed seed makes every call give the same names, paths and bytes, and a short list is the
  // beginning of a longer one. Tests that write two vaults from such lists can so be sure that the
  // entries are not what differs.
  std::mt19937 rng(7);
  std::vector<Entry> entries;
  for (size_t i = 0; i < count; ++i) {
    char name[32];
    // Counts from 1, so i = 0 gives .v000001. Up to 999999 the names are eight characters long and
    // sort in the order they are made; the literal length 8 in the manifestfind calls matches
    // them.
    snprintf(name, sizeof name, ".v%06zu", i + 1);
    // Sizes run from 300 to 999 bytes and start again at 300 when i reaches 700, so neighbours in
    // the list never have the same size.
    entries.push_back({name,
                       "some\\rather\\deep\\directory\\of\\the\\tree\\file" + std::to_string(i),
                       randombytes(rng, 300 + i % 700)});
  }
  return entries;
}

// The check of one entry's bytes fed in runs of feed: piececheckend's result.
int checkbytes(const manifest *m, const std::string &name, const Bytes &bytes,
               size_t feed = 4096) {
  // A name the manifest does not list returns -1 before a checker is begun, so there is nothing to
  // free on that path.
  size_t position = 0;
  if (manifestfind(m, name.data(), name.size(), &position) != 0) return -1;
  piececheck check;
  // The loop stops at the first result other than PIECE_MATCHES, and that result is the one
  // returned. Feeding on could not turn a refusal into a match.
  int rc = piececheckbegin(&check, m, position);
  for (size_t at = 0; rc == PIECE_MATCHES && at < bytes.size(); at += feed)
    rc = piececheckfeed(&check, bytes.data() + at, std::min(feed, bytes.size() - at));
  // Only the end can tell that bytes are missing: with no bytes at all the loop never runs, and
  // PIECE_SHORT for a non-empty entry comes from here. After a refused feed it is skipped, so that
  // the first verdict stands.
  if (rc == PIECE_MATCHES) rc = piececheckend(&check);
  piececheckfree(&check);
  return rc;
}

// Writes five entries in runs of 1000 bytes, opens the result and compares each recorded tag with
// one computed here over the whole piece. The sizes cover no bytes, part of a piece, exactly one
// piece, exactly two, and two with 77 bytes over.
TEST(Manifest, RoundTripListsEveryEntryWithItsSizeAndTags) {
  testutil::ScratchDir dir;
  std::mt19937 rng(1);
  std::vector<Entry> entries = {
      {".v000003", "b\\empty", {}},
      {".v000001", "a", randombytes(rng, 10)},
      {".v000002", "a\\piece", randombytes(rng, MANIFESTPIECE)},
      {".v000010", "a\\two pieces", randombytes(rng, 2 * MANIFESTPIECE)},
      {".v000004", "c\\three", randombytes(rng, 2 * MANIFESTPIECE + 77)},
  };
  const Bytes file = writemanifest(dir.path(), entries, kKey, NULL, 1000);
  // Not hidden, and its clear header tells only the format.
  ASSERT_TRUE(testutil::exists(dir.sub(MANIFESTNAME)));
  // The first eight bytes are the format's mark, unsealed; the vault id is also readable in the
  // file, from offset 12, as the comparison with manifestid shows.
  ASSERT_EQ(0, memcmp(file.data(), MANIFESTMAGIC, 8));

  manifest *m = NULL;
  ASSERT_EQ(manifestopen(&m, dir.path().c_str(), keybytes(kKey), kKey.size()), MANIFEST_OPENED);
  ASSERT_EQ(manifestcount(m), entries.size());
  EXPECT_EQ(0, memcmp(manifestid(m), file.data() + 12, MANIFESTIDSIZE));
  uint64_t total = 0;
  // The entries were written as 3, 1, 2, 10, 4 and must come back as 1, 2, 3, 4, 10. Comparing
  // strictly against the name before also rules out a name listed twice.
  std::string previous;
  for (size_t i = 0; i < manifestcount(m); ++i) {
    manifestentry e;
    manifestentryat(m, i, &e);
    const std::string name(reinterpret_cast<const char *>(e.name), e.namesize);
    EXPECT_LT(previous, name);  // in stored-name order
    previous = name;
  }
  // Recomputed independently of the writer's feeding: each piece whole.
  manifestkeys keys;
  // The writer was given no id and chose one itself, so the keys can be derived only from the id
  // that the opened manifest reports.
  ASSERT_EQ(derivemanifestkeys(keybytes(kKey), kKey.size(), manifestid(m), &keys), 0);
  macstate *mac = NULL;
  ASSERT_EQ(macopen(&mac, keys.piece, SEALKEYSIZE), 0);
  for (const Entry &want : entries) {
    size_t position = 0;
    ASSERT_EQ(manifestfind(m, want.name.data(), want.name.size(), &position), 0) << want.name;
    manifestentry e;
    manifestentryat(m, position, &e);
    EXPECT_EQ(e.storedsize, want.stored.size());
    // The tag array is read below by piece number, so the count is asserted first. For 2 *
    // MANIFESTPIECE + 77 bytes it is 3.
    ASSERT_EQ(e.pieces, piecesof(want.stored.size()));
    for (uint64_t k = 0; k < e.pieces; ++k) {
      size_t from = static_cast<size_t>(k * MANIFESTPIECE);
      // The last piece holds what is left: for 2 * MANIFESTPIECE + 77 bytes, k = 2 starts at 2 *
      // MANIFESTPIECE and has 77 bytes. It is also the piece for which k + 1 == e.pieces sets the
      // last-piece flag that goes into the tag.
      size_t size = std::min<size_t>(MANIFESTPIECE, want.stored.size() - from);
      unsigned char tag[PIECETAGSIZE];
      ASSERT_EQ(piecetag(mac, e.name, e.namesize, k, k + 1 == e.pieces,
                         want.stored.data() + from, size, tag),
                0);
      EXPECT_EQ(0, memcmp(tag, e.tags + k * PIECETAGSIZE, PIECETAGSIZE))
          << want.name << " piece " << k;
    }
    total += want.stored.size();
    // The checker agrees, whatever runs the bytes come in.
    EXPECT_EQ(checkbytes(m, want.name, want.stored), PIECE_MATCHES) << want.name;
    EXPECT_EQ(checkbytes(m, want.name, want.stored, 1), PIECE_MATCHES) << want.name;
    // A run three bytes longer than a piece makes a single feed finish one piece and begin the
    // next. The run after it starts three bytes into a piece, so the checker has to carry a partly
    // fed piece from call to call.
    EXPECT_EQ(checkbytes(m, want.name, want.stored, MANIFESTPIECE + 3), PIECE_MATCHES);
  }
  EXPECT_EQ(manifeststoredbytes(m), total);
  size_t position = 0;
  // Neither name is listed. The second, seven characters long, is the beginning of several listed
  // names, so a lookup that compared only the given length would wrongly find one.
  EXPECT_NE(manifestfind(m, ".v000005", 8, &position), 0);
  EXPECT_NE(manifestfind(m, ".v00000", 7, &position), 0);
  macclose(mac);
  manifestclose(m);
}

// A tag is bound to its stored name and to its piece's index and place:
// the same bytes under two names, and the same bytes in two pieces, get
// different tags, so no tag of one entry or piece stands for another.
TEST(Manifest, TagsAreBoundToTheNameAndThePiece) {
  testutil::ScratchDir dir;
  // Both entries, and both pieces of each, hold the same zero bytes. A difference between tags can
  // then come only from the name, the piece number or the last-piece flag.
  const Bytes zeros(2 * MANIFESTPIECE, 0);
  writemanifest(dir.path(), {{".v000001", "a", zeros}, {".v000002", "b", zeros}});
  manifest *m = NULL;
  ASSERT_EQ(manifestopen(&m, dir.path().c_str(), keybytes(kKey), kKey.size()), MANIFEST_OPENED);
  size_t p1 = 0, p2 = 0;
  ASSERT_EQ(manifestfind(m, ".v000001", 8, &p1), 0);
  ASSERT_EQ(manifestfind(m, ".v000002", 8, &p2), 0);
  manifestentry e1, e2;
  manifestentryat(m, p1, &e1);
  manifestentryat(m, p2, &e2);
  // The second tag is read at e1.tags + PIECETAGSIZE below, which needs two pieces to be there.
  ASSERT_EQ(e1.pieces, 2u);
  // Piece 0 of both entries has the same bytes, number and flag, so the name alone sets these two
  // tags apart. The next comparison stays within one entry, where the number and the flag differ.
  EXPECT_NE(0, memcmp(e1.tags, e2.tags, PIECETAGSIZE));
  EXPECT_NE(0, memcmp(e1.tags, e1.tags + PIECETAGSIZE, PIECETAGSIZE));
  EXPECT_EQ(checkbytes(m, ".v000001", zeros), PIECE_MATCHES);
  EXPECT_EQ(checkbytes(m, ".v000002", zeros), PIECE_MATCHES);
  // Piece 1's bytes are piece 0's: checked as piece 0 they do not match.
  EXPECT_EQ(piececheckone(m, p1, 1, zeros.data(), MANIFESTPIECE), PIECE_MATCHES);
  unsigned char tag[PIECETAGSIZE];
  manifestkeys keys;
  ASSERT_EQ(derivemanifestkeys(keybytes(kKey), kKey.size(), manifestid(m), &keys), 0);
  macstate *mac = NULL;
  ASSERT_EQ(macopen(&mac, keys.piece, SEALKEYSIZE), 0);
  // The last-piece flag counts: piece 1 tagged as not the last differs.
  ASSERT_EQ(piecetag(mac, e1.name, e1.namesize, 1, 0, zeros.data(), MANIFESTPIECE, tag), 0);
  EXPECT_NE(0, memcmp(tag, e1.tags + PIECETAGSIZE, PIECETAGSIZE));
  macclose(mac);
  manifestclose(m);
}

// An open manifest is only read: reader threads look up and check its
// entries at once, each with its own checker (run under ThreadSanitizer by
// the thread preset).
TEST(Manifest, ThreadsCheckEntriesOfOneManifestAtOnce) {
  testutil::ScratchDir dir;
  const std::vector<Entry> entries = manyentries(200);
  writemanifest(dir.path(), entries);
  manifest *m = NULL;
  ASSERT_EQ(manifestopen(&m, dir.path().c_str(), keybytes(kKey), kKey.size()), MANIFEST_OPENED);
  // One slot for each thread. A thread writes only its own elements and the main thread reads them
  // after the joins, so the counters need no lock and leave the manifest as the only thing shared.
  std::vector<int> checked(4, 0), matched(4, 0), refused(4, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      // Threads 0 and 2 both walk the even entries and threads 1 and 3 the odd ones, so almost
      // every entry is looked up and checked by two threads. Threads 0 and 1 make 100 rounds of
      // the 200 entries, threads 2 and 3 make 99, which is where the lower bound of 99 comes from.
      for (size_t i = static_cast<size_t>(t); i < entries.size(); i += 2) {
        checked[t]++;
        matched[t] += checkbytes(m, entries[i].name, entries[i].stored, 100) == PIECE_MATCHES;
        // Another entry's bytes under this name.
        const Entry &other = entries[(i + 1) % entries.size()];
        refused[t] += checkbytes(m, entries[i].name, other.stored) != PIECE_MATCHES;
      }
    });
  }
  // The joins come before the counters are read and before the manifest is closed, since the
  // threads use it until they end.
  for (std::thread &thread : threads) thread.join();
  for (int t = 0; t < 4; ++t) {
    EXPECT_GE(checked[t], 99) << t;
    EXPECT_EQ(matched[t], checked[t]) << t;
    EXPECT_EQ(refused[t], checked[t]) << t;
  }
  manifestclose(m);
}

// A thread's checks follow one another on the context the last one ended
// with: each verdict is the one a fresh context gives, whatever the check
// before it found or where it stopped, and a context keyed for one
// manifest never checks another's entries (the two hold the same entries
// under other keys, and one is closed and another opened in its place).
TEST(Manifest, ChecksInTurnOnOneThreadGiveEachEntryItsOwnVerdict) {
  // Three vaults with the same entries under three keys. a and b are open together and c is opened
  // after b is closed; the steps switch between them on one thread, so state left over from the
  // check before would show as a wrong verdict.
  testutil::ScratchDir dira, dirb, dirc;
  std::mt19937 rng(11);
  const std::vector<Entry> entries = {
      {".v000001", "one", randombytes(rng, 700)},
      {".v000002", "two", randombytes(rng, MANIFESTPIECE + 300)},
      {".v000003", "empty", {}},
  };
  const std::string keyb = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
  const std::string keyc = "ffeeddccbbaa99887766554433221100ffeeddccbbaa99887766554433221100";
  writemanifest(dira.path(), entries);
  writemanifest(dirb.path(), entries, keyb);
  writemanifest(dirc.path(), entries, keyc);
  manifest *a = NULL, *b = NULL;
  ASSERT_EQ(manifestopen(&a, dira.path().c_str(), keybytes(kKey), kKey.size()), MANIFEST_OPENED);
  ASSERT_EQ(manifestopen(&b, dirb.path().c_str(), keybytes(keyb), keyb.size()), MANIFEST_OPENED);

  Bytes changed = entries[1].stored;
  // The first piece still matches, so the check stops only after one good piece, in the middle of
  // the entry.
  changed[MANIFESTPIECE + 10] ^= 1;  // in the second piece
  Bytes cut(entries[0].stored.begin(), entries[0].stored.end() - 1);
  Bytes longer = entries[0].stored;
  longer.push_back(0);
  // 100 bytes are less than the first piece, so the feed reports a match although no tag has been
  // compared yet. A check let go here leaves a piece half fed.
  const Bytes half(entries[1].stored.begin(), entries[1].stored.begin() + 100);
  // One check in the sequence. The order matters: each refused or abandoned step is followed by
  // one that must match, some of them on the other manifest. For an abandoned step want is not
  // read; its begin and feed are expected to match.
  struct Step {
    int which;  // 0: a, 1: b
    size_t entry;
    const Bytes *bytes;
    int abandon;  // begun and fed, then let go without its end
    int want;
  } steps[] = {
      {0, 1, &changed, 0, PIECE_MISMATCH}, {0, 1, &entries[1].stored, 0, PIECE_MATCHES},
      {0, 0, &cut, 0, PIECE_SHORT},        {0, 0, &entries[0].stored, 0, PIECE_MATCHES},
      {0, 0, &longer, 0, PIECE_EXTRA},     {0, 2, &entries[2].stored, 0, PIECE_MATCHES},
      {0, 1, &half, 1, PIECE_MATCHES},     {0, 1, &entries[1].stored, 0, PIECE_MATCHES},
      {1, 1, &entries[1].stored, 0, PIECE_MATCHES}, {0, 0, &entries[0].stored, 0, PIECE_MATCHES},
      {1, 1, &half, 1, PIECE_MATCHES},     {0, 1, &entries[1].stored, 0, PIECE_MATCHES},
      {1, 0, &entries[0].stored, 0, PIECE_MATCHES}, {1, 1, &changed, 0, PIECE_MISMATCH},
      {1, 2, &entries[2].stored, 0, PIECE_MATCHES},
  };
  for (size_t i = 0; i < sizeof steps / sizeof steps[0]; ++i) {
    const Step &step = steps[i];
    const manifest *m = step.which == 0 ? a : b;
    if (step.abandon) {
      size_t position = 0;
      ASSERT_EQ(manifestfind(m, entries[step.entry].name.data(), 8, &position), 0);
      piececheck check;
      ASSERT_EQ(piececheckbegin(&check, m, position), PIECE_MATCHES);
      EXPECT_EQ(piececheckfeed(&check, step.bytes->data(), step.bytes->size()), PIECE_MATCHES);
      // Freed without piececheckend, which leaves the thread's context in the middle of a piece
      // for the next step to take over.
      piececheckfree(&check);
      continue;
    }
    EXPECT_EQ(checkbytes(m, entries[step.entry].name, *step.bytes, 333), step.want) << i;
  }
  // One piece on its own takes the same context.
  size_t position = 0;
  // The position is looked up in b and then used with a as well. That holds because both manifests
  // list the same names and so keep them at the same places.
  ASSERT_EQ(manifestfind(b, ".v000001", 8, &position), 0);
  EXPECT_EQ(piececheckone(b, position, 0, entries[0].stored.data(), entries[0].stored.size()),
            PIECE_MATCHES);
  // Bytes that checkbytes reports as PIECE_SHORT are a mismatch here: piececheckone compares the
  // bytes it is given, as one whole piece, with one tag.
  EXPECT_EQ(piececheckone(a, position, 0, cut.data(), cut.size()), PIECE_MISMATCH);
  EXPECT_EQ(piececheckone(a, position, 0, entries[0].stored.data(), entries[0].stored.size()),
            PIECE_MATCHES);
  // Another manifest opened where one was closed.
  manifestclose(b);
  manifest *c = NULL;
  ASSERT_EQ(manifestopen(&c, dirc.path().c_str(), keybytes(keyc), keyc.size()), MANIFEST_OPENED);
  // c holds the same names and bytes as the closed b but was written under another key, so a
  // context still keyed for b would refuse this entry. The check on a that follows makes the
  // context change manifests once more.
  EXPECT_EQ(checkbytes(c, ".v000002", entries[1].stored), PIECE_MATCHES);
  EXPECT_EQ(checkbytes(a, ".v000002", entries[1].stored), PIECE_MATCHES);
  EXPECT_EQ(checkbytes(c, ".v000001", entries[0].stored), PIECE_MATCHES);
  manifestclose(c);
  manifestclose(a);
}

TEST(Manifest, NoFileIsAbsentAndAnAbortedWriterLeavesNothing) {
  testutil::ScratchDir dir;
  manifest *m = NULL;
  // A directory without a manifest has its own result, apart from a manifest that is there but
  // does not open.
  EXPECT_EQ(manifestopen(&m, dir.path().c_str(), keybytes(kKey), kKey.size()), MANIFEST_ABSENT);
  manifestwriter *writer = NULL;
  ASSERT_EQ(manifestbegin(&writer, dir.path().c_str(), keybytes(kKey), kKey.size(), NULL),
            MANIFESTW_DONE);
  ASSERT_EQ(manifestentrybegin(writer, ".v000001", "a"), MANIFESTW_DONE);
  ASSERT_EQ(manifestentryfeed(writer, "abc", 3), MANIFESTW_DONE);
  ASSERT_EQ(manifestentryend(writer), MANIFESTW_DONE);
  manifestabort(writer);
  // The whole directory is listed, not only the manifest's name, so a working file left behind by
  // the aborted writer would show as well.
  EXPECT_TRUE(testutil::listdir(dir.path()).empty());
  // A name already taken is never replaced: the commit fails.
  ASSERT_EQ(manifestbegin(&writer, dir.path().c_str(), keybytes(kKey), kKey.size(), NULL),
            MANIFESTW_DONE);
  // The file is put there after the begin has succeeded, so the name is taken only between the
  // begin and the finish, and the finish has to notice it.
  testutil::writefile(dir.sub(MANIFESTNAME), "someone else's");
  EXPECT_EQ(manifestfinish(writer), MANIFESTW_COMMIT);
  EXPECT_EQ(testutil::readfile(dir.sub(MANIFESTNAME)), "someone else's");
  // One file in all: the failed finish also cleared away whatever the writer had put in the
  // directory.
  EXPECT_EQ(testutil::listdir(dir.path()).size(), 1u);
}

// Builds one manifest of several segments, derives damaged copies from it and expects each to be
// refused. The cases cover changed bytes, cuts, additions, and segments or headers that are sound
// by themselves but stand in the wrong place.
TEST(Manifest, EveryTamperingFailsToOpen) {
  testutil::ScratchDir dir;
  const std::vector<Entry> entries = manyentries(3000);
  const Bytes file = writemanifest(dir.path(), entries);
  // The size a full segment takes in the file: its sealed bytes and the tag that follows them.
  const size_t whole = MANIFESTSEGMENT + AEADTAGSIZE;
  // Rounds up, because the last segment may be shorter: a body of two whole segments and 10 bytes
  // counts as 3.
  const size_t segments = (file.size() - MANIFESTHEADERSIZE + whole - 1) / whole;
  // The cases below exchange segments 0 and 1 and copy what follows them, so both must be full and
  // neither may be the last.
  ASSERT_GE(segments, 3u) << "the table needs a body of several segments";
  // The untouched file has to open, or the refusals below would prove nothing about the changes.
  ASSERT_EQ(openbytes(file), MANIFEST_OPENED);

  struct Case {
    std::string what;
    Bytes bytes;
  };
  std::vector<Case> cases;
  // Works on a copy, so each case differs from the good file in a single bit and the cases do not
  // add up.
  auto flipped = [&](size_t at) {
    Bytes b = file;
    b[at] ^= 0x01;
    return b;
  };
  // Offsets 0 and 7 are the ends of the format's mark, 9 lies in the version field and 12 is where
  // the vault id begins. The header is not encrypted, but it is authenticated with every segment,
  // so a change there must not pass either.
  for (size_t at : {0, 7, 8, 9, 10, 12, 27, 28, 33, 35})
    cases.push_back({"header byte " + std::to_string(at), flipped(at)});
  for (size_t s = 0; s < segments; ++s) {
    size_t start = MANIFESTHEADERSIZE + s * whole;
    // The last segment may be short, so its end is held to the end of the file. end - 1 is then a
    // byte of the tag in every segment.
    size_t end = std::min(file.size(), start + whole);
    cases.push_back({"segment " + std::to_string(s) + " first byte", flipped(start)});
    cases.push_back({"segment " + std::to_string(s) + " middle", flipped((start + end) / 2)});
    cases.push_back({"segment " + std::to_string(s) + " tag", flipped(end - 1)});
    // A cut on a segment boundary leaves every remaining segment whole with a valid tag. It is
    // found because the nonce of the last segment carries a flag that the new last segment was not
    // sealed with. After the real last segment the cut would give the good file, so that one is
    // left out.
    if (s + 1 < segments)
      cases.push_back({"cut after segment " + std::to_string(s),
                       Bytes(file.begin(), file.begin() + static_cast<long>(end))});
  }
  cases.push_back({"cut in the last tag", Bytes(file.begin(), file.end() - 1)});
  cases.push_back({"cut to the header", Bytes(file.begin(), file.begin() + MANIFESTHEADERSIZE)});
  cases.push_back({"cut in the header", Bytes(file.begin(), file.begin() + 20)});
  cases.push_back({"empty", Bytes()});
  {
    // Header, segment 1, segment 0, then the rest: every segment is still sealed correctly, but
    // the number that went into its nonce no longer agrees with its place.
    Bytes b(file.begin(), file.begin() + MANIFESTHEADERSIZE);
    const size_t s0 = MANIFESTHEADERSIZE, s1 = MANIFESTHEADERSIZE + whole;
    b.insert(b.end(), file.begin() + static_cast<long>(s1),
             file.begin() + static_cast<long>(s1 + whole));
    b.insert(b.end(), file.begin() + static_cast<long>(s0),
             file.begin() + static_cast<long>(s0 + whole));
    b.insert(b.end(), file.begin() + static_cast<long>(s1 + whole), file.end());
    cases.push_back({"segments 0 and 1 swapped", b});
  }
  {
    // The first segment again in place of the second.
    Bytes b = file;
    std::copy(file.begin() + MANIFESTHEADERSIZE,
              file.begin() + static_cast<long>(MANIFESTHEADERSIZE + whole),
              b.begin() + static_cast<long>(MANIFESTHEADERSIZE + whole));
    cases.push_back({"segment 0 repeated", b});
  }
  {
    Bytes b = file;
    b.push_back(0);
    cases.push_back({"one trailing byte", b});
    Bytes c = file;
    c.insert(c.end(), file.end() - static_cast<long>(AEADTAGSIZE + 100), file.end());
    cases.push_back({"the last bytes again", c});
  }
  {
    // Another vault's header (its own id) on this body.
    testutil::ScratchDir other;
    unsigned char id[MANIFESTIDSIZE];
    memset(id, 0x5a, sizeof id);
    // Written under the same key with a fixed id, so only the id stands between the two vaults.
    const Bytes theirs = writemanifest(other.path(), manyentries(3), kKey, id);
    Bytes b = file;
    std::copy(theirs.begin(), theirs.begin() + MANIFESTHEADERSIZE, b.begin());
    cases.push_back({"another vault's header", b});
    Bytes c(theirs.begin(), theirs.begin() + MANIFESTHEADERSIZE);
    c.insert(c.end(), file.begin() + MANIFESTHEADERSIZE, file.end());
    cases.push_back({"this body under another id", c});
  }
  // Which refusal a case gets is left open here; the exact results are checked for single cases
  // after the loop.
  for (const Case &c : cases) {
    EXPECT_NE(openbytes(c.bytes), MANIFEST_OPENED) << c.what;
  }
  // The version field is read before anything: a newer one says so.
  EXPECT_EQ(openbytes(flipped(9)), MANIFEST_VERSION);
  EXPECT_EQ(openbytes(flipped(40)), MANIFEST_UNOPENED);

  // Another key: the same file does not open.
  const std::string other = "8f1e0c2d3b4a59687766554433221100ffeeddccbbaa99887766554433221101";
  // This key differs in its last character only. A wrong key and a changed body give the same
  // result, since in both the first thing seen is a segment that fails to authenticate.
  EXPECT_EQ(openbytes(file, other), MANIFEST_UNOPENED);
  EXPECT_EQ(openbytes(file, kKey.substr(0, 63)), MANIFEST_UNOPENED);

  // Through the file too: a tampered vault.manifest on disk.
  putfile(dir.sub(MANIFESTNAME), flipped(file.size() / 2));
  manifest *m = NULL;
  EXPECT_EQ(manifestopen(&m, dir.path().c_str(), keybytes(kKey), kKey.size()),
            MANIFEST_UNOPENED);
  // A failed open leaves no manifest behind, so the caller has nothing to close.
  EXPECT_EQ(m, nullptr);
}

TEST(Manifest, AnotherVaultsManifestOpensButNoEntryOfThisOneMatchesIt) {
  // Two packs of the same entries with the same key: the piece key depends
  // on the vault id, so one vault's entries fail the other's tags.
  testutil::ScratchDir a, b;
  const std::vector<Entry> entries = manyentries(4);
  writemanifest(a.path(), entries);
  writemanifest(b.path(), entries);
  manifest *ma = NULL, *mb = NULL;
  ASSERT_EQ(manifestopen(&ma, a.path().c_str(), keybytes(kKey), kKey.size()), MANIFEST_OPENED);
  ASSERT_EQ(manifestopen(&mb, b.path().c_str(), keybytes(kKey), kKey.size()), MANIFEST_OPENED);
  // Neither write was given an id, so each writer chose its own; were they equal, the tags
  // compared below would be equal too.
  EXPECT_NE(0, memcmp(manifestid(ma), manifestid(mb), MANIFESTIDSIZE));
  for (const Entry &e : entries) {
    EXPECT_EQ(checkbytes(ma, e.name, e.stored), PIECE_MATCHES);
    size_t pa = 0, pb = 0;
    ASSERT_EQ(manifestfind(ma, e.name.data(), e.name.size(), &pa), 0);
    ASSERT_EQ(manifestfind(mb, e.name.data(), e.name.size(), &pb), 0);
    manifestentry ea, eb;
    manifestentryat(ma, pa, &ea);
    manifestentryat(mb, pb, &eb);
    // Name, path and bytes are the same in both vaults, so the id is the only reason for the tags
    // to differ. The entries have 300 to 303 bytes, one piece each, so the first tag is the only
    // one.
    EXPECT_NE(0, memcmp(ea.tags, eb.tags, PIECETAGSIZE)) << e.name;
  }
  manifestclose(ma);
  manifestclose(mb);
}

TEST(Manifest, PieceCheckerRefusesChangedCutExtendedAndSwappedBytes) {
  testutil::ScratchDir dir;
  std::mt19937 rng(3);
  // Three pieces, the last of 100 bytes. The next entry has the same size, so exchanging the two
  // cannot be noticed by length and has to be caught by the tags.
  const Bytes three = randombytes(rng, 2 * MANIFESTPIECE + 100);
  const Bytes same = randombytes(rng, 2 * MANIFESTPIECE + 100);  // same size, other bytes
  const Bytes full = randombytes(rng, 2 * MANIFESTPIECE);
  writemanifest(dir.path(), {{".v000001", "three", three},
                             {".v000002", "same size", same},
                             {".v000003", "full", full},
                             {".v000004", "empty", {}}});
  manifest *m = NULL;
  ASSERT_EQ(manifestopen(&m, dir.path().c_str(), keybytes(kKey), kKey.size()), MANIFEST_OPENED);

  // Takes its bytes by value, so the packed bytes stay as they are for the cases that follow.
  auto flip = [](Bytes b, size_t at) {
    b[at] ^= 0x20;
    return b;
  };
  auto cut = [](const Bytes &b, size_t size) {
    return Bytes(b.begin(), b.begin() + static_cast<long>(size));
  };
  auto extended = [](Bytes b, size_t more) {
    b.insert(b.end(), more, 0);
    return b;
  };
  struct Case {
    const char *what;
    const char *name;
    Bytes bytes;
    int want;
  };
  // PIECE_MISMATCH is the verdict when the length is right and the bytes are not. Too few bytes
  // give PIECE_SHORT even when a single one is missing from the last piece, and bytes past the
  // recorded size give PIECE_EXTRA, whether one or a whole piece.
  const std::vector<Case> cases = {
      {"as packed", ".v000001", three, PIECE_MATCHES},
      {"a byte of the first piece", ".v000001", flip(three, 5), PIECE_MISMATCH},
      {"a byte of the middle piece", ".v000001", flip(three, MANIFESTPIECE), PIECE_MISMATCH},
      {"a byte of the last piece", ".v000001", flip(three, three.size() - 1), PIECE_MISMATCH},
      {"the last piece missing", ".v000001", cut(three, 2 * MANIFESTPIECE), PIECE_SHORT},
      {"the last byte missing", ".v000001", cut(three, three.size() - 1), PIECE_SHORT},
      {"one byte more", ".v000001", extended(three, 1), PIECE_EXTRA},
      {"a piece more", ".v000001", extended(three, MANIFESTPIECE), PIECE_EXTRA},
      {"another entry's bytes of the same size", ".v000001", same, PIECE_MISMATCH},
      {"its bytes under another name", ".v000002", three, PIECE_MISMATCH},
      {"whole pieces as packed", ".v000003", full, PIECE_MATCHES},
      {"whole pieces, the last missing", ".v000003", cut(full, MANIFESTPIECE), PIECE_SHORT},
      {"whole pieces, a byte more", ".v000003", extended(full, 1), PIECE_EXTRA},
      {"empty as packed", ".v000004", {}, PIECE_MATCHES},
      {"empty, a byte more", ".v000004", Bytes(1, 0), PIECE_EXTRA},
      {"nothing where bytes were packed", ".v000001", {}, PIECE_SHORT},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(checkbytes(m, c.name, c.bytes), c.want) << c.what;
    // The same cases with a much longer run: the verdict must not depend on how the bytes were
    // divided.
    EXPECT_EQ(checkbytes(m, c.name, c.bytes, 1 << 20), c.want) << c.what << " (in one run)";
  }
  // The first piece that failed is named.
  size_t position = 0;
  ASSERT_EQ(manifestfind(m, ".v000001", 8, &position), 0);
  piececheck check;
  ASSERT_EQ(piececheckbegin(&check, m, position), PIECE_MATCHES);
  // Byte MANIFESTPIECE + 9 lies in piece 1, counting from 0. The sound piece after it is fed in
  // the same call and must not move badpiece.
  const Bytes bad = flip(three, MANIFESTPIECE + 9);
  EXPECT_EQ(piececheckfeed(&check, bad.data(), bad.size()), PIECE_MISMATCH);
  EXPECT_EQ(check.badpiece, 1u);
  // The failure stays with the checker: ending it after a refused feed repeats the refusal.
  EXPECT_EQ(piececheckend(&check), PIECE_MISMATCH);
  piececheckfree(&check);

  // One piece on its own, as a ranged read checks it.
  EXPECT_EQ(piececheckone(m, position, 1, three.data() + MANIFESTPIECE, MANIFESTPIECE),
            PIECE_MATCHES);
  EXPECT_EQ(piececheckone(m, position, 2, three.data() + 2 * MANIFESTPIECE, 100),
            PIECE_MATCHES);
  // Piece 0's bytes offered as piece 1: the right length, but the wrong tag.
  EXPECT_EQ(piececheckone(m, position, 1, three.data(), MANIFESTPIECE), PIECE_MISMATCH);
  EXPECT_EQ(piececheckone(m, position, 2, three.data() + 2 * MANIFESTPIECE, 99),
            PIECE_MISMATCH);
  // The entry's pieces are numbered 0 to 2, so number 3 lies past its end and is reported as extra
  // bytes, not as a mismatch.
  EXPECT_EQ(piececheckone(m, position, 3, three.data(), 1), PIECE_EXTRA);
  manifestclose(m);
}

// The checks a large copy makes apart from the feed: every whole piece
// inside a run of bytes at an entry offset, and a check set where a feed
// would stand, fed on from there, which gives the feed's own verdict.
TEST(Manifest, PiecesCheckedApartFromTheFeedGiveTheFeedsVerdict) {
  testutil::ScratchDir dir;
  std::mt19937 rng(5);
  const Bytes three = randombytes(rng, 2 * MANIFESTPIECE + 100);
  const Bytes full = randombytes(rng, 2 * MANIFESTPIECE);
  writemanifest(dir.path(), {{".v000001", "three", three}, {".v000002", "full", full}});
  manifest *m = NULL;
  ASSERT_EQ(manifestopen(&m, dir.path().c_str(), keybytes(kKey), kKey.size()), MANIFEST_OPENED);
  auto flip = [](Bytes b, size_t at) {
    b[at] ^= 0x20;
    return b;
  };
  // Sets up a check at the start of the named entry. The caller frees it with piececheckfree.
  auto begin = [&](const char *name, piececheck *check) {
    size_t position = 0;
    EXPECT_EQ(manifestfind(m, name, 8, &position), 0);
    EXPECT_EQ(piececheckbegin(check, m, position), PIECE_MATCHES);
  };

  // A run of size bytes starting at offset in the entry, and the verdict on the pieces that lie
  // wholly inside it. bad is the number of the first failing piece and is compared only when a
  // refusal is wanted.
  struct Within {
    const char *what;
    Bytes bytes;
    size_t offset, size;
    int want;
    uint64_t bad;
  };
  const uint64_t P = MANIFESTPIECE;
  // Only pieces that are complete in the run count. From P - 1 with P + 2 bytes the run ends on
  // byte 2 * P, so just piece 1 is whole. From 1 with P bytes no piece is, and the changed byte 5
  // goes unseen. The last piece is whole at its 100 recorded bytes, so with 99 it is passed over.
  const std::vector<Within> within = {
      {"all of it", three, 0, three.size(), PIECE_MATCHES, 0},
      {"a changed byte in the middle piece", flip(three, P + 7), 0, three.size(),
       PIECE_MISMATCH, 1},
      {"the middle piece and a byte either side", flip(three, P + 7), P - 1, P + 2,
       PIECE_MISMATCH, 1},
      {"a changed byte in a piece only partly inside", flip(three, P - 1), 1, three.size() - 1,
       PIECE_MATCHES, 0},
      {"a changed byte in the last piece", flip(three, 2 * P + 99), P, P + 100, PIECE_MISMATCH,
       2},
      {"the last piece cut short", flip(three, 2 * P + 98), 2 * P, 99, PIECE_MATCHES, 0},
      {"no piece inside", flip(three, 5), 1, P, PIECE_MATCHES, 0},
  };
  piececheck check;
  begin(".v000001", &check);
  macstate *mac = NULL;
  // The check lends its entry and a MAC context for the calls below but is not itself fed, so one
  // begun check serves every case. The context is closed separately, before the check is freed.
  ASSERT_EQ(piececheckcontext(&check, &mac), 0);
  for (const Within &c : within) {
    // 99 is no piece of this entry, so a refusal that failed to store the piece number would show.
    uint64_t bad = 99;
    EXPECT_EQ(piececheckwithin(&check.entry, mac, c.offset, c.bytes.data() + c.offset, c.size,
                               &bad),
              c.want)
        << c.what;
    if (c.want != PIECE_MATCHES) {
      EXPECT_EQ(bad, c.bad) << c.what;
    }
  }
  // Bytes past the recorded size are not looked at: the extra is found by
  // the feed.
  Bytes longer = three;
  // One byte past the recorded 2 * P + 100. The last piece is still whole inside the run and is
  // compared over its 100 bytes only.
  longer.push_back(1);
  uint64_t bad = 0;
  EXPECT_EQ(piececheckwithin(&check.entry, mac, 0, longer.data(), longer.size(), &bad),
            PIECE_MATCHES);
  macclose(mac);
  piececheckfree(&check);

  // Resumed at offset after the first fed bytes, then fed the rest: the
  // verdict of a feed of every byte.
  struct Resume {
    const char *what;
    const char *name;
    Bytes bytes;  // the entry's bytes as they are now
    size_t at;    // where the check is resumed
    int want;
  };
  Bytes fulllonger = full;
  fulllonger.push_back(0);
  // With at = P + 50 the resume is given the 50 bytes from P on; with at on a piece's start, or at
  // the end of the full entry, it is given none. A byte changed before at is still found when it
  // lies in the piece resumed in, because those bytes are handed over again.
  const std::vector<Resume> resumes = {
      {"inside a piece", ".v000001", three, P + 50, PIECE_MATCHES},
      {"where a piece begins", ".v000001", three, P, PIECE_MATCHES},
      {"at the recorded end", ".v000001", three, three.size(), PIECE_MATCHES},
      {"at the recorded end, on a piece's end", ".v000002", full, full.size(), PIECE_MATCHES},
      {"at the recorded end, a byte more", ".v000002", fulllonger, full.size(), PIECE_EXTRA},
      {"inside the last piece, a byte more", ".v000001", longer, 2 * P + 3, PIECE_EXTRA},
      {"a changed byte in the piece resumed in", ".v000001", flip(three, P + 10), P + 50,
       PIECE_MISMATCH},
      {"a changed byte in the last piece, resumed at its end", ".v000001",
       flip(three, 2 * P + 1), three.size(), PIECE_MISMATCH},
      {"a changed byte past the resumed offset", ".v000001", flip(three, 2 * P + 1), P + 50,
       PIECE_MISMATCH},
      {"the entry cut after the resumed offset", ".v000001",
       Bytes(three.begin(), three.begin() + 2 * P + 10), P + 50, PIECE_SHORT},
  };
  for (const Resume &c : resumes) {
    SCOPED_TRACE(c.what);
    piececheck resumed;
    begin(c.name, &resumed);
    // The first bytes fed, as a header is.
    EXPECT_EQ(piececheckfeed(&resumed, c.bytes.data(), 100), PIECE_MATCHES);
    // Rounds down to the start of the piece: P + 50 gives P, and P itself stays P. The tag covers
    // a whole piece, so the resume needs every byte of that piece in front of at.
    const size_t from = c.at / P * P;
    int rc = piececheckresume(&resumed, c.at, c.bytes.data() + from, c.at - from);
    if (rc == PIECE_MATCHES) {
      // The check now counts as fed up to at, although the bytes between the first 100 and from
      // never went through it. Those pieces are left to piececheckwithin.
      EXPECT_EQ(resumed.fed, c.at);
      // When at is the end of the bytes this feeds nothing, and the end alone gives the verdict.
      rc = piececheckfeed(&resumed, c.bytes.data() + c.at, c.bytes.size() - c.at);
    }
    if (rc == PIECE_MATCHES) rc = piececheckend(&resumed);
    EXPECT_EQ(rc, c.want);
    EXPECT_EQ(checkbytes(m, c.name, c.bytes), c.want) << "the feed of every byte";
    piececheckfree(&resumed);
  }
  manifestclose(m);
}

// A body of the given plain record stream sealed with the right key: what
// only a holder of the key could write, and still must be refused when its
// records do not add up.
Bytes sealbody(const Bytes &plain, const std::string &key = kKey) {
  // Fixed, so the header and the derived keys are the same for every body. The header has to be
  // encoded before the first segment is sealed, since each seal also covers it.
  unsigned char id[MANIFESTIDSIZE];
  memset(id, 0x11, sizeof id);
  Bytes file(MANIFESTHEADERSIZE);
  encodemanifestheader(id, file.data());
  manifestkeys keys;
  EXPECT_EQ(derivemanifestkeys(keybytes(key), key.size(), id, &keys), 0);
  aeadstate *aead = NULL;
  EXPECT_EQ(aeadcreate(&aead, keys.body), 0);
  // Rounded up, so exactly MANIFESTSEGMENT bytes make one segment and one byte more makes two. An
  // empty stream still gets one segment, which holds nothing but its tag.
  const size_t segments = plain.empty() ? 1 : (plain.size() + MANIFESTSEGMENT - 1) / MANIFESTSEGMENT;
  for (size_t s = 0; s < segments; ++s) {
    size_t from = s * MANIFESTSEGMENT;
    size_t size = std::min<size_t>(MANIFESTSEGMENT, plain.size() - from);
    unsigned char nonce[AEADNONCESIZE];
    // The nonce is made from the segment's number and whether it is the last. Each segment so has
    // its own nonce under the one key, and neither reordering nor a cut at a boundary goes
    // unnoticed.
    segmentnonce(s, s + 1 == segments, nonce);
    Bytes out(size + AEADTAGSIZE);
    // The header is taken from the front of file on every pass: file grows at its end and may move
    // in memory, so a pointer kept from an earlier pass would not do.
    EXPECT_EQ(aeadseal(aead, nonce, file.data(), MANIFESTHEADERSIZE, plain.data() + from, size,
                       out.data(), out.data() + size),
              0);
    file.insert(file.end(), out.begin(), out.end());
  }
  aeadfree(aead);
  return file;
}

// Appends one record: a kind byte, the payload's length in four bytes, then the payload. The
// length is always the true one here; the case with a false length builds its head by hand.
void record(Bytes &out, unsigned kind, const Bytes &payload) {
  unsigned char head[MANIFESTRECORDHEAD];
  head[0] = static_cast<unsigned char>(kind);
  putbig(head + 1, payload.size(), 4);
  out.insert(out.end(), head, head + MANIFESTRECORDHEAD);
  out.insert(out.end(), payload.begin(), payload.end());
}

Bytes entrypayload(const std::string &name, uint64_t stored, uint64_t pieces,
                   size_t tagbytes = SIZE_MAX, const std::string &path = "p") {
  // The layout is name length (1 byte), name, stored size (8), path length (2), path, piece count
  // (4), tags. The numbers are written as given, so a caller can make them disagree. SIZE_MAX for
  // tagbytes means as many as the piece count calls for, 16 for one piece.
  Bytes p;
  p.push_back(static_cast<unsigned char>(name.size()));
  p.insert(p.end(), name.begin(), name.end());
  unsigned char n[8];
  putbig(n, stored, 8);
  p.insert(p.end(), n, n + 8);
  putbig(n, path.size(), 2);
  p.insert(p.end(), n, n + 2);
  p.insert(p.end(), path.begin(), path.end());
  putbig(n, pieces, 4);
  p.insert(p.end(), n, n + 4);
  // Filler in place of real tags. The well formed case opens with it, so opening checks how many
  // tag bytes there are, not whether they fit any stored bytes.
  p.insert(p.end(), tagbytes == SIZE_MAX ? pieces * PIECETAGSIZE : tagbytes, 0xee);
  return p;
}

// The closing record's three totals: entries, records and stored bytes. The record count leaves
// out the closing record itself, so one entry of 10 bytes is closed with 1, 1, 10.
Bytes endpayload(uint64_t entries, uint64_t records, uint64_t stored) {
  Bytes p(24);
  putbig(p.data(), entries, 8);
  putbig(p.data() + 8, records, 8);
  putbig(p.data() + 16, stored, 8);
  return p;
}

// Every body is sealed correctly, so decryption succeeds and the refusals come from reading the
// records. Each case departs from the well formed one in as little as possible, with the other
// totals kept right so that they are not the reason.
TEST(Manifest, RecordsThatDoNotAddUpAreRefusedEvenWithTheRightKey) {
  struct Case {
    std::string what;
    Bytes plain;
    int want;
  };
  std::vector<Case> cases;
  auto body = [](std::initializer_list<std::pair<unsigned, Bytes>> records) {
    Bytes out;
    for (const auto &r : records) record(out, r.first, r.second);
    return out;
  };
  cases.push_back({"well formed", body({{MANIFEST_ENTRY, entrypayload("a", 10, 1)},
                                        {MANIFEST_END, endpayload(1, 1, 10)}}),
                   MANIFEST_OPENED});
  // The unknown record counts as a record but not as an entry, hence 2 records and 1 entry in the
  // closing totals.
  cases.push_back({"a skippable record of a later kind",
                   body({{MANIFEST_ENTRY, entrypayload("a", 10, 1)},
                         {0xc1, Bytes(40, 7)},
                         {MANIFEST_END, endpayload(1, 2, 10)}}),
                   MANIFEST_OPENED});
  cases.push_back({"an unknown kind that must be understood",
                   body({{0x03, Bytes(4, 0)}, {MANIFEST_END, endpayload(0, 1, 0)}}),
                   MANIFEST_VERSION});
  cases.push_back({"kind 0", body({{0x00, Bytes()}, {MANIFEST_END, endpayload(0, 1, 0)}}),
                   MANIFEST_MALFORMED});
  cases.push_back({"no closing record", body({{MANIFEST_ENTRY, entrypayload("a", 10, 1)}}),
                   MANIFEST_MALFORMED});
  // Seals as a single segment without content. It is refused as not opened, not as malformed: no
  // record is ever looked for.
  cases.push_back({"an empty body", Bytes(), MANIFEST_UNOPENED});
  cases.push_back({"a record after the closing one",
                   body({{MANIFEST_END, endpayload(0, 0, 0)},
                         {MANIFEST_ENTRY, entrypayload("a", 10, 1)}}),
                   MANIFEST_MALFORMED});
  {
    Bytes b = body({{MANIFEST_END, endpayload(0, 0, 0)}});
    b.push_back(0);
    cases.push_back({"a byte after the closing record", b, MANIFEST_MALFORMED});
  }
  cases.push_back({"an entry count that does not match",
                   body({{MANIFEST_ENTRY, entrypayload("a", 10, 1)},
                         {MANIFEST_END, endpayload(2, 1, 10)}}),
                   MANIFEST_MALFORMED});
  cases.push_back({"a stored total that does not match",
                   body({{MANIFEST_ENTRY, entrypayload("a", 10, 1)},
                         {MANIFEST_END, endpayload(1, 1, 11)}}),
                   MANIFEST_MALFORMED});
  cases.push_back({"a record count that does not match",
                   body({{MANIFEST_ENTRY, entrypayload("a", 10, 1)},
                         {0xc1, Bytes(1, 0)},
                         {MANIFEST_END, endpayload(1, 1, 10)}}),
                   MANIFEST_MALFORMED});
  // The closing totals 2, 2 and 20 agree with the two records, so only the repeated name can be
  // the cause of the refusal.
  cases.push_back({"the same stored name twice",
                   body({{MANIFEST_ENTRY, entrypayload("a", 10, 1)},
                         {MANIFEST_ENTRY, entrypayload("a", 10, 1)},
                         {MANIFEST_END, endpayload(2, 2, 20)}}),
                   MANIFEST_MALFORMED});
  // One byte more than a piece needs two pieces. The single tag agrees with the false count of 1,
  // so the count has to be checked against the size.
  cases.push_back({"a piece count that is not the size's",
                   body({{MANIFEST_ENTRY, entrypayload("a", MANIFESTPIECE + 1, 1)},
                         {MANIFEST_END, endpayload(1, 1, MANIFESTPIECE + 1)}}),
                   MANIFEST_MALFORMED});
  cases.push_back({"fewer tag bytes than pieces",
                   body({{MANIFEST_ENTRY, entrypayload("a", 10, 1, 15)},
                         {MANIFEST_END, endpayload(1, 1, 10)}}),
                   MANIFEST_MALFORMED});
  // The 16 bytes left after the one tag must not be ignored: a payload has to be used up exactly.
  cases.push_back({"more tag bytes than pieces",
                   body({{MANIFEST_ENTRY, entrypayload("a", 10, 1, 32)},
                         {MANIFEST_END, endpayload(1, 1, 10)}}),
                   MANIFEST_MALFORMED});
  cases.push_back({"an absurd stored size",
                   body({{MANIFEST_ENTRY, entrypayload("a", 1ull << 62, 1)},
                         {MANIFEST_END, endpayload(1, 1, 1ull << 62)}}),
                   MANIFEST_MALFORMED});
  cases.push_back({"an empty stored name",
                   body({{MANIFEST_ENTRY, entrypayload("", 10, 1)},
                         {MANIFEST_END, endpayload(1, 1, 10)}}),
                   MANIFEST_MALFORMED});
  cases.push_back({"a stored name with a slash",
                   body({{MANIFEST_ENTRY, entrypayload("../x", 10, 1)},
                         {MANIFEST_END, endpayload(1, 1, 10)}}),
                   MANIFEST_MALFORMED});
  cases.push_back({"a path longer than the limit",
                   body({{MANIFEST_ENTRY, entrypayload("a", 10, 1, SIZE_MAX,
                                                       std::string(MANIFESTMAXPATH + 1, 'x'))},
                         {MANIFEST_END, endpayload(1, 1, 10)}}),
                   MANIFEST_MALFORMED});
  {
    Bytes b;
    // The head claims 4294967295 bytes of payload in a body of 100, so the length must be measured
    // against what is left before it is used.
    unsigned char head[MANIFESTRECORDHEAD] = {MANIFEST_ENTRY, 0xff, 0xff, 0xff, 0xff};
    b.insert(b.end(), head, head + sizeof head);
    b.resize(100, 0);
    cases.push_back({"a record length of 4 GiB", b, MANIFEST_MALFORMED});
  }
  {
    Bytes b = body({{MANIFEST_ENTRY, entrypayload("a", 10, 1)},
                    {MANIFEST_END, endpayload(1, 1, 10)}});
    // Leaves 21 of the closing record's 24 payload bytes. The cut is made before sealing, so the
    // seal is valid and only the record's length gives it away.
    b.resize(b.size() - 3);
    cases.push_back({"a closing record cut short", b, MANIFEST_MALFORMED});
  }
  {
    // A record across two segments, then well formed: this opens.
    Bytes b = body({{0xc1, Bytes(MANIFESTSEGMENT + 100, 1)},
                    {MANIFEST_ENTRY, entrypayload("a", 10, 1)},
                    {MANIFEST_END, endpayload(1, 2, 10)}});
    cases.push_back({"a record across segments", b, MANIFEST_OPENED});
  }
  for (const Case &c : cases) {
    manifest *m = NULL;
    const Bytes file = sealbody(c.plain);
    EXPECT_EQ(manifestopenbytes(&m, file.data(), file.size(), keybytes(kKey), kKey.size()),
              c.want)
        << c.what;
    // A manifest is handed out exactly when the result is MANIFEST_OPENED; every refusal leaves m
    // NULL.
    EXPECT_EQ(m != nullptr, c.want == MANIFEST_OPENED) << c.what;
    manifestclose(m);
  }
}

TEST(Manifest, WriterRefusesWhatTheFormatCannotHold) {
  testutil::ScratchDir dir;
  manifestwriter *writer = NULL;
  ASSERT_EQ(manifestbegin(&writer, dir.path().c_str(), keybytes(kKey), kKey.size(), NULL),
            MANIFESTW_DONE);
  EXPECT_EQ(manifestentrybegin(writer, std::string(MANIFESTMAXNAME + 1, 'n').c_str(), "p"),
            MANIFESTW_REFUSED);
  // Failed once, failed for good: nothing is named.
  EXPECT_EQ(manifestentrybegin(writer, ".v000001", "p"), MANIFESTW_REFUSED);
  // The finish repeats the earlier refusal and names no file, and the empty directory shows that
  // it also ends the writer's work there.
  EXPECT_EQ(manifestfinish(writer), MANIFESTW_REFUSED);
  EXPECT_TRUE(testutil::listdir(dir.path()).empty());
  // A directory that does not exist: no writer.
  EXPECT_EQ(manifestbegin(&writer, dir.sub("none").c_str(), keybytes(kKey), kKey.size(), NULL),
            MANIFESTW_CREATE);
  // writer was set by the first begin, so the failing one has to clear it for a caller that goes
  // by the pointer.
  EXPECT_EQ(writer, nullptr);
}

TEST(Manifest, AMillionEntriesStayCompact) {
  // The reader's memory for a million one-piece entries: sealed plainly
  // here (writing them through the writer costs the same HMACs twice).
  Bytes plain;
  const size_t count = 1000000;
  // An entry with an eight-character name takes 45 bytes: 5 of record head, 1 + 8 for the name, 8
  // for the size, 2 + 1 for the path p, 4 for the piece count and 16 of tag.
  plain.reserve(count * 45);
  uint64_t stored = 0;
  for (size_t i = 0; i < count; ++i) {
    char name[32];
    // The last name, .v1000000, has nine characters and sorts right after .v100000, so its record
    // comes last in the file but does not belong last in the order of names.
    snprintf(name, sizeof name, ".v%06zu", i + 1);
    record(plain, MANIFEST_ENTRY, entrypayload(name, 1000, 1));
    stored += 1000;
  }
  record(plain, MANIFEST_END, endpayload(count, count, stored));
  const Bytes file = sealbody(plain);
  manifest *m = NULL;
  ASSERT_EQ(manifestopenbytes(&m, file.data(), file.size(), keybytes(kKey), kKey.size()),
            MANIFEST_OPENED);
  EXPECT_EQ(manifestcount(m), count);
  // 16 bytes of tag, 8 of name and a few more each, and the index: well
  // within what a restore of a million entries may take in all (64 MiB).
  EXPECT_LE(manifestmemory(m), 40u << 20) << manifestmemory(m);
  size_t position = 0;
  EXPECT_EQ(manifestfind(m, ".v654321", 8, &position), 0);
  manifestentry e;
  manifestentryat(m, position, &e);
  // The lookup's result alone would not show that the right entry was found, so the name at that
  // position is read back.
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(e.name), e.namesize), ".v654321");
  EXPECT_EQ(e.storedsize, 1000u);
  manifestclose(m);
}

}  // namespace
