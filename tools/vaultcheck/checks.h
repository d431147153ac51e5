// The checks of a cipher plug-in against its contract, each run in a child
// process on memory placed against guard pages. Every check prints one
// line, "PASS <check>: <what held>" or "FAIL <check>: <why>"; a warning
// ("WARN ...") and the figures ("INFO ...") are lines of their own.
#ifndef TOOLS_VAULTCHECK_CHECKS_H
#define TOOLS_VAULTCHECK_CHECKS_H

#include <stdint.h>

#include "format/binding.h"

// The plug-in under test and its key text. vaultcheck itself never loads
// the plug-in: each check's child mounts it anew, and the body of the check
// gets that child's binding.
struct checkedplugin {
  const char *cipher;  // the plug-in as named on the command line
  cipherbinding *binding;  // the geometry initcrypt reported when the plug-in
                       // was first mounted; in a check's body, the child's
                       // own mounted binding
  const char *keypath;  // the key file given, or NULL for a random key
  char *keytext;        // the key text setkey gets: at most 2 * keylen
                        // characters of the key file, or 2 * keylen random
                        // hexadecimal digits; zero-terminated
  uint64_t seed;        // start of the random data of the checks
  long long deadline;   // when the time of all checks runs out (nowms)
  int timelimit;        // that time in seconds, for the lines that say so
};

// What the lines printed so far add up to.
struct checktally {
  int passed;
  int failed;
  int skipped;
  int warnings;
  char failednames[160];  // "inverse, bounds", for the verdict
};

// Blocks of the longest run the format hands to decrypt for this block
// size: a 4096-byte chunk of the data area spread over whole blocks, or the
// name or status field of the header (260 and 24 bytes) rounded up to whole
// blocks.
long longestrun(long blocksize);

// The line for initcrypt's sizes, already checked by the mounting: pass
// holds whether the mounting accepted them, reason why it did not.
void reportinitcrypt(const cipherbinding *binding, int pass, const char *reason,
                     checktally *tally);

// Every check after initcrypt, in order: setkey, inverse, independence,
// determinism, threads (only for a plug-in of contract version 2), length 0,
// bounds, then the throughput figures. Checks that
// need a key are skipped when setkey accepted none, and every check after
// one that ran out of the time of all checks is skipped.
void runchecks(checkedplugin *plugin, checktally *tally);

// A SKIP line for every check after initcrypt, saying why (threads, whose
// making depends on a contract not known then, gets none).
void skipchecks(const char *why, checktally *tally);

// The final line: "Verdict: PASS ..." or "Verdict: FAIL ...". 0 when every
// check passed.
int reportverdict(const checktally *tally);

#endif  // TOOLS_VAULTCHECK_CHECKS_H
