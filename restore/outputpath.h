// The output paths of a restore, beneath the decoded data directory: making
// a directory entry's levels and a file's missing directories. An output
// path is the decoded data directory and the relative path joined
// (joinpath); the levels are made below the decoded data directory only,
// the relative path read as base/components.h reads it.
#ifndef RESTORE_OUTPUTPATH_H
#define RESTORE_OUTPUTPATH_H

// Makes the parent directory of a file's output path and its missing
// ancestors; a relative path with one component lies in the decoded data
// directory, which exists, and one that ends as a directory
// (endsasdirectory) names no file to make a parent for. Returns
// createlevels' answer, 1 when there was nothing to make.
int createparent(const char *relativepath, const char *outputpath);

// Makes a directory entry's directory and its missing ancestors:
// createlevels' answer.
int createdirectory(const char *relativepath, const char *outputpath);

#endif  // RESTORE_OUTPUTPATH_H
