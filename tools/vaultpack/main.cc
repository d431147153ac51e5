// vaultpack: writes a crypted data directory from a source tree, the inverse
// of unvault. The plug-in is found and keyed exactly as unvault does it.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "base/closeout.h"
#include "cli/driver.h"
#include "cli/options.h"
#include "base/selection.h"
#include "base/progress.h"
#include "base/paths.h"
#include "base/strays.h"
#include "base/text.h"
#include "format/binding.h"
#include "format/manifest.h"
#include "format/manifestwriter.h"
#include "os2/doscalls.h"
#include "os2/hostcalls.h"
#include "tools/vaultpack/choice.h"
#include "tools/vaultpack/pack.h"
#include "tools/vaultpack/report.h"
#include "tools/vaultpack/resume.h"
#include "tools/vaultpack/treerecord.h"

#define PROGRAM "vaultpack"

static void printusage(const char *programpath) {
  printf("\nCipher plugin pack utility\n");
  printf("\nUsage:\n\n");
  printf("%s <cipher> <key> <round> <source dir> <crypted data path>\n\n",
         programname(programpath));
  printf("Where:\n\n");
  printcipherusage();
  printf("source dir        - the directory tree to pack.\n");
  printf("crypted data path - an empty or missing directory that receives\n");
  printf("                    the crypted entries.\n");
}

// --help: the usage line, then what each argument is.
static void printhelp(const char *programpath) {
  printf("\nCipher plugin pack utility\n");
  printf("\nUsage:\n\n");
  printf("%s <cipher> <key> <round> <source dir> <crypted data path>\n\n",
         programname(programpath));
  printf("Where:\n\n");
  printcipherhelp();
  printf("source dir        - the directory tree to pack; no symbolic link in it is\n");
  printf("                    followed: links are recorded in " MANIFESTNAME " (with\n");
  printf("                    --no-manifest skipped); FIFOs and devices are skipped.\n");
  printf("crypted data path - an empty or missing directory (it is created) that\n");
  printf("                    receives one hidden crypted entry a file and directory;\n");
  printf("                    or the entries of an interrupted pack of this tree with\n");
  printf("                    this key and rounds, without " MANIFESTNAME ": the pack\n");
  printf("                    is finished, the entries still whole and current kept.\n");
  printf("                    Last of all it receives " MANIFESTNAME ", which lists\n");
  printf("                    every entry with tags of its bytes under the key: its\n");
  printf("                    presence says the pack finished.\n");
  printf("\nOptions, anywhere among the five arguments (--name VALUE or --name=VALUE;\n");
  printf("a -- ends them; with exactly five arguments every one is an argument).\n");
  printf("A key of - is read from standard input.\n\n");
  printf("--only PATH       - pack only what matches PATH or lies below a match, and\n");
  printf("                    the directories above it ('*' and '?' within a\n");
  printf("                    component, '**' for any number of them); repeatable. A\n");
  printf("                    PATH that matches nothing is said on standard error\n");
  printf("                    (status 2).\n");
  printf("--exclude PATTERN - leave out what PATTERN matches and what lies below it: a\n");
  printf("                    name at any depth ('*.o', build), or, with a '/', a\n");
  printf("                    path from the top (docs/drafts); repeatable.\n");
  printf("-n, --dry-run     - list the source and print what a run would pack,\n");
  printf("                    \"would be packed.\" for \"done.\"; nothing is written,\n");
  printf("                    the crypted data path is not even made.\n");
  printf("-q, --quiet       - print only the lines of what was not packed and the\n");
  printf("                    closing line.\n");
  printf("--no-manifest     - write the entries only, no " MANIFESTNAME ".\n");
  printf("--json            - one JSON object a line in place of the lines: a start,\n");
  printf("                    a status about once a second, one an item (packed,\n");
  printf("                    kept, failed, skipped; removed for an earlier run's\n");
  printf("                    entry) and a summary with the counts and the exit\n");
  printf("                    status; -q leaves out packed.\n");
  printf("-h, --help        - print this text.\n");
  printf("--version         - print the version.\n");
}

// State of the crypted data path before anything is written.
// TARGET_ENTRIES: it holds hidden files only, and no manifest: what an
// interrupted pack leaves, which a rerun may finish.
enum { TARGET_EMPTY, TARGET_MISSING, TARGET_NOTEMPTY, TARGET_NOTDIRECTORY,
       TARGET_UNREADABLE, TARGET_ENTRIES };

// Looks at what a listing of the crypted data path found: 1 for a name
// that a pack may have left there (a hidden file, which vault.manifest is
// not), 0 for anything else.
static int packedname(const FILEFINDBUF3 *found) {
  return (found->attrFile & (FILE_DIRECTORY | FILE_SPECIAL)) == 0 &&
         (found->attrFile & FILE_HIDDEN) != 0;
}

static int checktarget(const char *path) {
  FILESTATUS3 status;
  if (DosQueryPathInfo(path, FIL_STANDARD, &status, sizeof status) != NO_ERROR)
    return TARGET_MISSING;
  if ((status.attrFile & FILE_DIRECTORY) == 0) return TARGET_NOTDIRECTORY;
  char *pattern = joinpath(path, "*");
  if (pattern == NULL) return TARGET_UNREADABLE;
  HDIR search = HDIR_CREATE;
  FILEFINDBUF3 found;
  ULONG count = 1;
  // Anything at all in it, a link or a FIFO too, makes it not empty.
  APIRET rc = DosFindFirst(pattern, &search,
                           FILE_DIRECTORY | FILE_HIDDEN | FILE_SYSTEM |
                               FILE_READONLY | FILE_ARCHIVED | FILE_SPECIAL |
                               FILE_NOACCESSTIME,
                           &found, sizeof found, &count, FIL_STANDARD);
  free(pattern);
  int result = TARGET_EMPTY;
  while (rc == NO_ERROR && count != 0) {
    if (!packedname(&found)) {
      result = TARGET_NOTEMPTY;
      break;
    }
    result = TARGET_ENTRIES;
    count = 1;
    rc = DosFindNext(search, &found, sizeof found, &count);
  }
  DosFindClose(search);
  if (result == TARGET_NOTEMPTY) return result;
  if (rc != NO_ERROR && rc != ERROR_NO_MORE_FILES && rc != ERROR_FILE_NOT_FOUND)
    return TARGET_UNREADABLE;
  return result;
}

// Why a crypted data path that is not empty is refused.
#define NOTEMPTYWHY \
  "is not empty; give an empty or missing directory, or the one an interrupted pack of this tree left"

// Refuses a resumed run whose crypted data path does not hold the entries
// of an interrupted pack of this tree with this key: nothing was written.
// The reason (naming the entry to blame) on standard error, the refusal
// on standard output. Returns the run's status.
static int refuseresume(int rc, const char *crypteddir, const char *offender,
                        const char *programpath) {
  char *shown = offender != NULL ? escapecontrols(offender) : NULL;
  const char *name = shown != NULL ? shown : "?";
  switch (rc) {
    case RESUME_NOTENTRY:
      telldirectory(PROGRAM, DIR_CRYPTED, crypteddir, NOTEMPTYWHY);
      reporttrouble("\nCrypted data path is not empty : %s\n", crypteddir);
      break;
    case RESUME_OTHERKEY:
      fprintf(stderr,
              PROGRAM ": entry %s does not decipher with this key and rounds: the directory "
                      "holds a pack made with another key or rounds, or a file of its own; "
                      "nothing written\n",
              name);
      reporttrouble("\nCrypted data path was packed with another key or rounds : %s\n", crypteddir);
      break;
    case RESUME_OTHERTREE:
      fprintf(stderr,
              PROGRAM ": entry %s records a path the source tree does not hold: the "
                      "directory holds a pack of another tree; nothing written\n",
              name);
      reporttrouble("\nCrypted data path holds a pack of another tree : %s\n", crypteddir);
      break;
    case RESUME_NOMEMORY:
      reporttrouble("\nNot enough memory to read crypted data path %s\n", crypteddir);
      break;
    default:
      reporttrouble("\nCan't read crypted data path : %s\n", crypteddir);
      break;
  }
  free(shown);
  // A --json run ends with its summary instead of the usage text.
  if (reportjson()) return 1;
  return refuse(PROGRAM, printusage, programpath);
}

// Why the manifest was not written, for its line.
static const char *manifestfailure(int rc) {
  switch (rc) {
    case MANIFESTW_NOMEMORY: return "not enough memory";
    case MANIFESTW_CRYPTO: return "libcrypto or the random source failed";
    case MANIFESTW_REFUSED: return "an entry it cannot record";
    case MANIFESTW_CREATE: return "it cannot be created";
    case MANIFESTW_WRITE: return "a write failed";
    case MANIFESTW_COMMIT: return "its name is taken";
    default: return "it failed";
  }
}

// The arguments besides the options.
#define POSITIONALS 5

// vaultpack's options, anywhere among its five arguments.
struct packoptions {
  int dryrun;
  int quiet;
  int nomanifest;
  int json;
  const char **only;  // room for argc of each
  size_t onlycount;
  const char **exclude;
  size_t excludecount;
};

static int packwith(const char **arguments, const packoptions *options,
                    const char *programpath);

int main(int argc, char **argv) {
  preparenames();
  const char *programpath = argc > 0 ? argv[0] : NULL;
  size_t room = argc > 0 ? (size_t)argc : 1;
  packoptions options;
  memset(&options, 0, sizeof options);
  options.only = (const char **)malloc(room * sizeof *options.only);
  options.exclude = (const char **)malloc(room * sizeof *options.exclude);
  const char **arguments = (const char **)malloc(room * sizeof *arguments);
  int status = 1;
  if (options.only == NULL || options.exclude == NULL || arguments == NULL) {
    fprintf(stderr, PROGRAM ": not enough memory to read the command line\n");
    status = refuse(PROGRAM, printusage, programpath);
  } else {
    const optionspec specs[] = {
        {"--dry-run", 'n', &options.dryrun, NULL, NULL, 0, NULL},
        {"--quiet", 'q', &options.quiet, NULL, NULL, 0, NULL},
        {"--no-manifest", 0, &options.nomanifest, NULL, NULL, 0, NULL},
        {"--json", 0, &options.json, NULL, NULL, 0, NULL},
        {"--only", 0, NULL, options.only, &options.onlycount, room, "PATH"},
        {"--exclude", 0, NULL, options.exclude, &options.excludecount, room, "PATTERN"},
    };
    const commandform form = {PROGRAM, POSITIONALS, POSITIONALS, POSITIONALS,
                              "<cipher> <key> <round> <source dir> <crypted data path>",
                              specs, sizeof specs / sizeof specs[0], printhelp, printusage};
    int taken = 0;
    if (readcommand(&form, argc, argv, arguments, &taken, &status) == 0)
      status = packwith(arguments, &options, programpath);
  }
  free(arguments);
  free(options.exclude);
  free(options.only);
  return status;
}

// The run of the five arguments under options.
static int packwith(const char **arguments, const packoptions *options,
                    const char *programpath) {
  const char *cipher = arguments[0];
  const char *key = arguments[1];
  const char *round = arguments[2];
  const char *sourcedir = arguments[3];
  const char *crypteddir = arguments[4];

  if (!isdirectory(sourcedir))
    return refusedirectory(PROGRAM, DIR_SOURCE, sourcedir, printusage, programpath);
  int target = checktarget(crypteddir);
  if (target == TARGET_NOTDIRECTORY) {
    telldirectory(PROGRAM, DIR_CRYPTED, crypteddir,
                  "is not a directory; give an empty or missing directory");
    printf("\nCrypted data path is not a directory : %s\n", crypteddir);
    return refuse(PROGRAM, printusage, programpath);
  }
  if (target == TARGET_NOTEMPTY) {
    telldirectory(PROGRAM, DIR_CRYPTED, crypteddir,
                  NOTEMPTYWHY);
    printf("\nCrypted data path is not empty : %s\n", crypteddir);
    return refuse(PROGRAM, printusage, programpath);
  }
  if (target == TARGET_UNREADABLE) {
    telldirectory(PROGRAM, DIR_CRYPTED, crypteddir,
                  "cannot be read; check its permissions");
    printf("\nCan't read crypted data path : %s\n", crypteddir);
    return refuse(PROGRAM, printusage, programpath);
  }
  uint64_t partsize = DEFAULTPARTSIZE;
  if (!options->nomanifest && readpartsize(&partsize) != 0)
    return refuse(PROGRAM, printusage, programpath);
  cipherbinding *binding = NULL;
  int refused = bindcipher(PROGRAM, cipher, key, round, printusage, programpath, &binding);
  if (refused != 0) return refused;
  // From here on every line of the report is an item's or the run's, and a
  // --json run writes them as events.
  reportbegin(options->json, options->dryrun, sourcedir, crypteddir);
  int manifeststate = options->dryrun || options->nomanifest ? REPORT_MANIFEST_NONE
                                                             : REPORT_MANIFEST_WRITTEN;

  // The source is listed in full before the first entry is written, so
  // entries written into a crypted data path inside the source tree are
  // never packed themselves.
  packlist list = {NULL, 0, 0};
  resumeplan plan = {NULL, 0, NULL};
  packrun run = {binding,        sourcedir, crypteddir, {0, 0, 0, 0, 0, 0}, NULL,
                 options->quiet, NULL,      0,          NULL,                0};
  // With a manifest, the tree is recorded whole: links, modes, times,
  // owners, hard links, and what the entry format cannot carry.
  treerecord record;
  memset(&record, 0, sizeof record);
  record.rootfd = -1;
  record.indexfd = -1;
  packtotals &totals = run.totals;
  int status = 0;
  // Below the two directories no link is followed: a link in the source is
  // reported and skipped, never packed as what it points to.
  HCONFINE sourcetree = 0;
  HCONFINE cryptedtree = 0;
  if (DosConfineTree(sourcedir, &sourcetree) != NO_ERROR) {
    reporttrouble("\nCan't read source data path %s\n", sourcedir);
    status = 1;
  }
  if (status == 0 && options->nomanifest && listtree(sourcedir, &list, &totals.failed) != 0) {
    reporttrouble("\nNot enough memory to list %s\n", sourcedir);
    status = 1;
  }
  if (status == 0 && !options->nomanifest) {
    int rc = recordtree(sourcedir, partsize, &record, &list, &totals.failed);
    if (rc == 2) {
      printf("\nCan't read source data path %s\n", sourcedir);
      status = 1;
    } else if (rc != 0) {
      printf("\nNot enough memory to list %s\n", sourcedir);
      status = 1;
    }
    run.record = &record;
  }
  restoreselection selection;
  int selecting = options->onlycount > 0 || options->excludecount > 0;
  if (selecting && beginselection(&selection, options->only, options->onlycount,
                                  options->exclude, options->excludecount) != 0) {
    selecting = 0;
    if (status == 0) {
      reporttrouble("\nNot enough memory to list %s\n", sourcedir);
      status = 1;
    }
  }
  if (status == 0 && selecting) keepchosen(&list, &selection);
  if (status == 0 && run.record != NULL && settlerecord(&record, &list, &totals.failed) != 0) {
    printf("\nNot enough memory to list %s\n", sourcedir);
    status = 1;
  }
  // A dry run makes nothing: the crypted data path stays as it is, missing
  // or empty.
  const int dry = status == 0 && options->dryrun;
  if (dry) {
    drypack(&list, run.record, crypteddir, totals.failed, options->quiet);
    if (totals.failed != 0) status = 2;
  }
  if (status == 0 && !dry && target == TARGET_MISSING) {
    createpath(crypteddir);
    if (!isdirectory(crypteddir)) {
      reporttrouble("\nCan't create crypted data path %s\n", crypteddir);
      status = 1;
    }
  }
  if (status == 0 && !dry && DosConfineTree(crypteddir, &cryptedtree) != NO_ERROR) {
    reporttrouble("\nCan't read crypted data path : %s\n", crypteddir);
    status = 1;
  }
  // Entries and no manifest: an interrupted pack, which this run finishes
  // when every entry is one of this tree under this key. Each header is
  // read before anything is written; anything else refuses the run.
  if (status == 0 && !dry && target == TARGET_ENTRIES) {
    char *offender = NULL;
    int rc = dropcryptedtree(sourcedir, crypteddir, &list) != 0
                 ? RESUME_NOMEMORY
                 : readplan(binding, crypteddir, &list, &plan, &offender);
    if (rc != RESUME_DONE) {
      if (selecting) endselection(&selection);
      freelist(&list);
      freerecord(&record);
      DosReleaseTree(cryptedtree);
      DosReleaseTree(sourcetree);
      releasebinding(binding);
      status = refuseresume(rc, crypteddir, offender, programpath);
      free(offender);
      reportsummary(&totals, 0, 0, REPORT_MANIFEST_NONE, status);
      return status;
    }
    run.resume = &plan;
  }
  if (status == 0 && !dry) {
    // A killed run's rerun finishes its pack: the leftover temporaries of
    // that run (which the check above passes over,
    // as every listing does) are removed now, before this run makes any,
    // whether or not it needs temporaries of its own.
    DosSweepTemporaries(crypteddir);
    tellstrays(PROGRAM);
  }
  // The manifest is made (without its name) before the first entry, so
  // that a pack that could not write one writes nothing.
  if (status == 0 && !dry && !options->nomanifest) {
    int rc = manifestbegin(&run.manifest, crypteddir, binding->keytext, binding->keytextsize,
                           NULL);
    if (rc != MANIFESTW_DONE) {
      reporttrouble("\nCan't write " MANIFESTNAME " in %s: %s\n", crypteddir,
                    manifestfailure(rc));
      manifeststate = REPORT_MANIFEST_FAILED;
      status = 1;
    }
  }
  if (status == 0 && !dry) {
    // From here on Ctrl-C and SIGTERM stop the run between entries (and
    // between an entry's chunks), the entry being written dropped.
    (void)DosCatchInterrupts();
    // A person watching gets a progress line on standard error.
    if (reportjson()) progressstatuslines();
    beginprogress(PROGRAM);
    packtree(&run, &list);
    endprogress(NULL);
  }
  const ULONG interrupt = status == 0 ? DosQueryInterrupt() : 0;
  if (interrupt != 0) {
    // The entries written are whole, but the crypted data directory does
    // not hold the tree yet: the same run again keeps them and packs the
    // rest. No manifest is named: the pack did not finish.
    fprintf(stderr,
            PROGRAM ": interrupted: %lu directories and %lu files of %lu packed into %s, "
                    "%lu failed; a rerun finishes the pack\n",
            totals.directories, totals.files, (unsigned long)list.count, crypteddir,
            totals.failed);
    fflush(stderr);
    status = interrupt == XCPT_SIGNAL_INTR ? 130 : 143;
  } else if (status == 0 && !dry) {
    // Last of all, the manifest is named: its presence says the pack
    // finished. A run that ended before leaves none.
    if (run.manifest != NULL) {
      int rc = manifestfinish(run.manifest);
      run.manifest = NULL;
      if (rc != MANIFESTW_DONE) {
        reporttrouble("\nCan't write " MANIFESTNAME " in %s: %s\n", crypteddir,
                      manifestfailure(rc));
        manifeststate = REPORT_MANIFEST_FAILED;
        status = 1;
      }
    }
    if (!reportjson()) {
      printf("\nPacked %lu directories and %lu files into %s, %lu failed",
             totals.directories, totals.files, crypteddir, totals.failed);
      if (totals.links != 0) printf(", %lu links recorded", totals.links);
      if (totals.kept != 0)
        printf(", %lu kept from an earlier run", totals.kept);
      if (totals.clamped != 0)
        printf(", %lu with dates clamped", totals.clamped);
      printf(".\n");
    }
    // Some entry not packed: 2, as unvault's some entry not restored.
    if (totals.failed != 0 && status == 0) status = 2;
  }
  if (selecting) {
    // A pattern that chose nothing: some of what was asked is not packed.
    if (tellunmatched(&selection, PROGRAM) != 0 && status == 0) status = 2;
    endselection(&selection);
  }
  // A run that did not finish named no manifest.
  if (status != 0 && status != 2 && manifeststate == REPORT_MANIFEST_WRITTEN)
    manifeststate = REPORT_MANIFEST_NONE;
  if (reportjson()) {
    unsigned long directories = totals.directories, files = totals.files;
    if (dry) {
      // What the dry run would pack: every item left in the list.
      directories = files = 0;
      for (size_t i = 0; i < list.count; i++) {
        if (list.items[i].isdirectory) {
          directories++;
        } else {
          files++;
        }
      }
    }
    reportsummary(&totals, directories, files, manifeststate, status);
  }
  manifestabort(run.manifest);
  freeplan(&plan);
  freelist(&list);
  freerecord(&record);
  if (cryptedtree != 0) DosReleaseTree(cryptedtree);
  if (sourcetree != 0) DosReleaseTree(sourcetree);
  releasebinding(binding);
  // Every entry is written before the report is checked; a report that was
  // lost makes the run a failure.
  if (closeoutput(PROGRAM) != 0) status = 1;
  return status;
}
