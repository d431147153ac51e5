// The one reading of a relative path as components, for every use: making
// a path's levels, ordering the entries of a parallel restore, deciding
// whether a path is safe. '\\' and '/' both separate; an empty component
// (two separators in a row, or a separator at an end) and a "." component
// name nothing of their own and are passed over alike.
#ifndef BASE_COMPONENTS_H
#define BASE_COMPONENTS_H

#include <stddef.h>

// One component of a path: length bytes at text, not zero-ended.
struct pathcomponent {
  const char *text;
  size_t length;
};

// The next component of path from *at on (start with *at = 0): 1 with
// *component set and *at moved past it, 0 when none is left. Empty and "."
// components are never given.
int nextcomponent(const char *path, size_t *at, pathcomponent *component);

// How many components nextcomponent gives for path.
size_t countcomponents(const char *path);

// 1 when what follows path's last separator is empty or ".": such a path
// names a directory by its form (it ends in a separator, or in "."), and
// no file can be made at it.
int endsasdirectory(const char *path);

#endif  // BASE_COMPONENTS_H
