#include "common/driver.h"

#include <stdio.h>
#include <string.h>

#include <stdlib.h>

#include "common/closeout.h"
#include "os2/doscalls.h"

const char *programname(const char *programpath) {
  if (programpath == NULL) return "";
  const char *name = programpath;
  for (const char *p = programpath; *p != '\0'; ++p) {
    if (*p == '\\' || *p == '/') name = p + 1;
  }
  return name;
}

int isdirectory(const char *path) {
  if (path[0] == '\0') return 0;
  FILESTATUS3 status;
  memset(&status, 0, sizeof status);
  return DosQueryPathInfo(path, FIL_STANDARD, &status, sizeof status) == NO_ERROR &&
         (status.attrFile & FILE_DIRECTORY) != 0;
}

int helporversion(int argc, char **argv, const char *program,
                  void (*printusage)(const char *programpath)) {
  if (argc != 2) return 0;
  if (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0) {
    printusage(argv[0]);
    return 1;
  }
  if (strcmp(argv[1], "--version") == 0) {
    printf("%s %s\n", program, VAULT_VERSION);
    return 1;
  }
  return 0;
}

void printcipherusage(void) {
  printf("cipher            - name (searches in .\\vaultmods\\ciphers and LIBPATH)\n");
  printf("                    or full path to cipher dll.\n");
  printf("key               - full path to key file.\n");
  printf("round             - the number of crypting rounds (1 - 10).\n");
}

void printcipherhelp(void) {
  printf("cipher            - a cipher plug-in: a bare name NAME (NAME.dll) is looked\n");
  printf("                    for in ./vaultmods/ciphers, then in the plug-in directory\n");
  printf("                    installed beside the program, then on the library search\n");
  printf("                    path; a name with a '/' is the module's path itself.\n");
  printf("key               - a file of key text, as vaultgen --random LENGTH writes it;\n");
  printf("                    only the characters the cipher needs are read.\n");
  printf("round             - the number of crypting rounds, 1 to 10; a vault is read\n");
  printf("                    with the key and rounds it was packed with.\n");
}

int refuse(const char *program, void (*printusage)(const char *programpath),
           const char *programpath) {
  printusage(programpath);
  closeoutput(program);
  return 1;
}

void tellwhy(const char *program, char *reason) {
  if (reason == NULL) return;
  fprintf(stderr, "%s: %s\n", program, reason);
  free(reason);
}
