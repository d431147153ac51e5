// Relative paths compared component by component, as the entries' paths
// are: '\\' and '/' both separate, and empty and "." components count for
// nothing, so "docs", "docs/" and ".\\docs" are one path and "docs2" is
// another.
#ifndef COMMON_PATHMATCH_H
#define COMMON_PATHMATCH_H

// 1 when path is top or lies below it: top's components, byte for byte,
// are the first components of path. A top of no components (empty, or
// only separators and ".") holds every path.
int pathwithin(const char *path, const char *top);

#endif  // COMMON_PATHMATCH_H
