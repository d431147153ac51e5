// Relative paths compared component by component, as the entries' paths
// are: '\\' and '/' both separate, and empty and "." components count for
// nothing, so "docs", "docs/" and ".\\docs" are one path and "docs2" is
// another.
//
// A pattern is such a path whose components may hold wildcards, each
// matched against one component: '*' any run of characters, '?' any one
// character (neither ever matches a separator), and a component "**" any
// number of components, none included. "docs/*.txt" matches docs/a.txt,
// not docs/sub/b.txt; "docs/**/*.txt" matches both; "*" every top-level
// name. A pattern without wildcards is the plain path.
#ifndef BASE_PATHMATCH_H
#define BASE_PATHMATCH_H

// 1 when path is top or lies below it: top's components, byte for byte,
// are the first components of path. A top of no components (empty, or
// only separators and ".") holds every path.
int pathwithin(const char *path, const char *top);

// 1 when path is a match of pattern or lies below one: the first
// components of path match the whole pattern. A pattern of no components
// holds every path.
int patternwithin(const char *path, const char *pattern);

// 1 when path could lie above a match of pattern: path's components match
// the first components of pattern ("**" in pattern may stand for all of
// path's components from where it is on). The root, a path of no
// components, lies above every pattern.
int patternabove(const char *path, const char *pattern);

// 1 when the pattern of an exclusion leaves path out: a pattern with no
// separator in it is a name, matched against every component of path
// ("*.o" leaves out src/a.o, "build" every directory named build and what
// lies below it); one with a separator is matched from the top, as
// patternwithin.
int patternexcludes(const char *path, const char *pattern);

#endif  // BASE_PATHMATCH_H
