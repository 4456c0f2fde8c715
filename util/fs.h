#pragma once

// What is at a path, and the source of random names. Each question is asked one way: the
// predicates that follow links say so in their comment, the NoFollow ones look at the path
// itself, so that a link planted at it is never taken for what it points to.

#include <stdint.h>
#include <sys/stat.h>

#include <string>

namespace TAVOPackageTool {
namespace Util {

// Whether anything is at path, a dangling link included (the link is not followed).
bool Exists(const std::string &path);
// Whether path is a directory or a link to one.
bool IsDir(const std::string &path);
// Whether path itself is a directory (a link to one is not).
bool IsDirNoFollow(const std::string &path);
// Whether path is a regular file or a link to one.
bool IsRegular(const std::string &path);
// Whether path itself is a regular file (a link to one is not).
bool IsRegularNoFollow(const std::string &path);

// Whether st is a regular file of ours (the effective user's) with one name that nobody else
// may write.
bool IsOursAlone(const struct stat &st);
// Whether the file open at fd is out of every other user's reach at path: ours alone (above),
// path absolute and naming that file, and each directory from "/" down to it ours, no link,
// and writable by nobody else unless sticky. Only then can nobody else change or replace
// what path holds while it is read.
bool OutOfOthersReach(int fd, const std::string &path);
// Copies what fd holds, from its offset on, into the new file to (made 0600; nothing may be
// there); copied receives the bytes written. False with errno set when a read or a write fails
// (ENOSPC when the file system is full); what was written stays for the caller to remove.
bool CopyToNewFile(int fd, const std::string &to, uint64_t &copied);

// Removes path and, when it is a directory, everything below it, as "rm -rf" does but in this
// process: no link is followed (a link is removed itself, at path or below it), and a
// directory that becomes a link meanwhile is not entered. True when nothing is left at path
// (nothing there is no failure); false with errno set when something could not be removed.
bool RemoveTree(const std::string &path);

// A fresh private directory (mkdtemp: 0700, ours) named prefix and six random characters,
// removed with what it holds when the scope ends, unless released. Move-only.
class TempDir {
  public:
    TempDir() = default;
    // Empty path() (and errno set) when it could not be made.
    explicit TempDir(const std::string &prefix);
    ~TempDir() { remove(); }
    TempDir(TempDir &&other) noexcept : path_(other.release()) {}
    TempDir &operator=(TempDir &&other) noexcept;
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    const std::string &path() const { return path_; }
    explicit operator bool() const { return !path_.empty(); }
    // Hands the directory over to the caller, who removes it; nothing is removed here.
    std::string release();

  private:
    void remove() noexcept;

    std::string path_;
};

// Whether the file system of path has run out of room or of inodes (less than a MiB, or fewer
// inodes than a package's few files need): then whatever failed there failed for lack of room.
bool OutOfRoom(const std::string &path);

// A random word for names nobody can guess: from the kernel's random source (the getrandom call,
// then its devices), or, should all of them fail, from the clocks' nanoseconds and an address
// mixed, never from the time and the pid alone.
uint32_t RandomWord();

}  // namespace Util
}  // namespace TAVOPackageTool
