#include "base/paths.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "base/components.h"
#include "os2/hostcalls.h"


char *joinpath(const char *first, const char *second) {
  size_t length = (first != NULL ? strlen(first) + 1 : 0) + strlen(second) + 1;
  char *joined = (char *)malloc(length);
  if (joined == NULL) return NULL;
  if (first != NULL) {
    snprintf(joined, length, "%s\\%s", first, second);
  } else {
    memcpy(joined, second, length);
  }
  return joined;
}

char *lastseparator(char *path) {
  char *last = NULL;
  for (char *p = path; *p != '\0'; p++) {
    if (isseparator(*p)) last = p;
  }
  return last;
}

int createpath(const char *path) {
  APIRET rc = DosCreateDir(path, NULL);
  if (rc == NO_ERROR) return 0;
  if (rc == ERROR_CANT_RESOLVE_FILENAME) return PATH_LINKED;
  if (rc != ERROR_PATH_NOT_FOUND) return 1;

  // Climb one component, make the parent, then this one again.
  size_t length = strlen(path);
  char *parent = (char *)malloc(length + 1);
  if (parent == NULL) return 1;
  memcpy(parent, path, length + 1);
  char *cut = lastseparator(parent);
  if (cut == NULL) {
    free(parent);
    return 1;
  }
  *cut = '\0';
  int made = createpath(parent);
  free(parent);
  if (made == PATH_LINKED) return made;
  // Whoever made the parent (this call, or another one meanwhile), this
  // level is tried again; a parent that could not be made fails it.
  rc = DosCreateDir(path, NULL);
  if (rc == NO_ERROR) return 0;
  return rc == ERROR_CANT_RESOLVE_FILENAME ? PATH_LINKED : 1;
}

// base, then the first levels components of relative, '\\' between them.
static char *levelpath(const char *base, const char *relative, size_t levels) {
  size_t length = strlen(base) + strlen(relative) + 2;
  char *path = (char *)malloc(length);
  if (path == NULL) return NULL;
  size_t used = strlen(base);
  memcpy(path, base, used);
  size_t at = 0;
  pathcomponent component;
  for (size_t i = 0; i < levels && nextcomponent(relative, &at, &component); i++) {
    path[used++] = '\\';
    memcpy(path + used, component.text, component.length);
    used += component.length;
  }
  path[used] = '\0';
  return path;
}

int createlevels(const char *base, const char *relative, size_t levels) {
  if (levels == 0) return 1;
  char *path = levelpath(base, relative, levels);
  if (path == NULL) return 1;
  APIRET rc = DosCreateDir(path, NULL);
  if (rc == ERROR_PATH_NOT_FOUND && levels > 1) {
    // The level above first (never the base: it is there, or the run has
    // nothing to make), then this one again, whoever made the one above.
    int made = createlevels(base, relative, levels - 1);
    if (made == PATH_LINKED) {
      free(path);
      return made;
    }
    rc = DosCreateDir(path, NULL);
  }
  free(path);
  if (rc == NO_ERROR) return 0;
  return rc == ERROR_CANT_RESOLVE_FILENAME ? PATH_LINKED : 1;
}

// Opens an existing file for reading with the extra open-mode flags.
static APIRET openreading(const char *path, ULONG flags, HFILE *file) {
  HFILE opened = 0;
  ULONG action = 0;
  APIRET rc = DosOpen(path, &opened, &action, 0, FILE_NORMAL,
                      OPEN_ACTION_OPEN_IF_EXISTS | OPEN_ACTION_FAIL_IF_NEW,
                      OPEN_SHARE_DENYNONE | OPEN_ACCESS_READONLY | flags, NULL);
  if (rc != NO_ERROR) return rc;
  if (action != FILE_EXISTED) {
    DosClose(opened);
    return ERROR_OPEN_FAILED;
  }
  *file = opened;
  return NO_ERROR;
}

APIRET openexisting(const char *path, HFILE *file) { return openreading(path, 0, file); }

APIRET openuntouched(const char *path, HFILE *file) {
  return openreading(path, OPEN_FLAGS_NOACCESSTIME, file);
}
