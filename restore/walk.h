// The serial walk: one crypted entry after the other, on the caller's
// thread.
#ifndef RESTORE_WALK_H
#define RESTORE_WALK_H

#include <stddef.h>

#include "format/binding.h"
#include "restore/entry.h"

// Lists the listing pattern ("crypted\\*") once and restores every hidden
// file in it within run, in listing order.
void restoreserial(cipherbinding *binding, restorerun *run, const char *pattern);

// Restores one crypted entry: opens it, reads its header and takes it
// through the entry steps. 1 when it was skipped (not openable, header
// unreadable, unsafe path), 0 after a directory, decryptcopy's result after
// a file.
int restoreentry(const char *foundname, cipherbinding *binding, restorerun *run);
// restoreentry for an entry the run's manifest lists at position (SIZE_MAX:
// it has none): its stored bytes are checked as they are read.
int restoreentryat(const char *foundname, size_t position, cipherbinding *binding,
                   restorerun *run);

#endif  // RESTORE_WALK_H
