/*
 * Writes a run's results either as text lines or as JSON objects, chosen by run->json. In a text
 * run an entry's line passes through unchanged and the start and summary write nothing. In a JSON
 * run every object is built between openevent and closeevent, so a function must decide whether to
 * report before it opens one. The run's state is only read here: the tallies must be final before
 * the summary is written.
 */
#include "restore/report.h"

#include "base/events.h"
#include "base/text.h"
#include "format/manifestreader.h"
#include "restore/copy.h"

void reportstart(const restorerun *run) {
  if (!run->json) return;
  openevent("start");
  eventtext("program", "unvault");
  eventname("crypted", run->crypteddir);
  eventname("decoded", run->decodeddir);
  eventbool("dry_run", run->dryrun);
  closeevent();
}

// Why a file or directory entry is not in the tree as recorded: what its
// line says, or the line on standard error about what has its name.
static const char *failure(const entryrecord *e) {
  // The first cause that applies wins: a directory whose check failed is reported by that check,
  // not as one that can't be created.
  if (sealfailed(&e->seal)) return "its bytes are not the ones vault.manifest records";
  if (e->kind == ENTRY_DIRECTORY) return "can't create directory";
  switch (e->difference) {
    case DIFFERS_DIRECTORY:
      return "a directory has its name";
    case DIFFERS_KIND:
      return "a FIFO, socket or device has its name";
    case DIFFERS_SIZE:
      return "a file of another size has its name";
    case DIFFERS_TIME:
      return "a file of another last-write time has its name";
    case DIFFERS_STAMP:
      return "a file of its size has its name, and the last-write time cannot be set here";
    default:
      break;
  }
  switch (e->result) {
    case COPY_CREATEFAILED:
      return "can't create output file";
    case COPY_READFAILED:
      return "error reading input file";
    case COPY_WRITEFAILED:
      return "error writing to output file";
    default:
      return "error restoring file info";
  }
}

void reportentry(const restorerun *run, const entryrecord *e, const char *line) {
  if (!run->json) {
    if (line != NULL) putnames(line);
    return;
  }
  // A type still NULL after the choice below means no event; quiet silences restored and kept
  // entries, but not failed or skipped ones.
  const char *type = NULL;
  const char *reason = NULL;
  if (e->kind == ENTRY_UNSAFE) {
    type = "skipped";
    reason = "unsafe path";
  } else if (e->kind == ENTRY_FILE || e->kind == ENTRY_DIRECTORY) {
    switch (e->outcome) {
      case OUTCOME_RESTORED:
        type = run->quiet ? NULL : "restored";
        break;
      case OUTCOME_KEPT:
        type = run->quiet ? NULL : "kept";
        break;
      case OUTCOME_FAILED:
        type = "failed";
        reason = failure(e);
        break;
      default:
        break;
    }
  }
  if (type == NULL) return;
  openevent(type);
  eventpath("path", e->relativepath);
  if (e->kind != ENTRY_UNSAFE) eventtext("kind", e->kind == ENTRY_DIRECTORY ? "directory" : "file");
  if (e->kind == ENTRY_FILE && e->outcome == OUTCOME_RESTORED) eventnumber("size", e->status.cbFile);
  if (reason != NULL) eventtext("reason", reason);
  if (run->dryrun) eventbool("dry_run", 1);
  closeevent();
}

static const char *manifestword(const runseal *s) {
  switch (s->result) {
    case MANIFEST_OPENED:
      return "checked";
    case MANIFEST_ABSENT:
      return "absent";
    default:
      return "unopened";
  }
}

void reportsummary(const restorerun *run, int status) {
  if (!run->json) return;
  const restoretally *t = &run->tally;
  openevent("summary");
  eventnumber("entries", run->found);
  // With 3 files and 2 directories restored this is 5; both parts are also given below, so adding
  // all three counts twice.
  eventnumber("restored", t->files + t->directories);
  eventnumber("kept", t->kept);
  eventnumber("failed", t->failed);
  eventnumber("skipped", t->skipped);
  eventnumber("files", t->files);
  eventnumber("directories", t->directories);
  eventnumber("bytes", t->bytes);
  // Asked first because openseal leaves the result at MANIFEST_ABSENT when told to ignore the
  // manifest, which would read as "absent".
  eventtext("manifest", run->nomanifest ? "ignored" : manifestword(&run->seal));
  eventnumber("unlisted", run->seal.unlisted);
  // Counted by tellmissing, which restoretreewith does not call when the run was interrupted.
  eventnumber("missing", run->seal.missing);
  eventbool("dry_run", run->dryrun);
  eventnumber("status", (unsigned long long)status);
  closeevent();
}
