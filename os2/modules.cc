// Modules: DosLoadModule, DosQueryProcAddr, DosFreeModule on the host's
// dynamic loader. A module handle is the loader's handle; the handles given
// out are kept in a table so that a stale or made-up one is refused rather
// than handed to the loader. DosQueryLoadError hands out the loader's own
// words for the last failed load.
#include <dlfcn.h>
#include <errno.h>
#include <link.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>

#include "os2/doscalls.h"
#include "os2/hostcalls.h"
#include "os2/hostpath.h"
#include "os2/separator.h"

namespace {

struct Loaded {
  void *handle;
  ULONG refs;  // loads not yet freed; the loader counts the same way
};

std::mutex modlock;
Loaded *modules = nullptr;
size_t modulecount = 0;
size_t modulecapacity = 0;

Loaded *findmodule(void *handle) {
  for (size_t i = 0; i < modulecount; ++i) {
    if (modules[i].handle == handle) return &modules[i];
  }
  return nullptr;
}

bool remember(void *handle) {
  Loaded *known = findmodule(handle);
  if (known != nullptr) {
    ++known->refs;
    return true;
  }
  if (modulecount == modulecapacity) {
    size_t grown = modulecapacity == 0 ? 8 : modulecapacity * 2;
    Loaded *bigger = static_cast<Loaded *>(realloc(modules, grown * sizeof *modules));
    if (bigger == nullptr) return false;
    modules = bigger;
    modulecapacity = grown;
  }
  modules[modulecount].handle = handle;
  modules[modulecount].refs = 1;
  ++modulecount;
  return true;
}

// The loader's message for the last DosLoadModule of this thread that
// failed; empty after one that succeeded. Released when the thread ends.
struct LoadMessage {
  char *text = nullptr;
  size_t length = 0;
  ~LoadMessage() { free(text); }
};
thread_local LoadMessage lastload;

// Keeps text (length bytes) as the message of the last load; with memory
// short the message is lost rather than the load's result.
void setloadmessage(const char *text, size_t length) {
  free(lastload.text);
  lastload.text = nullptr;
  lastload.length = 0;
  if (text == nullptr || length == 0) return;
  char *copy = static_cast<char *>(malloc(length + 1));
  if (copy == nullptr) return;
  memcpy(copy, text, length);
  copy[length] = '\0';
  lastload.text = copy;
  lastload.length = length;
}

// "path: error text", the form the loader's own messages take.
void setloaderror(const char *path, int err) {
  setloadmessage(nullptr, 0);
  const char *reason = strerror(err);
  const size_t pathlength = strlen(path);
  const size_t reasonlength = strlen(reason);
  const size_t length = pathlength + 2 + reasonlength;
  char *text = static_cast<char *>(malloc(length + 1));
  if (text == nullptr) return;
  memcpy(text, path, pathlength);
  memcpy(text + pathlength, ": ", 2);
  memcpy(text + pathlength + 2, reason, reasonlength + 1);
  lastload.text = text;
  lastload.length = length;
}

void setfailname(PSZ failname, ULONG cbName, const char *text, size_t length) {
  if (failname == nullptr || cbName == 0) return;
  if (length > cbName - 1) length = cbName - 1;
  memcpy(failname, text, length);
  failname[length] = '\0';
}

// The loader names the object that failed before the first ": " of its
// message; fall back on the name asked for.
void failfromloader(PSZ failname, ULONG cbName, const char *message,
                    const char *asked) {
  const char *colon = message != nullptr ? strstr(message, ": ") : nullptr;
  if (colon != nullptr && colon != message) {
    setfailname(failname, cbName, message, static_cast<size_t>(colon - message));
  } else {
    setfailname(failname, cbName, asked, strlen(asked));
  }
}

// True when the loader's message says that the object named was found
// nowhere on its search.
bool notfoundmessage(const char *message, const char *name) {
  if (message == nullptr) return false;
  size_t length = strlen(name);
  return strncmp(message, name, length) == 0 &&
         strncmp(message + length, ": cannot open shared object file", 32) == 0;
}

// True when a regular file of that name lies in one of the directories of
// LD_LIBRARY_PATH (empty elements, the current directory, do not count).
bool onlibrarypath(const char *name) {
  const char *list = getenv("LD_LIBRARY_PATH");
  if (list == nullptr) return false;
  size_t namelength = strlen(name);
  const char *p = list;
  while (*p != '\0') {
    size_t length = strcspn(p, ":;");
    if (length > 0) {
      char *candidate = static_cast<char *>(malloc(length + 1 + namelength + 1));
      if (candidate != nullptr) {
        memcpy(candidate, p, length);
        candidate[length] = '/';
        memcpy(candidate + length + 1, name, namelength + 1);
        struct stat st;
        bool found = stat(candidate, &st) == 0 && S_ISREG(st.st_mode);
        free(candidate);
        if (found) return true;
      }
    }
    p += length;
    if (*p != '\0') ++p;
  }
  return false;
}

}  // namespace

extern "C" APIRET DosLoadModule(PSZ pszName, ULONG cbName, PCSZ pszModname,
                                PHMODULE phmod) {
  setloadmessage(nullptr, 0);
  if (pszModname == nullptr || phmod == nullptr) return ERROR_INVALID_PARAMETER;
  setfailname(pszName, cbName, "", 0);
  const bool haspath = hasseparator(pszModname);
  char *target;
  if (haspath) {
    os2host::HostPath path(pszModname);
    if (!path.ok()) return ERROR_NOT_ENOUGH_MEMORY;
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
      int err = errno;
      setfailname(pszName, cbName, path.c_str(), strlen(path.c_str()));
      setloaderror(path.c_str(), err);
      return os2host::patherror(err, path.c_str(), ERROR_BAD_EXE_FORMAT);
    }
    target = strdup(path.c_str());
  } else {
    size_t length = strlen(pszModname);
    target = static_cast<char *>(malloc(length + 5));
    if (target != nullptr) {
      memcpy(target, pszModname, length);
      memcpy(target + length, ".dll", 5);
    }
  }
  if (target == nullptr) return ERROR_NOT_ENOUGH_MEMORY;

  std::lock_guard<std::mutex> hold(modlock);
  dlerror();
  void *handle = dlopen(target, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char *message = dlerror();
    APIRET rc = ERROR_BAD_EXE_FORMAT;
    if (!haspath && notfoundmessage(message, target) && !onlibrarypath(target)) {
      rc = ERROR_FILE_NOT_FOUND;
    }
    failfromloader(pszName, cbName, message, target);
    if (message != nullptr) {
      setloadmessage(message, strlen(message));
    } else {
      setloaderror(target, ENOEXEC);
    }
    free(target);
    return rc;
  }
  if (!remember(handle)) {
    dlclose(handle);
    setfailname(pszName, cbName, target, strlen(target));
    setloaderror(target, ENOMEM);
    free(target);
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  free(target);
  *phmod = reinterpret_cast<HMODULE>(handle);
  return NO_ERROR;
}

extern "C" APIRET DosQueryLoadError(PSZ pszBuffer, ULONG cbBuffer,
                                    PULONG pcbMessage) {
  if (pcbMessage == nullptr || (pszBuffer == nullptr && cbBuffer != 0)) {
    return ERROR_INVALID_PARAMETER;
  }
  const size_t length = lastload.length;
  *pcbMessage = length > 0xFFFFFFFEul ? 0xFFFFFFFEul : static_cast<ULONG>(length);
  if (cbBuffer == 0) return length == 0 ? NO_ERROR : ERROR_BUFFER_OVERFLOW;
  size_t copied = length < cbBuffer - 1 ? length : cbBuffer - 1;
  if (copied > 0) memcpy(pszBuffer, lastload.text, copied);
  pszBuffer[copied] = '\0';
  return copied == length ? NO_ERROR : ERROR_BUFFER_OVERFLOW;
}

extern "C" APIRET DosQueryProcAddr(HMODULE hmod, ULONG ulOrdinal, PCSZ pszName,
                                   PFN *ppfn) {
  if (ppfn == nullptr) return ERROR_INVALID_PARAMETER;
  if (ulOrdinal != 0) return ERROR_INVALID_ORDINAL;
  if (pszName == nullptr) return ERROR_INVALID_PARAMETER;
  void *handle = reinterpret_cast<void *>(hmod);
  std::lock_guard<std::mutex> hold(modlock);
  if (handle == nullptr || findmodule(handle) == nullptr) return ERROR_INVALID_HANDLE;
  struct link_map *own = nullptr;
  if (dlinfo(handle, RTLD_DI_LINKMAP, &own) != 0 || own == nullptr) {
    return ERROR_INVALID_HANDLE;
  }
  dlerror();
  void *address = dlsym(handle, pszName);
  if (address == nullptr) return ERROR_PROC_NOT_FOUND;
  // dlsym also searches the libraries the module depends on; only what the
  // module itself defines counts as its entry point.
  Dl_info info;
  struct link_map *where = nullptr;
  if (dladdr1(address, &info, reinterpret_cast<void **>(&where), RTLD_DL_LINKMAP) == 0 ||
      where != own) {
    return ERROR_PROC_NOT_FOUND;
  }
  *ppfn = reinterpret_cast<PFN>(address);
  return NO_ERROR;
}

extern "C" APIRET DosFreeModule(HMODULE hmod) {
  void *handle = reinterpret_cast<void *>(hmod);
  std::lock_guard<std::mutex> hold(modlock);
  Loaded *known = handle != nullptr ? findmodule(handle) : nullptr;
  if (known == nullptr) return ERROR_INVALID_HANDLE;
  if (dlclose(handle) != 0) return ERROR_INVALID_HANDLE;
  if (--known->refs == 0) {
    *known = modules[modulecount - 1];
    --modulecount;
  }
  return NO_ERROR;
}

extern "C" APIRET DosQueryModuleName(HMODULE hmod, ULONG cbName, PSZ pch) {
  if (pch == nullptr || cbName == 0) return ERROR_INVALID_PARAMETER;
  pch[0] = '\0';
  if (hmod == 0) {
    // The kernel's link to the program's file, already resolved. One byte
    // more than the buffer tells a name that was cut short.
    char *name = static_cast<char *>(malloc(static_cast<size_t>(cbName) + 1));
    if (name == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
    ssize_t length = readlink("/proc/self/exe", name, static_cast<size_t>(cbName) + 1);
    int err = errno;
    APIRET rc = NO_ERROR;
    if (length < 0) {
      rc = os2host::errnocode(err, ERROR_INVALID_HANDLE);
    } else if (static_cast<size_t>(length) >= cbName) {
      rc = ERROR_BAD_LENGTH;
    } else {
      memcpy(pch, name, static_cast<size_t>(length));
      pch[length] = '\0';
    }
    free(name);
    return rc;
  }
  void *handle = reinterpret_cast<void *>(hmod);
  std::lock_guard<std::mutex> hold(modlock);
  if (findmodule(handle) == nullptr) return ERROR_INVALID_HANDLE;
  struct link_map *map = nullptr;
  if (dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr ||
      map->l_name == nullptr) {
    return ERROR_INVALID_HANDLE;
  }
  size_t length = strlen(map->l_name);
  if (length >= cbName) return ERROR_BAD_LENGTH;
  memcpy(pch, map->l_name, length + 1);
  return NO_ERROR;
}
