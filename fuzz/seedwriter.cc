// Writes seed inputs for both fuzz targets: well-formed crypted entries for
// every block size and both in-process ciphers, so that the fuzzers start
// from inputs that get past the header and through the copy.
//
//   fuzz_seeds ENTRYDIR WALKDIR
//
// ENTRYDIR receives one input per entry (selector byte and entry), WALKDIR
// one input per small tree (selector byte and entries joined by the
// separator). Both directories must exist.
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "fuzz/harness.h"
#include "fuzz/recordfields.h"
#include "os2/doscalls.h"

namespace {

struct seeditem {
  const char *path;
  uint32_t attr;
  size_t size;      // bytes of contents stored in the data area
  uint32_t cbfile;  // the size the record claims
};

void put16(uint8_t *p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void put32(uint8_t *p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint16_t packdate(unsigned year, unsigned month, unsigned day) {
  return static_cast<uint16_t>(day | month << 5 | (year - 1980) << 9);
}
uint16_t packtime(unsigned hours, unsigned minutes, unsigned seconds) {
  return static_cast<uint16_t>(seconds / 2 | minutes << 5 | hours << 11);
}

// One crypted entry under the cipher that binding was set up with.
std::string makeentry(const cipherbinding &binding, const seeditem &item) {
  size_t n = static_cast<size_t>(binding.nameblocksize), i = static_cast<size_t>(binding.infoblocksize);
  size_t b = static_cast<size_t>(binding.blocksize);
  size_t area = (item.size + b - 1) / b * b;
  std::vector<uint8_t> bytes(n + i + area, 0);

  memcpy(bytes.data(), item.path, strlen(item.path));
  uint8_t *record = bytes.data() + n;
  put16(record + REC_CREATION, packdate(2021, 6, 15));
  put16(record + REC_CREATION + 2, packtime(9, 30, 12));
  put16(record + REC_LASTACCESS, packdate(2022, 2, 28));
  put16(record + REC_LASTACCESS + 2, packtime(18, 0, 0));
  put16(record + REC_LASTWRITE, packdate(2020, 2, 29));
  put16(record + REC_LASTWRITE + 2, packtime(23, 59, 58));
  put32(record + REC_CBFILE, item.cbfile);
  put32(record + REC_CBFILEALLOC, static_cast<uint32_t>(area));
  put32(record + REC_ATTRFILE, item.attr);
  for (size_t x = 0; x < item.size; x++)
    bytes[n + i + x] = static_cast<uint8_t>(x * 7 + x / 251 + 3);

  encipher(bytes.data(), n);
  encipher(bytes.data() + n, i);
  encipher(bytes.data() + n + i, area);
  return std::string(bytes.begin(), bytes.end());
}

bool writeseed(const std::string &path, uint8_t selector, const std::string &body) {
  FILE *f = fopen(path.c_str(), "wb");
  if (f == nullptr) {
    fprintf(stderr, "fuzz_seeds: cannot create %s\n", path.c_str());
    return false;
  }
  bool ok = fputc(selector, f) != EOF && fwrite(body.data(), 1, body.size(), f) == body.size();
  ok = fclose(f) == 0 && ok;
  if (!ok) fprintf(stderr, "fuzz_seeds: cannot write %s\n", path.c_str());
  return ok;
}

const std::string longname(259, 'n');

// Single entries: small, empty, several chunks, claimed sizes far longer
// than the data area (up to the largest cbFile), a directory, the longest
// name.
const seeditem entryitems[] = {
    {"hello.txt", FILE_ARCHIVED, 6, 6},
    {"empty", FILE_NORMAL, 0, 0},
    {"dir\\sub\\big.bin", FILE_ARCHIVED, 5000, 5000},
    {"three.bin", FILE_READONLY, 8193, 8193},
    {"short.bin", FILE_NORMAL, 100, 4097},
    {"huge.bin", FILE_NORMAL, 5000, 0xFFFFFFFFu},
    {"past2g.bin", FILE_NORMAL, 100, 0x80000000u},
    {"dir", FILE_DIRECTORY, 0, 0},
    {longname.c_str(), FILE_HIDDEN, 17, 17},
};

// Small trees for the walk: a file listed before its directory, nested
// paths, relative paths that climb out with either separator or start at a
// root, which the walk must refuse, and names that only begin with dots.
const seeditem treeitems[][4] = {
    {{"docs\\readme.txt", FILE_ARCHIVED, 40, 40},
     {"docs", FILE_DIRECTORY, 0, 0},
     {"top.bin", FILE_NORMAL, 5000, 5000},
     {"a\\b\\c\\d", FILE_DIRECTORY, 0, 0}},
    {{"x", FILE_NORMAL, 3, 3},
     {"..\\escape", FILE_NORMAL, 5, 5},
     {"sub\\..\\..\\up", FILE_DIRECTORY, 0, 0},
     {"/abs", FILE_NORMAL, 1, 1}},
    {{"../slash", FILE_NORMAL, 2, 2},
     {"a/../../b", FILE_DIRECTORY, 0, 0},
     {"\\root", FILE_NORMAL, 4, 4},
     {"ok\\..x\\...\\y", FILE_NORMAL, 9, 9}},
};

}  // namespace

int main(int argc, char **argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: fuzz_seeds ENTRYDIR WALKDIR\n");
    return 1;
  }
  std::string entrydir = argv[1], walkdir = argv[2];
  int written = 0;
  bool ok = true;
  for (size_t s = 0; s < fuzzblocksizecount; s++) {
    for (int xorcipher = 0; xorcipher < 2; xorcipher++) {
      uint8_t selector = makeselector(fuzzblocksizes[s], xorcipher != 0, 1 + xorcipher);
      cipherbinding binding;
      setupcipher(selector, &binding);
      std::string tag = "b" + std::to_string(fuzzblocksizes[s]) + (xorcipher ? "x" : "i");

      size_t k = 0;
      for (const seeditem &item : entryitems) {
        std::string path = entrydir + "/seed-" + tag + "-" + std::to_string(k++);
        ok = writeseed(path, selector, makeentry(binding, item)) && ok;
        written++;
      }
      k = 0;
      for (const auto &tree : treeitems) {
        std::string body;
        for (const seeditem &item : tree) {
          if (!body.empty()) body += ENTRYSEPARATOR;
          body += makeentry(binding, item);
        }
        std::string path = walkdir + "/seed-" + tag + "-" + std::to_string(k++);
        ok = writeseed(path, selector, body) && ok;
        written++;
      }
    }
  }
  printf("fuzz_seeds: %d seeds written\n", written);
  return ok ? 0 : 1;
}
