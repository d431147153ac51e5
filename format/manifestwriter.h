// Writing a vault manifest while a pack runs: one record per entry as the
// entry is finished, the body sealed segment by segment as it fills, so
// that memory stays bounded by one segment and one entry's tags.
#ifndef FORMAT_MANIFESTWRITER_H
#define FORMAT_MANIFESTWRITER_H

#include <stddef.h>

// Results of the writer's calls. Once a call has failed, every later call
// but manifestabort returns that same failure.
enum {
  MANIFESTW_DONE = 0,
  MANIFESTW_NOMEMORY,
  MANIFESTW_CRYPTO,    // libcrypto or the random source failed
  MANIFESTW_REFUSED,   // a name, path or size the format cannot hold,
                       // or a call out of order
  MANIFESTW_CREATE,    // the file could not be made
  MANIFESTW_WRITE,     // a write failed
  MANIFESTW_COMMIT,    // the file could not be named (the name is taken)
};

struct manifestwriter;

// Begins the manifest of crypteddir: vault.manifest is made there without
// its name, which it gets only from manifestfinish, whole; a writer
// aborted, or a program ended before, leaves nothing. keytext is the key
// text the cipher received (copied); id is the vault id, NULL to draw a
// random one. On success *out is the writer.
int manifestbegin(manifestwriter **out, const char *crypteddir, const unsigned char *keytext,
                  size_t keysize, const unsigned char *id);

// One entry: begun with its stored name (the entry file's name) and the
// path its header records, fed the entry file's bytes in order as they are
// written, then ended (its record is written) or dropped (the entry was
// not made; nothing of it is recorded).
int manifestentrybegin(manifestwriter *writer, const char *storedname, const char *path);
int manifestentryfeed(manifestwriter *writer, const void *bytes, size_t size);
int manifestentryend(manifestwriter *writer);
void manifestentrydrop(manifestwriter *writer);

// One item of the packed tree (format/treeitem.h): its record is written
// as it stands, between entries; a TREE_FILE's parts name entries ended
// before or after it. The item is written as it stands, sound or not
// (treeitemcheck is the caller's: a reader refuses an unsound item on its
// own); MANIFESTW_REFUSED for one that cannot be encoded.
struct treeitem;
struct treepart;
int manifestitem(manifestwriter *writer, const treeitem *item, const treepart *parts);

// Writes the closing record and the last segment, and names the file.
// The writer is released whatever the result; on a failure nothing is
// left under the name.
int manifestfinish(manifestwriter *writer);

// Releases the writer and leaves nothing. NULL is allowed.
void manifestabort(manifestwriter *writer);

// The vault id of the manifest being written (MANIFESTIDSIZE bytes).
const unsigned char *manifestwriterid(const manifestwriter *writer);

#endif  // FORMAT_MANIFESTWRITER_H
