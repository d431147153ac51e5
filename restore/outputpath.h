// The output paths of a restore, beneath the decoded data directory: making
// a file's missing directories.
#ifndef RESTORE_OUTPUTPATH_H
#define RESTORE_OUTPUTPATH_H

// Makes the parent directory of a file's output path and its missing
// ancestors; a relative path without a separator lies in the decoded data
// directory, which exists. Returns createpath's answer, 1 when there was
// nothing to make.
int createparent(const char *relativepath, const char *outputpath);

#endif  // RESTORE_OUTPUTPATH_H
