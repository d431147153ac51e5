// A restore against the vault's manifest. The manifest is opened once and
// only read afterwards, so the readers of the parallel walk look entries up
// in it and check their bytes at once; each entry's check is its own.
#include "restore/seal.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "base/events.h"
#include "base/progress.h"
#include "base/text.h"
#include "format/manifest.h"
#include "format/span.h"
#include "format/treeitem.h"

int openseal(runseal *s, const cipherbinding *binding, const char *crypteddir, int ignore) {
  memset(s, 0, sizeof *s);
  s->result = MANIFEST_ABSENT;
  if (ignore) return 0;
  s->result = manifestopen(&s->m, crypteddir, binding->keytext, binding->keytextsize);
  if (s->result != MANIFEST_OPENED) {
    s->m = NULL;
    return 0;
  }
  s->seen = (unsigned char *)calloc(manifestcount(s->m) / 8 + 1, 1);
  s->items = manifestitemcount(s->m);
  if (s->items > 0) {
    s->entries = (treeentry *)calloc(manifestcount(s->m) + 1, sizeof *s->entries);
  }
  if (s->seen == NULL || (s->items > 0 && s->entries == NULL)) {
    free(s->seen);
    free(s->entries);
    s->seen = NULL;
    s->entries = NULL;
    s->items = 0;
    manifestclose(s->m);
    s->m = NULL;
    return 1;
  }
  return 0;
}

void closeseal(runseal *s) {
  if (s->entries != NULL) {
    const size_t count = manifestcount(s->m);
    for (size_t i = 0; i < count; i++) free(s->entries[i].path);
  }
  free(s->entries);
  s->entries = NULL;
  s->items = 0;
  manifestclose(s->m);
  free(s->seen);
  s->m = NULL;
  s->seen = NULL;
}

// One line on standard error, clear of a progress line shown there.
__attribute__((format(printf, 1, 2))) static void say(const char *format, ...) {
  va_list args;
  va_start(args, format);
  char *line = formattextv(format, args);
  va_end(args);
  if (line != NULL) progressnote(line);
  free(line);
}

// A --json run's event for a stored name the manifest and the directory
// do not agree on (besides the line on standard error).
static void tellstored(const char *type, const unsigned char *name, size_t size,
                       const char *reason) {
  if (!eventsjson()) return;
  char *text = (char *)malloc(size + 1);
  if (text == NULL) return;
  memcpy(text, name, size);
  text[size] = '\0';
  openevent(type);
  eventname("stored", text);
  eventtext("reason", reason);
  closeevent();
  free(text);
}

// name, escaped as a line that names it on standard error needs; NULL
// when memory is short (the line is then said without it).
static char *shown(const unsigned char *name, size_t size) {
  char *text = (char *)malloc(size + 1);
  if (text == NULL) return NULL;
  memcpy(text, name, size);
  text[size] = '\0';
  char *escaped = escapecontrols(text);
  free(text);
  return escaped;
}

int sealfound(runseal *s, const char *name, size_t *position) {
  *position = SIZE_MAX;
  if (s->m == NULL) return 0;
  const size_t size = strlen(name);
  if (manifestfind(s->m, name, size, position) != 0) {
    *position = SIZE_MAX;
    s->unlisted++;
    char *escaped = shown((const unsigned char *)name, size);
    say("unvault: entry %s is not listed in " MANIFESTNAME "; passed over\n",
            escaped != NULL ? escaped : "?");
    free(escaped);
    tellstored("skipped", (const unsigned char *)name, size, "not listed in " MANIFESTNAME);
    return 1;
  }
  s->seen[*position / 8] |= (unsigned char)(1u << (*position % 8));
  if (s->items == 0) return 0;
  // A manifest with tree items says what each entry is for: an entry none
  // of them names is no part of the tree, and the stand-ins' index is only
  // for a restore that does not read the manifest.
  size_t index = 0;
  uint32_t part = 0;
  if (manifestitematposition(s->m, *position, &index, &part) != 0) {
    s->unnamed++;
    char *escaped = shown((const unsigned char *)name, size);
    say("unvault: entry %s is named by no item of " MANIFESTNAME "; passed over\n",
        escaped != NULL ? escaped : "?");
    free(escaped);
    *position = SIZE_MAX;
    return 1;
  }
  // Found once, here, for the entry's later looks (the listing hands the
  // entry on to the other stages after this).
  s->entries[*position].item = index;
  s->entries[*position].hasitem = 1;
  if (manifestitemkind(s->m, index) != TREE_STANDINS) return 0;
  treeitem item;
  manifestitemat(s->m, index, &item);
  if (item.indexnamesize == size && memcmp(item.indexname, name, size) == 0) {
    *position = SIZE_MAX;
    return 1;
  }
  return 0;
}

void tellmissing(runseal *s) {
  if (s->m == NULL) return;
  const size_t count = manifestcount(s->m);
  for (size_t i = 0; i < count; i++) {
    if (s->seen[i / 8] & (1u << (i % 8))) continue;
    manifestentry e;
    manifestentryat(s->m, i, &e);
    s->missing++;
    char *escaped = shown(e.name, e.namesize);
    say("unvault: entry %s is listed in " MANIFESTNAME " but missing; not restored\n",
            escaped != NULL ? escaped : "?");
    free(escaped);
    tellstored("missing", e.name, e.namesize, "listed in " MANIFESTNAME " but not there");
  }
}

int tellunopened(const runseal *s, const char *crypteddir) {
  if (s->result == MANIFEST_OPENED || s->result == MANIFEST_ABSENT) return 0;
  char *escaped = escapecontrols(crypteddir);
  say("unvault: " MANIFESTNAME " in %s %s; the entries were restored unchecked\n",
          escaped != NULL ? escaped : crypteddir, manifestresulttext(s->result));
  free(escaped);
  return 1;
}

void sealnone(entryseal *seal) {
  seal->state = SEAL_UNCHECKED;
  seal->check.mac = NULL;
  seal->fed = 0;
  seal->tail = NULL;
  seal->tailsize = 0;
  seal->kept = 0;
  seal->position = SIZE_MAX;
  seal->exact = NULL;
}

void sealbegin(entryseal *seal, const runseal *s, size_t position) {
  sealnone(seal);
  if (s->m == NULL || position == SIZE_MAX) return;
  seal->position = position;
  if (piececheckbegin(&seal->check, s->m, position) == PIECE_MATCHES) {
    seal->state = SEAL_CHECKING;
  } else {
    piececheckfree(&seal->check);
    seal->state = PIECE_NOMEMORY;
  }
}

void sealoverlaps(entryseal *seal, size_t size) {
  if (seal->state != SEAL_CHECKING || size == 0 || seal->tail != NULL) return;
  seal->tail = (unsigned char *)malloc(size);
  if (seal->tail == NULL) {
    piececheckfree(&seal->check);
    seal->state = PIECE_NOMEMORY;
    return;
  }
  seal->tailsize = size;
  seal->kept = 0;
}

// Frees what a check holds, its verdict kept.
static void settle(entryseal *seal, int state) {
  if (seal->state == SEAL_CHECKING) piececheckfree(&seal->check);
  free(seal->tail);
  seal->tail = NULL;
  seal->tailsize = 0;
  seal->kept = 0;
  seal->state = state;
}

void sealfeed(entryseal *seal, uint64_t offset, const void *bytes, size_t size) {
  if (seal->state != SEAL_CHECKING) return;
  const unsigned char *p = (const unsigned char *)bytes;
  if (offset > seal->fed) {
    settle(seal, PIECE_MISMATCH);  // a byte never checked
    return;
  }
  // Bytes read again (a block two reads share) are the ones checked before,
  // or the check fails: what is deciphered is what was checked.
  uint64_t again = seal->fed - offset;
  if (again > 0) {
    if (again > seal->kept ||
        (size < again
             ? memcmp(p, seal->tail + (seal->kept - again), size)
             : memcmp(p, seal->tail + (seal->kept - again), (size_t)again)) != 0) {
      settle(seal, PIECE_MISMATCH);
      return;
    }
    if (size <= again) return;
    p += again;
    size -= (size_t)again;
  }
  if (piececheckfeed(&seal->check, p, size) != PIECE_MATCHES) {
    settle(seal, seal->check.result);
    return;
  }
  seal->fed += size;
  if (seal->tailsize > 0) {
    if (size >= seal->tailsize) {
      memcpy(seal->tail, p + size - seal->tailsize, seal->tailsize);
      seal->kept = seal->tailsize;
    } else {
      size_t keep = seal->kept + size > seal->tailsize ? seal->tailsize - size : seal->kept;
      memmove(seal->tail, seal->tail + seal->kept - keep, keep);
      memcpy(seal->tail + keep, p, size);
      seal->kept = keep + size;
    }
  }
}

void sealresume(entryseal *seal, uint64_t offset, const void *bytes, size_t size) {
  if (seal->state != SEAL_CHECKING) return;
  if (piececheckresume(&seal->check, offset, bytes, size) != PIECE_MATCHES) {
    settle(seal, seal->check.result);
    return;
  }
  seal->fed = offset;
  seal->kept = 0;
}

void sealfail(entryseal *seal, int state) {
  if (seal->state == SEAL_CHECKING) settle(seal, state);
}

void sealend(entryseal *seal) {
  if (seal->state != SEAL_CHECKING) return;
  settle(seal, piececheckend(&seal->check));
}

void sealfinish(entryseal *seal, HFILE entry) {
  if (seal->state != SEAL_CHECKING) return;
  const uint64_t recorded = seal->check.entry.storedsize;
  // Up to one byte past the recorded size: a longer entry fails on it.
  LONGLONG at = -1;
  if (DosSetFilePtrL(entry, (LONGLONG)seal->fed, FILE_BEGIN, &at) != NO_ERROR ||
      at != (LONGLONG)seal->fed) {
    settle(seal, PIECE_SHORT);
    return;
  }
  unsigned char buffer[16384];
  while (seal->state == SEAL_CHECKING && seal->fed <= recorded) {
    uint64_t left = recorded + 1 - seal->fed;
    ULONG ask = left < sizeof buffer ? (ULONG)left : (ULONG)sizeof buffer;
    ULONG got = 0;
    if (DosRead(entry, buffer, ask, &got) != NO_ERROR) {
      settle(seal, PIECE_SHORT);
      return;
    }
    if (got == 0) break;
    sealfeed(seal, seal->fed, buffer, got);
  }
  sealend(seal);
}

void sealdrop(entryseal *seal) {
  if (seal->state == SEAL_CHECKING) settle(seal, SEAL_UNCHECKED);
  free(seal->tail);
  seal->tail = NULL;
  seal->tailsize = 0;
}

void sealforget(entryseal *seal) {
  sealdrop(seal);
  seal->state = SEAL_UNCHECKED;
}

void sealnoheader(entryseal *seal) {
  if (seal->position == SIZE_MAX) return;
  settle(seal, SEAL_NOHEADER);
}

int sealfailed(const entryseal *seal) {
  return seal->state != SEAL_UNCHECKED && seal->state != SEAL_CHECKING &&
         seal->state != PIECE_MATCHES;
}

int sealchecking(const entryseal *seal) { return seal->state == SEAL_CHECKING; }

void tellseal(const entryseal *seal, const runseal *s, const char *relativepath) {
  if (!sealfailed(seal) || s->m == NULL || seal->position == SIZE_MAX) return;
  manifestentry e;
  manifestentryat(s->m, seal->position, &e);
  char *name = shown(e.name, e.namesize);
  char *path = relativepath != NULL && seal->state != SEAL_NOHEADER
                   ? escapecontrols(relativepath)
                   : NULL;
  const char *why = "does not match " MANIFESTNAME;
  switch (seal->state) {
    case SEAL_NOHEADER:
      why = "does not decipher, though " MANIFESTNAME " lists it";
      break;
    case PIECE_SHORT:
      why = "is shorter than " MANIFESTNAME " records";
      break;
    case PIECE_EXTRA:
      why = "is longer than " MANIFESTNAME " records";
      break;
    case PIECE_NOMEMORY:
      why = "could not be checked against " MANIFESTNAME " (not enough memory)";
      break;
    default:
      break;
  }
  if (path != NULL) {
    say("unvault: %s (entry %s) %s; not restored\n", path,
            name != NULL ? name : "?", why);
  } else {
    say("unvault: entry %s %s; not restored\n", name != NULL ? name : "?", why);
  }
  free(path);
  free(name);
}
