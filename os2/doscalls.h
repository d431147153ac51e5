// The system's own calls: the OS/2 Control Program calls, types and
// constants the programs are written against, as that system defines them,
// provided on a POSIX host. What this host layer adds of its own (confined
// trees, clamped stamps, the loader's message, host flags and codes) is in
// os2/hostcalls.h.
//
// Rules of this host (every caller may rely on them):
//  - Paths: '\\' and '/' are both separators in every path handed to a call
//    (os2/separator.h tests them); the host sees '/'. There is no length limit and nothing is truncated.
//  - Attributes: a directory entry whose name begins with "." (other than
//    "." and "..") is FILE_HIDDEN; a file without owner write permission is
//    FILE_READONLY. Setting FILE_READONLY on a file clears its write bits,
//    clearing it gives the owner write permission back; on a directory it
//    changes no permission. Hidden, system and archived bits are not kept.
//  - Opening with write access a file that has FILE_READONLY fails with
//    ERROR_ACCESS_DENIED, also for root. Share modes are accepted and not
//    enforced (the host has no mandatory locks).
//  - Listing: DosFindFirst/DosFindNext list regular files and directories
//    only; symbolic links (whatever they point to), FIFOs, devices, sockets,
//    names holding '\\', "." and ".." are never listed, unless the
//    attribute mask holds FILE_SPECIAL (os2/hostcalls.h).
//  - Dates and times are local time. Last write is the modification time,
//    last access the access time, creation the birth time where the host
//    reports it (0/0 where it does not; it cannot be set and is ignored on
//    set). On set, a date of 0 with a time of 0 leaves that stamp as it is;
//    an impossible date or time refuses the whole set with
//    ERROR_INVALID_PARAMETER and changes nothing.
//  - Modules are shared objects with the extension ".dll". A name without a
//    separator gets ".dll" appended and is loaded through the host's own
//    library search (LD_LIBRARY_PATH, the loader cache, system directories);
//    a name with a separator is loaded from exactly that path.
//  - Module handle 0 stands for the running program in DosQueryModuleName.
#ifndef OS2_DOSCALLS_H
#define OS2_DOSCALLS_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// ---------------------------------------------------------------- base types
typedef uint8_t UCHAR;
typedef uint8_t BYTE;
typedef char CHAR;
typedef uint16_t USHORT;
typedef int16_t SHORT;
typedef uint32_t ULONG;
typedef int32_t LONG;
typedef int64_t LONGLONG;
typedef ULONG APIRET;
typedef ULONG BOOL32;
typedef void *PVOID;
typedef char *PSZ;
typedef const char *PCSZ;
typedef ULONG *PULONG;
typedef LONG *PLONG;
typedef LONGLONG *PLONGLONG;

// Handles are wide enough for a host pointer or descriptor.
typedef uintptr_t LHANDLE;
typedef LHANDLE HFILE;
typedef LHANDLE HDIR;
typedef LHANDLE HMODULE;
typedef HFILE *PHFILE;
typedef HDIR *PHDIR;
typedef HMODULE *PHMODULE;

// An entry point found by DosQueryProcAddr; cast it to its real type.
typedef int32_t (*PFN)(void);

// Extended attributes are not supported; callers pass NULL.
typedef struct _EAOP2 EAOP2;
typedef EAOP2 *PEAOP2;

// ------------------------------------------------------------- dates, times
// Packed as on OS/2: the first field holds the low bits.
typedef struct _FDATE {
  USHORT day : 5;    // 1..31
  USHORT month : 4;  // 1..12
  USHORT year : 7;   // years since 1980
} FDATE;

typedef struct _FTIME {
  USHORT twosecs : 5;  // seconds / 2, 0..29
  USHORT minutes : 6;  // 0..59
  USHORT hours : 5;    // 0..23
} FTIME;

// The 24-byte file status record (level FIL_STANDARD).
typedef struct _FILESTATUS3 {
  FDATE fdateCreation;
  FTIME ftimeCreation;
  FDATE fdateLastAccess;
  FTIME ftimeLastAccess;
  FDATE fdateLastWrite;
  FTIME ftimeLastWrite;
  ULONG cbFile;
  ULONG cbFileAlloc;
  ULONG attrFile;
} FILESTATUS3;
typedef FILESTATUS3 *PFILESTATUS3;

#define CCHMAXPATHCOMP 256

// One directory entry found by DosFindFirst/DosFindNext (level FIL_STANDARD).
typedef struct _FILEFINDBUF3 {
  ULONG oNextEntryOffset;
  FDATE fdateCreation;
  FTIME ftimeCreation;
  FDATE fdateLastAccess;
  FTIME ftimeLastAccess;
  FDATE fdateLastWrite;
  FTIME ftimeLastWrite;
  ULONG cbFile;
  ULONG cbFileAlloc;
  ULONG attrFile;
  UCHAR cchName;
  CHAR achName[CCHMAXPATHCOMP];
} FILEFINDBUF3;
typedef FILEFINDBUF3 *PFILEFINDBUF3;

typedef struct _DATETIME {
  UCHAR hours;
  UCHAR minutes;
  UCHAR seconds;
  UCHAR hundredths;
  UCHAR day;
  UCHAR month;
  USHORT year;
  SHORT timezone;  // minutes west of UTC
  UCHAR weekday;   // 0 = Sunday
} DATETIME;
typedef DATETIME *PDATETIME;

// ---------------------------------------------------------------- constants
// Error codes.
#define NO_ERROR 0
#define ERROR_INVALID_FUNCTION 1
#define ERROR_FILE_NOT_FOUND 2
#define ERROR_PATH_NOT_FOUND 3
#define ERROR_TOO_MANY_OPEN_FILES 4
#define ERROR_ACCESS_DENIED 5
#define ERROR_INVALID_HANDLE 6
#define ERROR_NOT_ENOUGH_MEMORY 8
#define ERROR_INVALID_ACCESS 12
#define ERROR_INVALID_DATA 13
#define ERROR_NO_MORE_FILES 18
#define ERROR_BAD_LENGTH 24
#define ERROR_WRITE_FAULT 29
#define ERROR_READ_FAULT 30
#define ERROR_SHARING_VIOLATION 32
#define ERROR_HANDLE_EOF 38
#define ERROR_HANDLE_DISK_FULL 39
#define ERROR_NOT_SUPPORTED 50
#define ERROR_FILE_EXISTS 80
#define ERROR_CANNOT_MAKE 82
#define ERROR_INVALID_PARAMETER 87
#define ERROR_OPEN_FAILED 110
#define ERROR_BUFFER_OVERFLOW 111
#define ERROR_DISK_FULL 112
#define ERROR_INVALID_NAME 123
#define ERROR_INVALID_LEVEL 124
#define ERROR_PROC_NOT_FOUND 127
#define ERROR_NEGATIVE_SEEK 131
#define ERROR_SEEK_ON_DEVICE 132
#define ERROR_DIRECTORY 144
#define ERROR_INVALID_ORDINAL 182
#define ERROR_BAD_EXE_FORMAT 193
#define ERROR_FILENAME_EXCED_RANGE 206
#define ERROR_ENVVAR_NOT_FOUND 203

// File attributes.
#define FILE_NORMAL 0x0000
#define FILE_READONLY 0x0001
#define FILE_HIDDEN 0x0002
#define FILE_SYSTEM 0x0004
#define FILE_DIRECTORY 0x0010
#define FILE_ARCHIVED 0x0020
// Must-have bits for DosFindFirst (attribute << 8).
#define MUST_HAVE_READONLY (FILE_READONLY << 8)
#define MUST_HAVE_HIDDEN (FILE_HIDDEN << 8)
#define MUST_HAVE_SYSTEM (FILE_SYSTEM << 8)
#define MUST_HAVE_DIRECTORY (FILE_DIRECTORY << 8)
#define MUST_HAVE_ARCHIVED (FILE_ARCHIVED << 8)

// DosOpen actions taken (reported through pulAction).
#define FILE_EXISTED 0x0001
#define FILE_CREATED 0x0002
#define FILE_TRUNCATED 0x0003

// DosOpen open flags: low nibble what to do if the file exists, high nibble
// what to do if it does not.
#define OPEN_ACTION_FAIL_IF_EXISTS 0x0000
#define OPEN_ACTION_OPEN_IF_EXISTS 0x0001
#define OPEN_ACTION_REPLACE_IF_EXISTS 0x0002
#define OPEN_ACTION_FAIL_IF_NEW 0x0000
#define OPEN_ACTION_CREATE_IF_NEW 0x0010

// DosOpen open mode.
#define OPEN_ACCESS_READONLY 0x0000
#define OPEN_ACCESS_WRITEONLY 0x0001
#define OPEN_ACCESS_READWRITE 0x0002
#define OPEN_SHARE_DENYREADWRITE 0x0010
#define OPEN_SHARE_DENYWRITE 0x0020
#define OPEN_SHARE_DENYREAD 0x0030
#define OPEN_SHARE_DENYNONE 0x0040
#define OPEN_FLAGS_NOINHERIT 0x0080

// DosSetFilePtr methods.
#define FILE_BEGIN 0
#define FILE_CURRENT 1
#define FILE_END 2

// Information levels.
#define FIL_STANDARD 1
// DosQueryPathInfo: the fully qualified name, links resolved.
#define FIL_QUERYFULLNAME 5

// DosSetPathInfo options.
#define DSPI_WRTTHRU 0x0010

// DosFindFirst: ask for a fresh search handle.
#define HDIR_CREATE ((HDIR)-1)

// ------------------------------------------------------------------- files
APIRET DosOpen(PCSZ pszFileName, PHFILE phf, PULONG pulAction, ULONG cbFile,
               ULONG ulAttribute, ULONG fsOpenFlags, ULONG fsOpenMode,
               PEAOP2 peaop2);
// Reads up to cbRead bytes; fewer only at the end of the file or of a pipe's
// data. *pcbActual is the count read, also when an error is returned.
APIRET DosRead(HFILE hFile, PVOID pBuffer, ULONG cbRead, PULONG pcbActual);
// Writes cbWrite bytes; on a full disk or a size limit it stops short and
// *pcbActual tells how many were written.
APIRET DosWrite(HFILE hFile, const void *pBuffer, ULONG cbWrite,
                PULONG pcbActual);
APIRET DosSetFilePtr(HFILE hFile, LONG ib, ULONG method, PULONG ibActual);
// The 64-bit form, for offsets of 2 GiB and beyond.
APIRET DosSetFilePtrL(HFILE hFile, LONGLONG ib, ULONG method,
                      PLONGLONG ibActual);
APIRET DosClose(HFILE hFile);
// Changes the number of file handles the process may hold by *pcbReqCount
// (0: no change) and sets *pcbCurMaxFH to the number it may hold now. More
// than the host allows in all is not an error: the most it allows is set.
APIRET DosSetRelMaxFH(PLONG pcbReqCount, PULONG pcbCurMaxFH);
// Sets the size of an open file (its handle must allow writing): cuts it,
// or extends it with zero bytes.
APIRET DosSetFileSize(HFILE hFile, ULONG cbSize);
APIRET DosQueryFileInfo(HFILE hf, ULONG ulInfoLevel, PVOID pInfo,
                        ULONG cbInfoBuf);
APIRET DosSetFileInfo(HFILE hf, ULONG ulInfoLevel, PVOID pInfo,
                      ULONG cbInfoBuf);

// ------------------------------------------------------ paths, directories
APIRET DosQueryPathInfo(PCSZ pszPathName, ULONG ulInfoLevel, PVOID pInfo,
                        ULONG cbInfoBuf);
APIRET DosSetPathInfo(PCSZ pszPathName, ULONG ulInfoLevel, PVOID pInfo,
                      ULONG cbInfoBuf, ULONG flOptions);
// Removes the file pszFile: a regular file only (a directory, and below a
// confined tree a symbolic link, FIFO, device or socket, is left alone:
// ERROR_ACCESS_DENIED, or ERROR_CANT_RESOLVE_FILENAME for a link).
APIRET DosDelete(PCSZ pszFile);
APIRET DosCreateDir(PCSZ pszDirName, PEAOP2 peaop2);

APIRET DosFindFirst(PCSZ pszFileSpec, PHDIR phdir, ULONG flAttribute,
                    PVOID pfindbuf, ULONG cbBuf, PULONG pcFileNames,
                    ULONG ulInfoLevel);
APIRET DosFindNext(HDIR hDir, PVOID pfindbuf, ULONG cbfindbuf,
                   PULONG pcFilenames);
APIRET DosFindClose(HDIR hDir);

// ------------------------------------------------------------------ modules
APIRET DosLoadModule(PSZ pszName, ULONG cbName, PCSZ pszModname,
                     PHMODULE phmod);
// Finds an entry point that the module itself exports (not one of the
// libraries it depends on). Only lookup by name is supported: ulOrdinal 0.
APIRET DosQueryProcAddr(HMODULE hmod, ULONG ulOrdinal, PCSZ pszName,
                        PFN *ppfn);
APIRET DosFreeModule(HMODULE hmod);

// The path of a module's file: for a module loaded by DosLoadModule the one
// the loader opened, for hmod 0 the running program's own (symbolic links
// resolved). cbName counts the ending zero; ERROR_BAD_LENGTH when the buffer
// is too small (it then holds an empty string).
APIRET DosQueryModuleName(HMODULE hmod, ULONG cbName, PSZ pch);

// ------------------------------------------------ environment, the machine
// The value of an environment variable; ERROR_ENVVAR_NOT_FOUND when unset.
APIRET DosScanEnv(PCSZ pszName, PCSZ *ppszValue);
// System values iStart .. iLast, a ULONG each. Kept on this host:
// QSV_NUMPROCESSORS, the processors online; QSV_USABLEPROCESSORS, those this
// process may run on (its affinity, made smaller by a processor quota of its
// control group or of one above it, rounded up); QSV_IDLEPROCESSORS, how
// many of those are free now (the usable ones less the threads of other
// processes running or waiting to run, at least 1: a snapshot, not a
// promise).
#define QSV_NUMPROCESSORS 26
#define QSV_USABLEPROCESSORS 27
#define QSV_IDLEPROCESSORS 28
APIRET DosQuerySysInfo(ULONG iStart, ULONG iLast, PVOID pBuf, ULONG cbBuf);

// -------------------------------------------------------------------- clock
APIRET DosGetDateTime(PDATETIME pdt);

#ifdef __cplusplus
}
#endif

#endif  // OS2_DOSCALLS_H
