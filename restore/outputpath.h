// The output paths of a restore, beneath the decoded data directory: which
// deciphered paths are refused, and making a file's missing directories.
#ifndef RESTORE_OUTPUTPATH_H
#define RESTORE_OUTPUTPATH_H

// Nonzero when a deciphered relative path could lead outside the decoded
// data directory: it begins with a separator or a drive letter and a colon,
// or has a ".." component ('\\' and '/' both separate).
int isunsafepath(const char *relativepath);

// Makes the parent directory of a file's output path and its missing
// ancestors; a relative path without a separator lies in the decoded data
// directory, which exists. Returns createpath's answer, 1 when there was
// nothing to make.
int createparent(const char *relativepath, const char *outputpath);

#endif  // RESTORE_OUTPUTPATH_H
