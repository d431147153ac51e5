// Stand-in names, the stand-ins' directory and the index naming each
// stand-in's real path.
#include "tools/vaultpack/standins.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "tools/vaultpack/sourcetree.h"

// The bytes plausibleheader takes for noise: 1 to 31, 127, and a C1
// control written as UTF-8 (C2 80 to C2 9F).
static int controlat(const unsigned char *p, const unsigned char *end) {
  if ((*p >= 1 && *p < 32) || *p == 127) return 1;
  // The bound on p + 1 keeps a C2 that ends the path from reading past it. C2 85 counts as a
  // control, while C2 A0 is an ordinary character and passes.
  return p[0] == 0xC2 && p + 1 < end && p[1] >= 0x80 && p[1] <= 0x9F;
}

int needsstandin(const char *real, size_t realsize) {
  // The limit is in bytes, not characters: 259 bytes still fit beside the terminating zero, 260 do
  // not.
  if (realsize > MAXRELATIVEPATH) return 1;
  const unsigned char *p = (const unsigned char *)real;
  const unsigned char *end = p + realsize;
  for (; p < end; p++)
    if (*p == '\\' || controlat(p, end)) return 1;
  return 0;
}

char *standinsdirectory(int (*taken)(const char *name, void *context), void *context) {
  char name[64];
  snprintf(name, sizeof name, "%s", STANDINSNAME);
  // The plain name is tried first. n begins at 1 and is used only after a refusal, so the second
  // try is ".1" and the third ".2".
  for (unsigned long n = 1; taken(name, context); n++)
    snprintf(name, sizeof name, "%s.%lu", STANDINSNAME, n);
  return strdup(name);
}

void standinname(char *name, size_t room, unsigned long number, uint32_t part,
                 uint32_t parts) {
  if (parts == 0)
    snprintf(name, room, "%06lu", number);
  else
    snprintf(name, room, "%06lu.part%03lu", number, (unsigned long)part + 1);
}

static int append(standinindex *index, const char *bytes, size_t size) {
  // size leaves out the terminating zero, so one byte more is asked for. With 1000 bytes held in
  // 1024, adding 23 fits exactly and adding 24 doubles the room to 2048.
  if (index->size + size + 1 > index->capacity) {
    size_t capacity = index->capacity != 0 ? index->capacity : 1024;
    while (capacity < index->size + size + 1) capacity *= 2;
    char *grown = (char *)realloc(index->text, capacity);
    if (grown == NULL) return 1;
    index->text = grown;
    index->capacity = capacity;
  }
  memcpy(index->text + index->size, bytes, size);
  index->size += size;
  index->text[index->size] = '\0';
  return 0;
}

int beginindex(standinindex *index) {
  memset(index, 0, sizeof *index);
  static const char first[] =
      "# Each line: a stand-in's name, a tab, the real path of what it stands for"
      " (\"/\" between names; in a name \\\\ is a backslash, \\t a tab, \\n a line end,"
      " \\xNN the byte NN in hex). NNNNNN.partKKK are the parts of one file, joined in"
      " order.\n";
  return append(index, first, sizeof first - 1);
}

int indexline(standinindex *index, const char *name, const char *real, size_t realsize) {
  // A failure here or further down leaves part of a line in the text, so after a 1 the index can
  // only be released.
  if (append(index, name, strlen(name)) != 0 || append(index, "\t", 1) != 0) return 1;
  for (size_t i = 0; i < realsize; i++) {
    const unsigned char c = (unsigned char)real[i];
    char escaped[8];
    const char *bytes = escaped;
    size_t size = 1;
    if (c == '\\') {
      bytes = "\\\\";
      size = 2;
    } else if (c == '\t') {
      bytes = "\\t";
      size = 2;
    } else if (c == '\n') {
      bytes = "\\n";
      size = 2;
    } else if (c < 32 || c == 127) {
      // Byte 7 becomes the four characters \x07. The size is set by hand because append copies
      // counted bytes and never looks for a terminating zero.
      snprintf(escaped, sizeof escaped, "\\x%02X", c);
      size = 4;
    } else {
      escaped[0] = (char)c;
    }
    if (append(index, bytes, size) != 0) return 1;
  }
  return append(index, "\n", 1);
}

void freeindex(standinindex *index) {
  free(index->text);
  memset(index, 0, sizeof *index);
}
