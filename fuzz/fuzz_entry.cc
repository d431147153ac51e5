// Fuzz target: the header reader, the ranged read and the decrypting copy on
// one crypted entry of any bytes.
//
// The input is a selector byte (see harness.h) and the entry. The entry is
// written to a file in a per-process scratch directory; readheader reads it
// through DosOpen, readdata reads one range of its data area chosen by the
// record, and decryptcopy restores it into a fresh output file. Every result
// is checked against what the bytes of the input call for, since the cipher
// is known: header results and outputs, the bytes and count of the ranged
// read, the copy's result code, the output's size, contents, write
// permission and dates. The huge sizes a record may claim are let through:
// with a data area no longer than the input, a copy has to stop with 3 at
// the first chunk that reaches past it, however large cbFile is.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "fuzz/harness.h"
#include "fuzz/recordfields.h"
#include "os2/doscalls.h"
#include "restore/copy.h"
#include "format/header.h"

namespace {

std::string scratch;
std::string entrypath;
std::string outputpath;

void cleanup() { removetree(scratch); }

// Attribute bits the host keeps or drops without refusing a new file.
const uint32_t KNOWNFILEBITS = FILE_READONLY | FILE_HIDDEN | FILE_SYSTEM | FILE_ARCHIVED;

struct expectedheader {
  int result;          // 0, 1 or the cipher's failure
  uint8_t name[NAMEFIELDSIZE];
  uint8_t record[STATUSSIZE];
};

expectedheader expectheader(const uint8_t *entry, size_t size, const cipherbinding *binding) {
  expectedheader e = {};
  size_t n = static_cast<size_t>(binding->nameblocksize), i = static_cast<size_t>(binding->infoblocksize);
  if (size < n + i) {
    e.result = 1;
    return e;
  }
  // Both blocks are whole blocks, deciphered each by one call from its start.
  uint8_t first = entry[0] ^ patternbyte(0);
  if (first == DECRYPTFAILBYTE) {
    e.result = DECRYPTFAILRESULT;
    return e;
  }
  if ((entry[n] ^ patternbyte(0)) == DECRYPTFAILBYTE) {
    e.result = DECRYPTFAILRESULT;
    return e;
  }
  // A plausible name: terminated, and no control character before its end
  // (bytes 1 to 31 and 127, or a C1 control as UTF-8: C2 80 to C2 9F).
  bool terminated = false;
  bool control = false;
  uint8_t before = 0;
  for (size_t j = 0; j < NAMEFIELDSIZE; j++) {
    uint8_t c = terminated ? 0 : entry[j] ^ patternbyte(j);
    if (c == 0) terminated = true;
    if (!terminated && (c < 32 || c == 127)) control = true;
    if (!terminated && before == 0xC2 && c >= 0x80 && c <= 0x9F) control = true;
    before = c;
    e.name[j] = c;
  }
  for (size_t j = 0; j < STATUSSIZE; j++) e.record[j] = entry[n + j] ^ patternbyte(j);
  // A plausible record: the low 16 bits of attrFile (bytes 20 and 21, little
  // endian) hold read-only, hidden, system, directory and archived only.
  unsigned attr = e.record[20] | (unsigned)e.record[21] << 8;
  bool strayattr = (attr & ~0x37u) != 0;
  e.result = (!terminated || control || strayattr) ? 1 : 0;
  return e;
}

void checkheader(const expectedheader &e, int result, const uint8_t *name,
                 const uint8_t *record) {
  if ((result == 0) != (e.result == 0) || (e.result != 0 && result != e.result))
    fuzzfail("readheader returned %d, expected %d", result, e.result);
  if (result != 0) {
    for (size_t j = 0; j < NAMEBUFSIZE; j++)
      if (name[j] != 0xCC) fuzzfail("failed readheader wrote name byte %zu", j);
    for (size_t j = 0; j < STATUSSIZE; j++)
      if (record[j] != 0xCC) fuzzfail("failed readheader wrote status byte %zu", j);
    return;
  }
  if (memcmp(name, e.name, NAMEFIELDSIZE) != 0) fuzzfail("readheader: wrong name");
  if (name[NAMEFIELDSIZE] != 0 && name[NAMEFIELDSIZE] != 0xCC)
    fuzzfail("readheader wrote 0x%02x behind the name field", name[NAMEFIELDSIZE]);
  if (memcmp(record, e.record, STATUSSIZE) != 0) fuzzfail("readheader: wrong status record");
}

// One range of the data area through readdata, on the entry still open.
// Offset and length come from record fields that the restore carries but
// never uses (cbFileAlloc, the upper half of attrFile); a set top bit of
// cbFileAlloc asks for an offset far behind the end.
void checkrange(HFILE entry, const uint8_t *data, size_t datasize, const uint8_t *record,
                const cipherbinding *binding) {
  uint32_t alloc = le32(record + REC_CBFILEALLOC);
  uint32_t attr = le32(record + REC_ATTRFILE);
  size_t b = static_cast<size_t>(binding->blocksize);
  uint64_t offset = alloc & 0x80000000u ? (alloc & 0x7FFFFFFFu) % 0x7FFD0000u
                                        : alloc % (datasize + 2 * b + 1);
  ULONG length = 1 + (attr >> 16) % 12288;

  uint8_t *into = static_cast<uint8_t *>(malloc(length));
  if (into == nullptr) return;
  memset(into, 0xCC, length);
  ULONG count = 0xDEADBEEF;
  int result = readdata(entry, into, offset, length, binding, &count);
  uint64_t expected = offset < datasize ? datasize - offset : 0;
  if (expected > length) expected = length;
  if (result != 0) fuzzfail("readdata(%llu, %lu) returned %d", (unsigned long long)offset,
                            (unsigned long)length, result);
  if (count != expected)
    fuzzfail("readdata(%llu, %lu) of %zu data bytes, B %zu: count %lu, expected %llu",
             (unsigned long long)offset, (unsigned long)length, datasize, b,
             (unsigned long)count, (unsigned long long)expected);
  for (ULONG j = 0; j < count; j++) {
    size_t x = static_cast<size_t>(offset) + j;
    if (into[j] != plaindatabyte(data, datasize, x))
      fuzzfail("readdata(%llu, %lu), B %zu: wrong byte at data offset %zu",
               (unsigned long long)offset, (unsigned long)length, b, x);
  }
  for (ULONG j = count; j < length; j++)
    if (into[j] != 0xCC) fuzzfail("readdata wrote past its count at %lu", (unsigned long)j);
  free(into);
}

// Checks an output file that received bytes: its size, its contents, and the
// write permission its attributes call for.
void checkoutput(const uint8_t *data, size_t datasize, size_t expectedsize, uint32_t attr,
                 const struct stat &st) {
  if (!S_ISREG(st.st_mode)) fuzzfail("output is not a regular file");
  if (static_cast<size_t>(st.st_size) != expectedsize)
    fuzzfail("output holds %lld bytes, expected %zu", (long long)st.st_size, expectedsize);
  bool readonly = (attr & FILE_READONLY) != 0;
  if (readonly == ((st.st_mode & S_IWUSR) != 0))
    fuzzfail("output write permission does not follow FILE_READONLY (attr 0x%x, mode %o)",
             attr, st.st_mode & 07777);
  std::string got;
  if (!readbytes(outputpath, &got)) fuzzfail("output cannot be read back");
  for (size_t x = 0; x < expectedsize; x++)
    if (static_cast<uint8_t>(got[x]) != plaindatabyte(data, datasize, x))
      fuzzfail("output: wrong byte at %zu", x);
}

void checkcopy(const uint8_t *data, size_t datasize, const uint8_t *record,
               const FILESTATUS3 *status, int result) {
  uint32_t cbfile = le32(record + REC_CBFILE);
  uint32_t attr = status->attrFile;
  struct stat st;
  bool exists = lstat(outputpath.c_str(), &st) == 0;

  if (result == COPY_CREATEFAILED) {
    if (exists) fuzzfail("decryptcopy returned 2 but the output exists");
    // The host may refuse attribute bits it does not know, or a huge size.
    if ((attr & ~KNOWNFILEBITS) == 0 && cbfile < 0x80000000u)
      fuzzfail("decryptcopy could not create a fresh output (attr 0x%x)", attr);
    return;
  }
  if (cbfile > datasize) {
    if (result != COPY_READFAILED)
      fuzzfail("cbFile %lu with %zu data bytes: decryptcopy returned %d, expected 3",
               (unsigned long)cbfile, datasize, result);
    // A file appears under its name only whole: a copy cut short leaves
    // nothing.
    if (exists) fuzzfail("a copy that failed left an output");
    return;
  }
  if (!exists) fuzzfail("decryptcopy returned %d without an output", result);

  stamp creation = stampat(record, REC_CREATION);
  stamp access = stampat(record, REC_LASTACCESS);
  stamp write = stampat(record, REC_LASTWRITE);
  bool valid = isvalidstamp(creation) && isvalidstamp(access) && isvalidstamp(write);
  if (result != COPY_DONE && !(result == COPY_INFOFAILED && !valid))
    fuzzfail("cbFile %lu with %zu data bytes: decryptcopy returned %d", (unsigned long)cbfile,
             datasize, result);
  if (result == COPY_DONE && isvalidstamp(access) && isvalidstamp(write)) {
    if (!isemptystamp(write) && st.st_mtime != stamptime(write))
      fuzzfail("output last write time %lld, recorded %lld", (long long)st.st_mtime,
               (long long)stamptime(write));
    if (!isemptystamp(access) && st.st_atime != stamptime(access))
      fuzzfail("output last access time %lld, recorded %lld", (long long)st.st_atime,
               (long long)stamptime(access));
  }
  checkoutput(data, datasize, cbfile, attr, st);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  // The host works in local time; UTC makes every stamp a plain instant.
  setenv("TZ", "UTC", 1);
  tzset();
  scratch = makescratch("vault-fuzz-entry");
  entrypath = scratch + "/.entry";
  outputpath = scratch + "/output";
  atexit(cleanup);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *input, size_t size) {
  if (size < 1) return 0;
  cipherbinding binding;
  setupcipher(input[0], &binding);
  const uint8_t *entry = input + 1;
  size_t entrysize = size - 1;
  writebytes(entrypath, entry, entrysize);

  HFILE h = 0;
  ULONG action = 0;
  APIRET rc = DosOpen(entrypath.c_str(), &h, &action, 0, FILE_NORMAL,
                      OPEN_ACTION_OPEN_IF_EXISTS | OPEN_ACTION_FAIL_IF_NEW,
                      OPEN_SHARE_DENYNONE | OPEN_ACCESS_READONLY, nullptr);
  if (rc != NO_ERROR || action != FILE_EXISTED)
    fuzzfail("DosOpen of the entry: %lu, action %lu", (unsigned long)rc, (unsigned long)action);

  // Exactly sized heap buffers, so that a write past them is caught.
  uint8_t *name = static_cast<uint8_t *>(malloc(NAMEBUFSIZE));
  FILESTATUS3 *record = static_cast<FILESTATUS3 *>(malloc(sizeof(FILESTATUS3)));
  if (name == nullptr || record == nullptr) fuzzfail("out of memory");
  memset(name, 0xCC, NAMEBUFSIZE);
  memset(record, 0xCC, sizeof *record);

  expectedheader expected = expectheader(entry, entrysize, &binding);
  int result = readheader(h, reinterpret_cast<char *>(name), record, &binding);
  checkheader(expected, result, name, reinterpret_cast<const uint8_t *>(record));

  size_t headersize = static_cast<size_t>(binding.headersize);
  const uint8_t *data = entry + headersize;
  size_t datasize = entrysize > headersize ? entrysize - headersize : 0;
  if (result == 0) checkrange(h, data, datasize, expected.record, &binding);

  if (result == 0 && (record->attrFile & FILE_DIRECTORY) == 0) {
    FILESTATUS3 status;
    memset(&status, 0xCC, sizeof status);
    copystatus(record, &status);
    if (memcmp(&status, record, 20) != 0 || status.attrFile != (record->attrFile & 0xFFFF))
      fuzzfail("copystatus: wrong copy");
    int copied = decryptcopy(&binding, h, outputpath.c_str(), &status);
    checkcopy(data, datasize, expected.record, &status, copied);
    std::string after;
    if (!readbytes(entrypath, &after) || after.size() != entrysize ||
        memcmp(after.data(), entry, entrysize) != 0)
      fuzzfail("decryptcopy changed the crypted entry");
  }
  DosClose(h);

  free(name);
  free(record);
  unlink(outputpath.c_str());
  unlink(entrypath.c_str());
  return 0;
}
