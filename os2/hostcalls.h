// This host layer's own additions to the system's calls (os2/doscalls.h):
// calls, types, flags and codes the system does not have, made for this
// host. Each is marked where it extends a call of the system.
//
// Rules of these additions (every caller may rely on them):
//  - Confined trees (DosConfineTree): every path below a confined directory
//    is resolved beneath the handle taken when it was confined. No symbolic
//    link is followed there, neither on the way nor as the last component,
//    and no ".." leads out; such a path fails with
//    ERROR_CANT_RESOLVE_FILENAME. DosOpen opens only regular files there.
#ifndef OS2_HOSTCALLS_H
#define OS2_HOSTCALLS_H

#include "os2/doscalls.h"

#ifdef __cplusplus
extern "C" {
#endif

// ---------------------------------------------------------------- constants
// Host code: the path met a symbolic link, or would leave its confined tree.
#define ERROR_CANT_RESOLVE_FILENAME 1921

// File attributes.
// Host bit, listing only: a mask that holds it makes DosFindFirst/
// DosFindNext also yield what they otherwise pass over (symbolic links,
// FIFOs, devices, sockets, names holding '\\'), each marked FILE_SPECIAL,
// so that a caller can report them. Nothing else accepts it.
#define FILE_SPECIAL 0x0040
// Host bit, listing only (DosFindFirst): reading the listed directory
// leaves its access time as it is, where the host allows it (the caller's
// own directories, or a privileged caller's): the directory is read with
// O_NOATIME, and an access time the reading moved all the same is put
// back through the listing's handle when the search ends. Elsewhere the
// listing goes on as without it.
#define FILE_NOACCESSTIME 0x00010000ul
// Host bit, listing only (DosFindFirst): the records need only the name
// and the kind. Where the directory read itself says what an entry is, its
// record holds the name, FILE_HIDDEN, FILE_DIRECTORY and FILE_SPECIAL as
// without the bit, and zero dates, sizes and other attributes, the entry
// not looked at further; where it does not, the entry is looked at as
// without the bit. A mask that must have FILE_READONLY, FILE_SYSTEM or
// FILE_ARCHIVED ignores it.
#define FILE_NAMESONLY 0x00020000ul
// Host bit, setting status only (DosSetFileInfo, DosSetPathInfo): a record
// whose attrFile holds it sets the stamps and leaves the attributes, and
// every mode bit, as they are.
#define FILE_STAMPSONLY 0x80000000ul
// Host bit, with FILE_STAMPSONLY, setting status through a handle only
// (DosSetFileInfo): for a handle that DosOpen opened for reading below a
// confined tree with OPEN_FLAGS_NOACCESSTIME in effect (its reads leave
// the access time as it was), nothing is set when the file's last access
// and last write times at that open were exactly the ones asked for and
// nothing was set through the handle since: the call returns NO_ERROR at
// once. Where the open could not have OPEN_FLAGS_NOACCESSTIME (another's
// file: only its owner, or a privileged caller, may keep its access time,
// and only they may set its stamps) the call fails at once with
// ERROR_ACCESS_DENIED, as the set would. Any other handle has the stamps
// set as without the bit.
#define FILE_STAMPSIFMOVED 0x40000000ul
// Host bit, creating a file only (DosOpen's attribute): the new file may be
// read and written by its owner alone (with FILE_READONLY, read), whatever
// else the process would allow: for a key.
#define FILE_OWNERONLY 0x00040000ul

// DosOpen open mode.
// Host flag: reading through the handle leaves the file's access time as
// it is, where the host allows it (the caller's own files); elsewhere the
// open goes on as without it.
#define OPEN_FLAGS_NOACCESSTIME 0x00010000
// Host flag: a new file (OPEN_ACTION_FAIL_IF_EXISTS with
// OPEN_ACTION_CREATE_IF_NEW only) is made without its name, which it gets
// from DosCommitFile once it is whole. The name must be free when it is
// opened (a taken one fails as an exclusive create does). A handle closed
// before it was committed leaves nothing behind, however the program ends.
#define OPEN_FLAGS_UNNAMED 0x00020000
// Host flag, with OPEN_FLAGS_UNNAMED: the name is not looked at when the
// file is opened, only by DosCommitFile (a taken one fails the commit as it
// would have failed the open): for a caller whose bytes are at hand, to
// whom the look costs more than the rare write it could save.
#define OPEN_FLAGS_CHECKATCOMMIT 0x00040000

// DosSetPathInfo options.
// Host option: apply the status only if the path names a directory; any
// other file is left alone and the call fails with ERROR_DIRECTORY. The
// check and the set are made on one handle.
#define DSPI_DIRECTORYONLY 0x0100
// Host option: pInfo holds a FILEIDENTITY right after the FILESTATUS3
// (cbInfoBuf covers both), and the status is applied only if the path
// names that very file or directory, checked on the handle it is set
// through; anything else is left alone and the call fails with
// ERROR_FILE_NOT_FOUND.
#define DSPI_SAMEFILE 0x0200

// Host level of DosQueryPathInfo (and of DosQueryFileInfo, for the file
// a handle is open on): which file the path names (into a FILEIDENTITY),
// the same for as long as the file exists wherever it is moved, and
// different for any other file.
#define FIL_IDENTITY 0x0101
typedef struct _FILEIDENTITY {
  uint64_t idVolume;
  uint64_t idFile;
  // When the file's status last changed (nanoseconds), which no call can
  // set: it tells a file from a later one that got the same number after
  // the first was removed. It changes with the file's links, modes and
  // data, so only DosDeleteSame compares it.
  uint64_t idChanged;
} FILEIDENTITY;
typedef FILEIDENTITY *PFILEIDENTITY;

// Host extension: DosDelete of the very file *pidFile names and of nothing
// else. What the path names is opened beneath its directory's handle
// without following a link, its identity compared on that handle and the
// name removed through the same directory handle; another file that has
// the name now (the one meant was moved away, or swapped for another, even
// one that got its number) is left alone and the call fails with
// ERROR_FILE_NOT_FOUND. So is the file meant when its status changed since
// *pidFile was taken.
APIRET DosDeleteSame(PCSZ pszFile, const FILEIDENTITY *pidFile);

// ------------------------------------------------------ paths, directories
// Host level of DosQueryPathInfo: the FIL_STANDARD record, whose attrFile
// also holds FILE_SPECIAL when the path names neither a regular file nor a
// directory (a FIFO, a socket, a device). What is there is looked at, never
// opened: a FIFO is not waited on.
#define FIL_STANDARDKIND 0x0201
// Host extension: which stamps of the file or directory at pszPathName
// (resolved as DosQueryPathInfo resolves it) lie outside what an
// FDATE can hold, before 1980-01-01 00:00:00 or after 2107-12-31 23:59:59
// local time, and so come out of DosQueryPathInfo clamped to the nearest
// end. *pflClamped receives STAMP_CLAMPED_* bits, 0 when every stamp is
// kept as it is. A creation time the host does not report is never clamped.
APIRET DosQueryPathClamped(PCSZ pszPathName, PULONG pflClamped);
// The same for an open file.
APIRET DosQueryFileClamped(HFILE hFile, PULONG pflClamped);
// Host extension: the date and time that a file given date and time by
// DosSetFileInfo or DosSetPathInfo carries afterwards, as DosQueryPathInfo
// reports it: the same, but for a local time that the zone skips (a clock
// put forward), which lands where the host puts it. ERROR_INVALID_PARAMETER
// for a stamp that is left out (all 0: no time is set then) or that no day
// has (the set refuses it).
APIRET DosQueryAppliedStamp(FDATE date, FTIME time, FDATE *pdateApplied,
                            FTIME *ptimeApplied);
#define STAMP_CLAMPED_CREATION 0x0001
#define STAMP_CLAMPED_LASTACCESS 0x0002
#define STAMP_CLAMPED_LASTWRITE 0x0004

// Host extension: counts the hidden files directly in the directory
// pszDirName that DosFindFirst with ENTRYMASK lists, by the names and kinds
// the directory read gives, many names at a read (one system call each),
// nothing looked at further where the read tells the kind (an entry of
// unknown kind is looked at, never followed), nothing opened: regular files
// whose name starts with '.', not a link, FIFO, device or socket, no name
// holding '\\', no whole-file temporary. The directory resolves as a
// search's does (beneath a confined tree's handle); FILE_NOACCESSTIME in
// flAttribute leaves its access time as DosFindFirst does. After each read
// *pcFiles holds the count so far, and pfnStep (when not NULL) is called
// with it and pArg: nonzero stops the count (ERROR_INTERRUPT). NO_ERROR
// once the whole directory was read.
typedef ULONG (*PFNCOUNTSTEP)(ULONG cFiles, PVOID pArg);
APIRET DosCountHiddenFiles(PCSZ pszDirName, ULONG flAttribute, PFNCOUNTSTEP pfnStep,
                           PVOID pArg, PULONG pcFiles);
// The system's code for a call its caller stopped.
#define ERROR_INTERRUPT 95
// The system's code for a directory that cannot be removed (it is not empty).
#define ERROR_CURRENT_DIRECTORY 16

// ------------------------------------------------------------------ modules
// Host extension: the loader's own message for the last DosLoadModule of the
// calling thread that failed, e.g. "/x/aes.dll: invalid ELF header" (a path
// that does not exist: "/x/aes.dll: No such file or directory"); the empty
// text after a load that succeeded. *pcbMessage receives the message's
// length without its zero; pszBuffer receives at most cbBuffer - 1 bytes of
// it and a zero. ERROR_BUFFER_OVERFLOW when the message did not fit (with
// cbBuffer 0 and pszBuffer NULL: only the length is asked for).
APIRET DosQueryLoadError(PSZ pszBuffer, ULONG cbBuffer, PULONG pcbMessage);

// ----------------------------------------------------------- confined trees
// A confined tree (DosConfineTree).
typedef LHANDLE HCONFINE;
typedef HCONFINE *PHCONFINE;

// Confines the tree below the directory pszDirName (the directory itself
// resolves as the host resolves it): until DosReleaseTree, every path
// handed to the layer that lies below it is resolved beneath the handle
// taken now, as the rules above say. Trees may nest; the deepest one that
// holds a path governs it.
APIRET DosConfineTree(PCSZ pszDirName, PHCONFINE phtree);
APIRET DosReleaseTree(HCONFINE htree);

// The space of the file system that holds a confined tree's directory, by
// the handle taken when it was confined (level FSIL_ALLOC, into an
// FSALLOCATE): cUnitAvail counts the units an unprivileged writer may still
// take, at most 0xFFFFFFFF of them.
#define FSIL_ALLOC 1
typedef struct _FSALLOCATE {
  ULONG idFileSystem;
  ULONG cSectorUnit;
  ULONG cUnit;
  ULONG cUnitAvail;
  USHORT cbSector;
} FSALLOCATE;
typedef FSALLOCATE *PFSALLOCATE;
// Host level FSIL_FILES (into an FSFILES): the files (inodes) of that
// file system, and how many an unprivileged writer may still make, each at
// most 0xFFFFFFFF. A file system that keeps no such count reports cFile 0.
#define FSIL_FILES 0x0101
typedef struct _FSFILES {
  ULONG cFile;
  ULONG cFileAvail;
} FSFILES;
typedef FSFILES *PFSFILES;
// Host level FSIL_STORAGE (into an FSSTORAGE): where the file system keeps
// its files. FSSTORAGE_MEMORY: in memory alone (tmpfs, ramfs), where
// making a file costs about what reading one does; FSSTORAGE_DEVICE: on a
// device, behind a journal or a cache, where it costs several times that.
#define FSIL_STORAGE 0x0102
#define FSSTORAGE_DEVICE 0
#define FSSTORAGE_MEMORY 1
typedef struct _FSSTORAGE {
  ULONG fsStorage;
} FSSTORAGE;
typedef FSSTORAGE *PFSSTORAGE;
APIRET DosQueryTreeFSInfo(HCONFINE htree, ULONG ulInfoLevel, PVOID pBuf, ULONG cbBuf);

// ------------------------------------------------------------- tree paths
// Host calls on tree paths. A tree path names something below a confined
// tree (DosConfineTree) by its bytes: relative, '/'-separated, 1 to 4095
// bytes, no empty component, no "." or "..", no zero byte; every other byte
// (a '\\' among them) belongs to a name, so that a path the system's
// '\\'-separated paths cannot spell, or one longer than they may be, is
// reached all the same; a name of more than 255 bytes fails with
// ERROR_FILENAME_EXCED_RANGE. It is resolved beneath the handle
// taken when the tree was confined, never through a symbolic link (on the
// way or as its last component, but where a call says it acts on a link
// itself), never from the process's root. A path that is not a tree path
// fails with ERROR_INVALID_NAME; one that meets a link on the way, with
// ERROR_CANT_RESOLVE_FILENAME; a handle that names no confined tree, with
// ERROR_INVALID_HANDLE. A missing directory on the way fails with
// ERROR_PATH_NOT_FOUND, a missing last component with ERROR_FILE_NOT_FOUND.

// Opens the regular file at pszTreePath: fsOpenMode OPEN_ACCESS_READONLY
// opens the one that is there (a link, directory or anything else there:
// ERROR_ACCESS_DENIED); OPEN_ACCESS_WRITEONLY | OPEN_FLAGS_UNNAMED makes a
// new one without its name, which DosCommitFile gives it once it is whole,
// never replacing what has the name then (a name taken now fails as
// DosOpen's exclusive create fails: ERROR_OPEN_FAILED, ERROR_ACCESS_DENIED
// for a directory, ERROR_CANT_RESOLVE_FILENAME for a link).
// OPEN_FLAGS_NOACCESSTIME may go with OPEN_ACCESS_READONLY: reading leaves
// the file's access time as it is, where the host allows it, as with
// DosOpen. Any other mode: ERROR_INVALID_PARAMETER.
APIRET DosOpenTreeFile(HCONFINE htree, PCSZ pszTreePath, ULONG fsOpenMode, PHFILE phf);

// Extends DosMove: renames pszOld to pszNew within the tree, never
// replacing what has the new name (ERROR_FILE_EXISTS, whatever it is, a
// link included). What pszOld names is moved as it is (a link as the
// link).
APIRET DosMoveTreePath(HCONFINE htree, PCSZ pszOld, PCSZ pszNew);

// Extends DosCreateDir: makes the directory pszTreePath (mode 0777 less
// the process's mask). A name taken by anything fails with
// ERROR_FILE_EXISTS.
APIRET DosCreateTreeDir(HCONFINE htree, PCSZ pszTreePath);

// Extends DosDeleteDir: removes the empty directory pszTreePath
// (ERROR_CURRENT_DIRECTORY when it is not empty, ERROR_DIRECTORY when it is
// no directory).
APIRET DosDeleteTreeDir(HCONFINE htree, PCSZ pszTreePath);

// Host call: makes a symbolic link at pszLink whose target is pszTarget,
// bytes as given (1 to 4095 of them): the target is never resolved here,
// nor by any call of this layer afterwards below a confined tree. A name
// taken by anything fails with ERROR_FILE_EXISTS.
APIRET DosCreateSymLink(HCONFINE htree, PCSZ pszLink, PCSZ pszTarget);

// Host call: gives the regular file at pszFile the further name pszLink
// (a hard link). The file is opened beneath the tree without following a
// link and that very file is linked: a link, directory or anything else at
// pszFile fails with ERROR_ACCESS_DENIED. A name pszLink taken by anything
// fails with ERROR_FILE_EXISTS.
APIRET DosCreateHardLink(HCONFINE htree, PCSZ pszFile, PCSZ pszLink);

// Host level of DosQueryTreeInfo and DosSetTreeInfo: a file's POSIX status,
// of the very thing at the path, a link included (it is looked at and set
// as the link, never followed).
#define FIL_POSIXSTATUS 0x0301
// What a POSIXSTATUS sets (flFields); what a query fills is all of it.
#define POSIX_MODE 0x0001   // ulMode's 07777 bits (never on a link)
#define POSIX_TIMES 0x0002  // the last write and last access times, to the ns
#define POSIX_OWNER 0x0004  // the owner and group (see szOwner), set only by a
                            // caller with the privilege to change owners:
                            // for another it is left as it is
#define POSIX_SAMEFILE 0x0008  // set anything only if the path names the
                               // very file idSame names, checked on the
                               // handle it is set through; another one
                               // fails with ERROR_FILE_NOT_FOUND
// What is there (ulKind, filled by a query).
#define POSIX_KIND_FILE 1
#define POSIX_KIND_DIRECTORY 2
#define POSIX_KIND_SYMLINK 3
#define POSIX_KIND_OTHER 4  // a FIFO, a socket, a device
typedef struct _POSIXSTATUS {
  ULONG flFields;
  ULONG ulKind;
  ULONG ulMode;             // 07777 bits
  LONGLONG llWriteSeconds;  // since 1970
  ULONG ulWriteNanos;       // 0 .. 999999999
  LONGLONG llAccessSeconds;
  ULONG ulAccessNanos;
  ULONG uid;
  ULONG gid;
  // Set: the owner and group by name where the names are not empty and
  // this host knows them, else by uid and gid. A query leaves them empty.
  CHAR szOwner[256];
  CHAR szGroup[256];
  LONGLONG cbFile;  // a query's: the size (a link's: its target's length)
  FILEIDENTITY idSame;  // with POSIX_SAMEFILE
} POSIXSTATUS;
typedef POSIXSTATUS *PPOSIXSTATUS;

// Host level of DosQueryTreeInfo (into a POSIXLINKSTATUS): the
// FIL_POSIXSTATUS record and, for a link, its target as stored, both taken
// through one handle on the very thing at the path (the link's own for a
// link), so that what is described and the target read are of one thing.
#define FIL_POSIXLINK 0x0302
typedef struct _POSIXLINKSTATUS {
  POSIXSTATUS status;
  ULONG cbTarget;        // a link's target length; 0 for anything else
  CHAR szTarget[4096];   // zero-terminated
} POSIXLINKSTATUS;
typedef POSIXLINKSTATUS *PPOSIXLINKSTATUS;

// Queries what is at pszTreePath: level FIL_POSIXSTATUS, FIL_POSIXLINK, or
// FIL_IDENTITY (into a FILEIDENTITY, of the link itself for a link).
APIRET DosQueryTreeInfo(HCONFINE htree, PCSZ pszTreePath, ULONG ulInfoLevel, PVOID pInfo,
                        ULONG cbInfo);
// Sets the fields of a POSIXSTATUS that flFields names on what is at
// pszTreePath, in this order: owner (which clears set-user-id and
// set-group-id bits), mode, times. Set-user-id and set-group-id bits are
// set only for a caller with the privilege to change owners; for another
// they are dropped and the rest set. A link gets its owner and times, no
// mode. A field that cannot be set fails the call (the fields before it
// stay set): the host's code, ERROR_INVALID_PARAMETER for bits beyond
// 07777 or nanoseconds of 10^9 or more. ulKind POSIX_KIND_DIRECTORY says
// the caller expects a directory there: it is then opened as one and set
// through its own handle (anything else there is set as it is).
APIRET DosSetTreeInfo(HCONFINE htree, PCSZ pszTreePath, ULONG ulInfoLevel, PVOID pInfo,
                      ULONG cbInfo);
// DosSetFileInfo takes FIL_POSIXSTATUS too, on a regular file open for
// writing (one opened with OPEN_FLAGS_UNNAMED before its commit, say): the
// same fields in the same order, set through the handle itself, so that a
// file is named with its mode and exact times already on it. POSIX_SAMEFILE
// is not looked at: the handle is the file.

// ----------------------------------------------------------- whole files
// Host call: gives a file opened with OPEN_FLAGS_UNNAMED the name it was
// opened for, never replacing what is there meanwhile (ERROR_OPEN_FAILED,
// ERROR_ACCESS_DENIED for a directory, ERROR_CANT_RESOLVE_FILENAME for a
// link). The handle stays open; closing it afterwards keeps the file.
APIRET DosCommitFile(HFILE hFile);

// Host call: removes from the directory pszDirName the leftover temporaries
// of files opened with OPEN_FLAGS_UNNAMED by runs that were killed before
// they committed them (where the host cannot make a file without a name,
// such a file is written under a temporary name that is never listed). A
// temporary is removed only when it provably came from such a run: the
// directory holds the record that run set there before it made its first
// temporary in it (the run's random token, which the temporary's name
// holds), its writer is gone and nobody holds it. Anything else of that form is left where it is and
// kept for DosQueryStrayTemporary. DosOpen with OPEN_FLAGS_UNNAMED sweeps
// a directory the same way, once a run, before it first makes a temporary
// there.
APIRET DosSweepTemporaries(PCSZ pszDirName);

// Host call: the path of one file a sweep left in place because it has the
// form of a temporary but could not be proved a leftover of ours (a user's
// own file, or one made where no record could be set), taken
// from the ones found so far: into pszBuffer, at most cbBuffer - 1 bytes
// and a zero (ERROR_BUFFER_OVERFLOW when cut). ERROR_NO_MORE_FILES when
// none is left to tell.
APIRET DosQueryStrayTemporary(PSZ pszBuffer, ULONG cbBuffer);

// ------------------------------------------------------------- handles
// Host call: the calling thread gets a handle table of its own, a copy of
// the process's table as it is at the call. The handles open then stay
// open for it under their numbers; a handle it opens afterwards is its
// alone, and one that another thread opens afterwards is not its: neither
// uses nor closes the other's. Threads that each open and close many files
// then stop queueing on one table. The thread's own handles are closed when
// it ends. NO_ERROR, or an error code: the thread goes on with the
// process's table.
APIRET DosOwnHandles(void);
// Host call: makes room in the process's handle table for cHandles handles
// now (at most what DosSetRelMaxFH allows). A table grows as handles are
// opened, and growing one that threads share waits until every processor
// has let go of it: a program that is to hold many handles at once from
// several threads reserves them before it starts the threads.
APIRET DosReserveHandles(ULONG cHandles);

// ------------------------------------------------------------- console
// Host call: which standard streams show on a terminal, for a progress
// line that only a person watching should get, and for names that must
// not reach a terminal raw. CONSOLE_ERRORS: standard
// error is a terminal; CONSOLE_OUTPUT: standard output is that same
// terminal.
#define CONSOLE_ERRORS 0x0001
#define CONSOLE_OUTPUT 0x0002
// CONSOLE_STDOUT: standard output is a terminal, whatever standard error
// is (names shown there are escaped).
#define CONSOLE_STDOUT 0x0004
APIRET DosQueryConsole(PULONG pflConsole);

// ------------------------------------------------------------- interrupts
// Host call: from now on an interrupt (Ctrl-C) or a request to end the
// process (SIGTERM on this host) no longer ends it: the first one is
// noted, for the program to find with DosQueryInterrupt between its steps
// and to end itself there. One that the process was started with ignored
// stays ignored. NO_ERROR, or an error code: such signals end the process
// as before.
APIRET DosCatchInterrupts(void);
// Host call: the first interrupt noted since DosCatchInterrupts, 0 for
// none: XCPT_SIGNAL_INTR (Ctrl-C) or XCPT_SIGNAL_KILLPROC (an end asked
// for). Cheap, from any thread.
#define XCPT_SIGNAL_INTR 1
#define XCPT_SIGNAL_KILLPROC 3
ULONG DosQueryInterrupt(void);

#ifdef __cplusplus
}
#endif

#endif  // OS2_HOSTCALLS_H
