// Resuming a pack: the entries an earlier run left, read and checked
// against the source tree before anything is written.
#include "tools/vaultpack/resume.h"

#include <stdlib.h>
#include <string.h>

#include "base/paths.h"
#include "format/entries.h"
#include "os2/hostcalls.h"

static int comparepath(const void *a, const void *b) {
  const foundentry *x = (const foundentry *)a;
  const foundentry *y = (const foundentry *)b;
  int order = strcmp(x->path, y->path);
  return order != 0 ? order : strcmp(x->stored, y->stored);
}

static int comparename(const void *a, const void *b) {
  return strcmp(*(const char *const *)a, *(const char *const *)b);
}

void freeplan(resumeplan *plan) {
  for (size_t i = 0; i < plan->count; i++) {
    free(plan->entries[i].stored);
    free(plan->entries[i].path);
  }
  free(plan->entries);
  free(plan->names);
  plan->entries = NULL;
  plan->names = NULL;
  plan->count = 0;
}

// Reads the header of the entry stored as name into *found. A result of
// readplan.
static int readentry(const cipherbinding *binding, const char *crypteddir, const char *name,
                     foundentry *found) {
  char *entrypath = joinpath(crypteddir, name);
  if (entrypath == NULL) return RESUME_NOMEMORY;
  HFILE entry = 0;
  APIRET rc = openexisting(entrypath, &entry);
  free(entrypath);
  if (rc != NO_ERROR) return RESUME_UNREADABLE;
  int result = RESUME_DONE;
  LONGLONG end = 0;
  char path[NAMEBUFSIZE];
  if (DosSetFilePtrL(entry, 0, FILE_END, &end) != NO_ERROR ||
      DosQueryFileInfo(entry, FIL_IDENTITY, &found->identity, sizeof found->identity) !=
          NO_ERROR) {
    result = RESUME_UNREADABLE;
  } else if (end < (LONGLONG)binding->headersize) {
    // vaultpack names an entry only once it is whole: a shorter file is
    // none of its entries.
    result = RESUME_NOTENTRY;
  } else if (readheader(entry, path, &found->status, binding) != 0) {
    result = RESUME_OTHERKEY;
  }
  DosClose(entry);
  if (result != RESUME_DONE) return result;
  path[NAMEFIELDSIZE] = '\0';
  found->size = end;
  found->stored = strdup(name);
  found->path = strdup(path);
  if (found->stored == NULL || found->path == NULL) {
    free(found->stored);
    free(found->path);
    return RESUME_NOMEMORY;
  }
  return RESUME_DONE;
}

// Lists and reads every entry of crypteddir into plan, unsorted.
static int readentries(const cipherbinding *binding, const char *crypteddir,
                       resumeplan *plan, char **offender) {
  char *pattern = joinpath(crypteddir, "*");
  if (pattern == NULL) return RESUME_NOMEMORY;
  entrylisting listing;
  beginentries(&listing, pattern, ENTRYMASK | FILE_NOACCESSTIME);
  free(pattern);
  size_t capacity = 0;
  int result = RESUME_DONE;
  const char *name;
  while (result == RESUME_DONE && (name = nextentry(&listing)) != NULL) {
    if (plan->count == capacity) {
      capacity = capacity != 0 ? capacity * 2 : 64;
      foundentry *grown =
          (foundentry *)realloc(plan->entries, capacity * sizeof *plan->entries);
      if (grown == NULL) {
        result = RESUME_NOMEMORY;
        break;
      }
      plan->entries = grown;
    }
    result = readentry(binding, crypteddir, name, &plan->entries[plan->count]);
    if (result == RESUME_DONE)
      plan->count++;
    else if (result != RESUME_NOMEMORY)
      *offender = strdup(name);
  }
  endentries(&listing);
  return result;
}

// Whether every entry found records a path of list; *offender names the
// first that does not.
static int checkpaths(const resumeplan *plan, const packlist *list, char **offender) {
  if (plan->count == 0) return RESUME_DONE;
  const char **paths = (const char **)malloc((list->count + 1) * sizeof *paths);
  if (paths == NULL) return RESUME_NOMEMORY;
  for (size_t i = 0; i < list->count; i++) paths[i] = list->items[i].relative;
  qsort(paths, list->count, sizeof *paths, comparename);
  int result = RESUME_DONE;
  for (size_t i = 0; i < plan->count && result == RESUME_DONE; i++) {
    const char *path = plan->entries[i].path;
    if (bsearch(&path, paths, list->count, sizeof *paths, comparename) == NULL) {
      result = RESUME_OTHERTREE;
      *offender = strdup(plan->entries[i].stored);
    }
  }
  free(paths);
  return result;
}

int readplan(const cipherbinding *binding, const char *crypteddir, const packlist *list,
             resumeplan *plan, char **offender) {
  plan->entries = NULL;
  plan->names = NULL;
  plan->count = 0;
  *offender = NULL;
  int result = readentries(binding, crypteddir, plan, offender);
  if (result == RESUME_DONE) result = checkpaths(plan, list, offender);
  if (result == RESUME_DONE && plan->count != 0) {
    qsort(plan->entries, plan->count, sizeof *plan->entries, comparepath);
    plan->names = (const char **)malloc(plan->count * sizeof *plan->names);
    if (plan->names == NULL) {
      result = RESUME_NOMEMORY;
    } else {
      for (size_t i = 0; i < plan->count; i++) plan->names[i] = plan->entries[i].stored;
      qsort(plan->names, plan->count, sizeof *plan->names, comparename);
    }
  }
  if (result != RESUME_DONE) freeplan(plan);
  return result;
}

const foundentry *entriesof(const resumeplan *plan, const char *path, size_t *count) {
  *count = 0;
  // The first entry recording path: the entries are sorted by it.
  size_t low = 0;
  size_t high = plan->count;
  while (low < high) {
    size_t middle = low + (high - low) / 2;
    if (strcmp(plan->entries[middle].path, path) < 0)
      low = middle + 1;
    else
      high = middle;
  }
  size_t end = low;
  while (end < plan->count && strcmp(plan->entries[end].path, path) == 0) end++;
  if (end == low) return NULL;
  *count = end - low;
  return &plan->entries[low];
}

int nametaken(const resumeplan *plan, const char *name) {
  if (plan->count == 0) return 0;
  return bsearch(&name, plan->names, plan->count, sizeof *plan->names, comparename) != NULL;
}

int dropcryptedtree(const char *sourcedir, const char *crypteddir, packlist *list) {
  FILEIDENTITY crypted;
  if (DosQueryPathInfo(crypteddir, FIL_IDENTITY, &crypted, sizeof crypted) != NO_ERROR)
    return 0;
  for (size_t i = 0; i < list->count; i++) {
    if (!list->items[i].isdirectory) continue;
    char *fullpath = joinpath(sourcedir, list->items[i].relative);
    if (fullpath == NULL) return 1;
    FILEIDENTITY found;
    APIRET rc = DosQueryPathInfo(fullpath, FIL_IDENTITY, &found, sizeof found);
    free(fullpath);
    if (rc != NO_ERROR || found.idVolume != crypted.idVolume || found.idFile != crypted.idFile)
      continue;
    // The items below it follow it in the list, each beginning with its
    // path and a separator.
    const char *prefix = list->items[i].relative;
    const size_t length = strlen(prefix);
    size_t kept = i + 1;
    for (size_t k = i + 1; k < list->count; k++) {
      const char *relative = list->items[k].relative;
      if (strncmp(relative, prefix, length) == 0 && relative[length] == '\\') {
        free(list->items[k].relative);
        free(list->items[k].shown);
      } else
        list->items[kept++] = list->items[k];
    }
    list->count = kept;
    break;
  }
  return 0;
}
