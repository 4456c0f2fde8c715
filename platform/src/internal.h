#pragma once

// Helpers shared by the stand-in's sources; not part of the platform's interface.

#include <string>
#include <vector>

#include "tavoplatform/error.h"
#include "tavoplatform/file.h"
#include "tavoplatform/hash.h"

namespace tavoplat {

// Root of the simulated machine's knobs and records.
extern const char kStateDir[];

// Platform error codes used by the stand-in.
enum : int {
    kErrNoMemory = 0x0200,
    kErrPermission = 0x0300,
    kErrNotFound = 0x0600,
    kErrBusy = 0x0900,
    kErrInvalid = 0x0D00,
    kErrService = 0x1B00,
    kErrNoSpace = 0x2900,
    kErrTimedOut = 0x3E00,
    kErrNoVolume = 0x8300,
    kErrReadOnly = 0x8400,
    kErrSystem = 0x8100,
    kErrNotDir = 0xA000,
    kErrRange = 0xBF00,
};

// The platform error that corresponds to errno e.
int errFromErrno(int e);

// Sets the platform last error; src names the stand-in's source.
inline void setErr(int code, const char *src, int line) { TLIBCErrSetEx(code, src, line); }

// kStateDir + "/" + rel.
std::string statePath(const std::string &rel);
// True when something exists at path (links followed).
bool exists(const std::string &path);
// Reads a whole file; false with errno set when it cannot be opened or read.
bool readFile(const std::string &path, std::string &out);
// The non-empty lines of a file, without their newline; false with errno set when it cannot
// be read.
bool readLines(const std::string &path, std::vector<std::string> &out);
// The first line of a file, or "" when it cannot be read.
std::string firstLine(const std::string &path);
// Creates path and its parents with mode; false with errno set.
bool mkdirs(const std::string &path, unsigned mode);
// TLIBCFileWriteAtomic of text, keeping the mode, owner and group of a regular file already
// there (a new one gets 0644); false with errno set.
inline bool writeText(const std::string &path, const std::string &text) {
    return TLIBCFileWriteAtomic(path.c_str(), text.data(), text.size(),
                                0644 | TLIBC_WRITE_KEEP_MODE) == 0;
}
// Appends one record line (newline added; embedded line breaks become blanks) to
// kStateDir + "/" + rel in one write; false on failure.
bool appendRecord(const std::string &rel, const std::string &line);
// Writes all n bytes at p to fd, again after EINTR; false with errno set. Async-signal-safe,
// so a forked child may use it.
bool writeAll(int fd, const char *p, size_t n);
// Gives hash the malloc'ed block of size bytes, freed with the hash; false (block not taken)
// when the hash holds a block already.
bool hashAdoptBlock(PTLIBSZHASH hash, char *block, size_t size);
// Takes the block back from an empty hash (null when it has none), with its size.
char *hashTakeBlock(PTLIBSZHASH hash, size_t &size);
// Appends key and value as they are, not copied: both lie in the hash's block. False when out
// of memory.
bool hashAppendInBlock(PTLIBSZHASH *pHash, char *key, char *value);
// A safe single path component (not empty, ".", ".." and without '/').
bool isSafeName(const char *name);

}  // namespace tavoplat
