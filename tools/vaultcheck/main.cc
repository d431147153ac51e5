// vaultcheck: runs a cipher plug-in through its contract with the host and
// says, check by check, whether vaults made with it would restore.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "base/closeout.h"
#include "cli/driver.h"
#include "cli/options.h"
#include "os2/doscalls.h"
#include "format/cipher.h"
#include "format/binding.h"
#include "tools/vaultcheck/checks.h"
#include "tools/vaultcheck/keytext.h"
#include "tools/vaultcheck/pluginoutput.h"
#include "tools/vaultcheck/runner.h"

// The time all checks of a plug-in share, the mounting included, in
// seconds, the hang detector; VAULTCHECK_TIME_LIMIT sets another (1 to
// 3600) for a slow plug-in or machine, and VAULTCHECK_TIMEUP_FD lets a test
// make it run out on an event.
#define TIMELIMIT 60
#define MOSTTIME 3600

#define PROGRAM "vaultcheck"

static void printusage(const char *programpath) {
  printf("\nCipher plugin check utility\n");
  printf("\nUsage:\n\n");
  printf("%s <cipher> [<key>]\n\n", programname(programpath));
  printf("Where:\n\n");
  printf("cipher            - name (searches in .\\vaultmods\\ciphers and LIBPATH)\n");
  printf("                    or full path to cipher dll.\n");
  printf("key               - full path to key file; without it a random key of\n");
  printf("                    the cipher's key length is used.\n");
}

// --help: the usage line, then what each argument is.
static void printhelp(const char *programpath) {
  printf("\nCipher plugin check utility\n");
  printf("\nUsage:\n\n");
  printf("%s <cipher> [<key>]\n\n", programname(programpath));
  printf("Where:\n\n");
  printf("cipher            - the plug-in to check: a bare name NAME (NAME.dll) is\n");
  printf("                    looked for as unvault looks for it (./vaultmods/ciphers,\n");
  printf("                    the installed plug-in directory, the library search\n");
  printf("                    path); a name with a '/' is the module's path itself.\n");
  printf("key               - a file of key text to key it with, read as unvault reads\n");
  printf("                    it (- reads it from standard input); without it a random\n");
  printf("                    key of the cipher's key length is used.\n");
  printf("\nEach check prints PASS or FAIL and why, then a verdict; the exit status is\n");
  printf("0 only when every check passed.\n");
  printf("\nOne argument is always the cipher, whatever it starts with; with a key,\n");
  printf("a cipher or key whose name starts with - follows --.\n");
  printf("\nAs the only argument:\n\n");
  printf("-h, --help        - print this text.\n");
  printf("--version         - print the version.\n");
}

// The mounting of the plug-in, in a child: vaultcheck never loads the
// plug-in itself, so a module whose loading or initcrypt crashes, hangs or
// ends the process gives a verdict instead of taking the checker with it.
struct trialmount {
  cipherbinding *binding;
  const char *cipher;
};

// A reason on one line of the report: a line end in it would end the line.
static void sayreason(int fd, const char *reason) {
  char text[1000];
  snprintf(text, sizeof text, "reason %s", reason);
  for (char *c = text; *c != '\0'; ++c)
    if (*c == '\n') *c = ' ';
  sendrecord(fd, REC_TEXT, text, strlen(text));
}

static int mountbody(void *arg, int fd) {
  trialmount *trial = static_cast<trialmount *>(arg);
  cipherbinding *binding = trial->binding;
  char *reason = NULL;
  int failed = BIND_DONE;
  sendtext(fd, REC_DOING, "the loading of cipher module %s or its initcrypt", trial->cipher);
  int rc = mountcipher(binding, trial->cipher, &reason, &failed);
  if (binding->hmodule != 0) sendtext(fd, REC_TEXT, "module");
  if (rc == 0) {
    sendtext(fd, REC_TEXT, "sizes %d %d %d", binding->blocksize, binding->keylen,
             binding->ctxsize);
    sendtext(fd, REC_TEXT, "contract %d", static_cast<int>(binding->contract));
  } else {
    sendtext(fd, REC_TEXT, "failed %d", failed);
  }
  if (reason != NULL) sayreason(fd, reason);
  free(reason);
  sendtext(fd, REC_DOING, "the unloading of cipher module %s", trial->cipher);
  releasebinding(binding);
  return 0;
}

// What a trial mounting reported.
struct mountreport {
  childrun run;
  int loaded;    // a module was loaded
  int mounted;   // and initcrypt's sizes were taken: in binding
  char *reason;  // why it was not (malloc'd)
  int failed;    // and what kind of failure that was (BIND_)
};

// Runs a trial mounting and reads its report. 1 when its process could not
// be started.
static int trymount(cipherbinding *binding, const char *cipher, long long deadline,
                    mountreport *report) {
  memset(report, 0, sizeof *report);
  trialmount trial = {binding, cipher};
  if (runchild(mountbody, &trial, deadline, &report->run) != 0) return 1;
  keepoutput("initcrypt", &report->run);
  if (!report->run.reported || report->run.strays) return 0;
  char word[1000];
  report->loaded = findword(&report->run, "module", word, sizeof word);
  int blocksize = 0, keylen = 0, ctxsize = 0;
  if (findword(&report->run, "sizes", word, sizeof word) &&
      sscanf(word, "%d %d %d", &blocksize, &keylen, &ctxsize) == 3) {
    binding->blocksize = static_cast<int16_t>(blocksize);
    binding->keylen = static_cast<int16_t>(keylen);
    binding->ctxsize = static_cast<int16_t>(ctxsize);
    report->mounted = 1;
  }
  if (findword(&report->run, "failed", word, sizeof word)) report->failed = atoi(word);
  int contract = 1;
  if (findword(&report->run, "contract", word, sizeof word) && sscanf(word, "%d", &contract) == 1)
    binding->contract = contract >= 2 ? 2 : 1;
  if (findword(&report->run, "reason", word, sizeof word)) report->reason = strdup(word);
  return 0;
}

static void freereport(mountreport *report) {
  freechildrun(&report->run);
  free(report->reason);
  memset(report, 0, sizeof *report);
}

// The time limit of all checks: TIMELIMIT, or VAULTCHECK_TIME_LIMIT.
static int timelimit(void) {
  const char *set = getenv("VAULTCHECK_TIME_LIMIT");
  if (set == NULL || *set == '\0') return TIMELIMIT;
  char *end = NULL;
  long seconds = strtol(set, &end, 10);
  if (*end != '\0' || seconds < 1 || seconds > MOSTTIME) return TIMELIMIT;
  return static_cast<int>(seconds);
}

// The test hook VAULTCHECK_TIMEUP_FD: a descriptor whose input (or end)
// makes the time of all checks run out at once.
static void settimeup(void) {
  const char *set = getenv("VAULTCHECK_TIMEUP_FD");
  if (set == NULL || *set == '\0') return;
  char *end = NULL;
  long fd = strtol(set, &end, 10);
  if (*end != '\0' || fd < 3 || fd > 1023 || fcntl(static_cast<int>(fd), F_GETFD) < 0) return;
  fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
  settimeupfd(static_cast<int>(fd));
}

// Ends a run whose verdict is already written: the plug-in's own output,
// apart, then the verdict.
static int finish(cipherbinding *binding, const checktally *tally) {
  printoutput();
  int result = reportverdict(tally);
  releasebinding(binding);
  if (closeoutput(PROGRAM) != 0) result = 1;
  return result;
}

int main(int argc, char **argv) {
  const char *arguments[2] = {NULL, NULL};
  const char **room = static_cast<const char **>(
      malloc((argc > 0 ? static_cast<size_t>(argc) : 1) * sizeof *room));
  if (room == NULL) {
    fprintf(stderr, PROGRAM ": not enough memory to read the command line\n");
    return refuse(PROGRAM, printusage, argc > 0 ? argv[0] : NULL);
  }
  // No options of its own. One argument is the cipher, whatever it starts
  // with; with a key, a cipher whose name starts with '-' follows --. A key
  // of - is read from standard input.
  const commandform form = {PROGRAM, 1, 1, 2, "<cipher> [<key>]", NULL, 0, printhelp,
                            printusage};
  int taken = 0, status = 0;
  int answered = readcommand(&form, argc, argv, room, &taken, &status);
  for (int i = 0; i < taken; i++) arguments[i] = room[i];
  free(room);
  if (answered) return status;
  const char *cipher = arguments[0];
  const char *keypath = arguments[1];

  cipherbinding *binding = createbinding();
  if (binding == NULL) {
    fprintf(stderr, PROGRAM ": not enough memory to start the run; free some and run it again\n");
    printf("\nNot enough memory\n");
    closeoutput(PROGRAM);
    return 1;
  }
  checktally tally;
  memset(&tally, 0, sizeof tally);

  int seconds = timelimit();
  settimeup();
  long long deadline = nowms() + static_cast<long long>(seconds) * 1000;
  mountreport mount;
  if (trymount(binding, cipher, deadline, &mount) != 0) {
    reportinitcrypt(binding, 0, "the process of the mounting could not be started", &tally);
    skipchecks("the plug-in was not mounted", &tally);
    return finish(binding, &tally);
  }
  if (!mount.run.reported || mount.run.strays) {
    // The mounting ended without its report, or left a process running.
    char how[96];
    char reason[320];
    childrecord doing;
    if (mount.run.strays)
      snprintf(reason, sizeof reason,
               "the loading of cipher module %.80s or its initcrypt started a process that was "
               "still running when it ended; it was killed", cipher);
    else if (lastrecord(&mount.run, REC_DOING, &doing))
      snprintf(reason, sizeof reason, "%s during %.*s",
               howended(&mount.run, seconds, how, sizeof how),
               static_cast<int>(doing.length < 200 ? doing.length : 200),
               reinterpret_cast<const char *>(doing.data));
    else
      snprintf(reason, sizeof reason, "%s", howended(&mount.run, seconds, how, sizeof how));
    reportinitcrypt(binding, 0, reason, &tally);
    if (mount.run.end == CHILD_TIMEDOUT) {
      snprintf(reason, sizeof reason, "no time left, the %d s for all checks ran out in initcrypt",
               seconds);
      skipchecks(reason, &tally);
    } else {
      skipchecks("the plug-in was not mounted", &tally);
    }
    freereport(&mount);
    return finish(binding, &tally);
  }

  // A module that was not found or does not load is refused as unvault
  // refuses it; one that loaded but breaks the contract fails the check.
  char *reason = mount.reason;
  mount.reason = NULL;
  int loaded = mount.loaded, mounted = mount.mounted, failed = mount.failed;
  freereport(&mount);
  if (!mounted) {
    if (!loaded) {
      tellunbound(PROGRAM, reason, failed, cipher, keypath, 0);
      printoutput();
      printf("\nCan't mount cipher %s\n", cipher);
      releasebinding(binding);
      return refuse(PROGRAM, printusage, argv[0]);
    }
    reportinitcrypt(binding, 0, reason, &tally);
    free(reason);
    skipchecks("the plug-in was not mounted", &tally);
    return finish(binding, &tally);
  }
  free(reason);

  checkedplugin plugin;
  memset(&plugin, 0, sizeof plugin);
  plugin.binding = binding;
  plugin.keypath = keypath;
  plugin.cipher = cipher;
  plugin.deadline = deadline;
  plugin.timelimit = seconds;
  if (keypath != NULL) {
    // Read as unvault reads it, by the same reader: "-" is standard input.
    unsigned long want = 2ul * static_cast<unsigned long>(binding->keylen);
    unsigned long got = 0;
    if (readkeyfile(keypath, want, &plugin.keytext, &got, &reason, &failed) != 0) {
      tellunbound(PROGRAM, reason, failed, cipher, keypath, binding->keylen);
      printoutput();
      printf("\nWrong key was specified %s\n", keypath);
      releasebinding(binding);
      return refuse(PROGRAM, printusage, argv[0]);
    }
  }
  if ((keypath == NULL && randomkeytext(binding->keylen, &plugin.keytext) != 0) ||
      randomseed(&plugin.seed) != 0) {
    fprintf(stderr, "vaultcheck: no random bytes to be had for the key and data\n");
    releasebinding(binding);
    closeoutput(PROGRAM);
    return 1;
  }

  reportinitcrypt(binding, 1, NULL, &tally);
  runchecks(&plugin, &tally);
  wipememory(plugin.keytext, strlen(plugin.keytext));
  free(plugin.keytext);
  return finish(binding, &tally);
}
