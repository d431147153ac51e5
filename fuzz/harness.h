// Shared pieces of the fuzz targets and the seed writer: an in-process
// cipher bound to a hand-made restore context, the layout of a fuzz input,
// and small file helpers for the per-process scratch directories.
//
// A fuzz input starts with one selector byte:
//   bits 0-3  block size, index into fuzzblocksizes (taken modulo its size)
//   bit  4    cipher: 0 identity, 1 XOR with a fixed pattern of B bytes
//   bits 5-7  rounds - 1 (the cipher ignores them, the restore hands them on)
// The rest is one crypted entry (fuzz_entry) or several crypted entries
// joined by ENTRYSEPARATOR (fuzz_walk).
//
// The cipher works block by block with no position: byte j of every block is
// XORed with pattern[j]. decrypt checks what the restore promises a plug-in
// (whole blocks, a length of 0 or more, the context and the rounds it was
// given) and aborts when a promise is broken. It returns 7 when the run it
// deciphered begins with the byte 0xFF, so an input can make any single
// decrypt call fail.
#ifndef FUZZ_HARNESS_H
#define FUZZ_HARNESS_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "format/binding.h"

#define ENTRYSEPARATOR "#%E#"
#define ENTRYSEPARATORLEN 4
#define DECRYPTFAILBYTE 0xFF
#define DECRYPTFAILRESULT 7

extern const int16_t fuzzblocksizes[];
extern const size_t fuzzblocksizecount;

// Binds the in-process cipher chosen by selector: fills cipherfn and a
// restore context by hand, with the entry geometry of the block size.
void setupcipher(uint8_t selector, cipherbinding *binding);

// The selector byte for a block size (one of fuzzblocksizes) and cipher.
uint8_t makeselector(int16_t blocksize, bool xorcipher, int rounds);

// Byte j of the pattern the current cipher XORs into byte j of each block.
uint8_t patternbyte(size_t j);

// What the restore must make of the data area data[0 .. length-1] (the bytes
// behind the header) at data offset x: whole blocks deciphered, the bytes of
// an incomplete last block as stored.
uint8_t plaindatabyte(const uint8_t *data, size_t length, size_t x);

// Enciphers a whole number of blocks in place with the current cipher.
void encipher(uint8_t *buf, size_t length);

// Stops the run with a message on stderr: libFuzzer reports it as a crash
// and saves the input.
[[noreturn]] void fuzzfail(const char *what, ...)
    __attribute__((format(printf, 1, 2)));

// A fresh directory under $TMPDIR (or /tmp) named prefix.XXXXXX.
std::string makescratch(const char *prefix);
// Removes path and everything below it, giving directories back their
// permissions first. Missing paths are fine.
void removetree(const std::string &path);
void writebytes(const std::string &path, const uint8_t *data, size_t size);
// Reads a whole file; false when it cannot be read.
bool readbytes(const std::string &path, std::string *into);
// The names in a directory, "." and ".." left out, sorted.
std::vector<std::string> listnames(const std::string &dir);

#endif  // FUZZ_HARNESS_H
