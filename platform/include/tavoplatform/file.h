#pragma once

// Files, descriptors and the machine-wide package lock.

#include <stddef.h>
#include <sys/types.h>
#include <tavoplatform/error.h>

// Lock codes of TLIBCFileLock / TLIBCFileUnlock: every code names the one package
// lock kept on /tmp/lock/lock_pkg.
#define TLIBC_LOCK_PKG 0x10000006
#define TLIBC_UNLOCK_PKG 0x10000000
#define TLIBC_PKG_LOCK_FILE "/tmp/lock/lock_pkg"

// Or'ed into the mode of TLIBCFileWriteAtomic: a regular file already at the path keeps its
// permission bits, owner and group; the mode given applies to a new file only.
#define TLIBC_WRITE_KEEP_MODE 0x10000

// Modes of TLIBCFileLockTimeByFile.
#define TLIBC_FILE_LOCK_SH 0
#define TLIBC_FILE_LOCK_EX 1

extern "C" {

// 1 when something exists at path (links followed), else 0.
TAVOPLATFORM_API int TLIBCFileExist(const char *path);
// 1 when path is a directory (links followed), else 0.
TAVOPLATFORM_API int TLIBCFileCheckDir(const char *path);

// The one way files are written: replaces path with size bytes of data. A new file with an
// unpredictable name beside path (O_CREAT|O_EXCL|O_NOFOLLOW, created with its final mode) is
// written, synced and renamed over path, then the directory is synced. Whatever is at path (a
// hard link of another file, a link of another user's) is replaced, never written through; only
// a link of this user's own is followed to its file. 0, or -1 with errno
// and the platform error set; on failure path is as it was and no temporary file is left.
TAVOPLATFORM_API int TLIBCFileWriteAtomic(const char *path, const void *data, size_t size,
                                          unsigned mode);

// TLIBCFileWriteAtomic for a file written piece by piece, when it is too large to be held
// whole: TLIBCFileAtomicOpen makes the temporary file (null, with errno and the platform error
// set, when it cannot), TLIBCFileAtomicWrite appends to it, and TLIBCFileAtomicCommit syncs it
// and renames it over path, as TLIBCFileWriteAtomic does. Commit and abort free the handle; an
// abort, or a commit or write that fails, removes the temporary file and leaves path as it was.
typedef struct TLIBC_ATOMIC_FILE TLIBC_ATOMIC_FILE;
TAVOPLATFORM_API TLIBC_ATOMIC_FILE *TLIBCFileAtomicOpen(const char *path, unsigned mode);
TAVOPLATFORM_API int TLIBCFileAtomicWrite(TLIBC_ATOMIC_FILE *file, const void *data, size_t size);
TAVOPLATFORM_API int TLIBCFileAtomicCommit(TLIBC_ATOMIC_FILE *file);
TAVOPLATFORM_API void TLIBCFileAtomicAbort(TLIBC_ATOMIC_FILE *file);

// Takes the package lock, waiting up to waitSeconds (0: one try); 0 when held (also when this
// process holds it already: grants are not counted), else -1 with errno EAGAIN (or the
// open error) and the platform error set. "/tmp/lock" must be a directory of this user's
// (root's) that no one else may write, and the lock file a regular file of ours with mode
// 0600: anything else (a link, a directory or file of another user) is refused with EPERM. Never
// inherited by exec'ed programs or forked children.
TAVOPLATFORM_API int TLIBCFileLock(int code, int waitSeconds);
// Releases the package lock however often it was granted; 0 (also when not held).
TAVOPLATFORM_API int TLIBCFileUnlock(int code);

// flock on an open descriptor, shared (mode 0) or exclusive (mode 1), waiting up to
// waitSeconds; 0, or -1 with errno EAGAIN on time-out.
TAVOPLATFORM_API int TLIBCFileLockTimeByFile(int fd, int mode, int waitSeconds);
// Releases a lock taken by TLIBCFileLockTimeByFile; 0, or -1.
TAVOPLATFORM_API int TLIBCFileUnlockByFile(int fd);
// read() that retries on EINTR; the byte count, 0 at end of file, -1 on failure.
TAVOPLATFORM_API ssize_t TLIBCRead(int fd, void *buf, size_t size);
}
