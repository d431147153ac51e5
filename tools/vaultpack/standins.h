// Stand-ins: what the entry format cannot carry (a path longer than it
// holds, a name with a backslash or a control character, a file too large
// for one entry) is packed under a directory of its own at the top of the
// vault's tree, each file under a numbered name, with a text file there that
// names each stand-in's real path for a restore that does not read the
// manifest.
#ifndef TOOLS_VAULTPACK_STANDINS_H
#define TOOLS_VAULTPACK_STANDINS_H

#include <stddef.h>
#include <stdint.h>

#define STANDINSNAME "vault-standins"
#define STANDINSINDEX "INDEX.txt"

// 1 when the entry format cannot carry real (a '/'-separated path of
// realsize bytes) as its stored path: longer than 259 bytes, or a name
// holding a backslash or a control character.
int needsstandin(const char *real, size_t realsize);

// The name of the stand-ins' directory: STANDINSNAME, or with ".1", ".2",
// ... behind it, the first that taken (which says whether a name is in use
// at the tree's top, with context) refuses. malloc'd; NULL when memory is
// short.
char *standinsdirectory(int (*taken)(const char *name, void *context), void *context);

// The stand-in name of file number number (from 1): "000001" for a file
// packed whole, "000001.part001", ... for its parts (part from 0).
// Into name, of room bytes.
void standinname(char *name, size_t room, unsigned long number, uint32_t part,
                 uint32_t parts);

// The index text, grown line by line.
struct standinindex {
  char *text;
  size_t size;
  size_t capacity;
};

// Begins the index with its first line, which says how to read the rest.
// 0, or 1 when memory is short.
int beginindex(standinindex *index);
// One line: the stand-in's name, a tab and the real path, a backslash
// written "\\\\", a tab "\\t", a line end "\\n" and any other control byte
// "\\xNN", so that every path is one line. 0, or 1 when memory is short.
int indexline(standinindex *index, const char *name, const char *real, size_t realsize);
void freeindex(standinindex *index);

#endif  // TOOLS_VAULTPACK_STANDINS_H
