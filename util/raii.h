#pragma once

// Small owners for platform handles, so that every early return frees them.
// Add an owner here when a new kind of handle is needed.

#include <curl/curl.h>
#include <dirent.h>
#include <stdio.h>
#include <tavoplatform/hash.h>
#include <unistd.h>

namespace TAVOPackageTool {
namespace Util {

// Owns a TLIBSZLIST; get() for reading, addr() where the platform may grow it.
class SzList {
  public:
    explicit SzList(int size) : p_(TLIBCSzListAlloc(size)) {}
    ~SzList() { TLIBCSzListFree(p_); }
    SzList(const SzList &) = delete;
    SzList &operator=(const SzList &) = delete;
    PTLIBSZLIST get() const { return p_; }
    PTLIBSZLIST *addr() { return &p_; }
    explicit operator bool() const { return p_ != nullptr; }

  private:
    PTLIBSZLIST p_;
};

// Owns a TLIBSZHASH; get() for reading, addr() where the platform may grow it.
class SzHash {
  public:
    explicit SzHash(int size) : p_(TLIBCSzHashAlloc(size)) {}
    ~SzHash() { TLIBCSzHashFree(p_); }
    SzHash(const SzHash &) = delete;
    SzHash &operator=(const SzHash &) = delete;
    PTLIBSZHASH get() const { return p_; }
    PTLIBSZHASH *addr() { return &p_; }
    explicit operator bool() const { return p_ != nullptr; }

  private:
    PTLIBSZHASH p_;
};

// Owns a libcurl easy handle; cleaned up on every path.
class CurlEasy {
  public:
    CurlEasy() : p_(curl_easy_init()) {}
    ~CurlEasy() {
        if (p_) curl_easy_cleanup(p_);
    }
    CurlEasy(const CurlEasy &) = delete;
    CurlEasy &operator=(const CurlEasy &) = delete;
    CURL *get() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }

  private:
    CURL *p_;
};

// Owns a FILE* from fopen (fclose on every path).
class File {
  public:
    explicit File(FILE *fp = nullptr) : p_(fp) {}
    ~File() {
        if (p_) fclose(p_);
    }
    File(const File &) = delete;
    File &operator=(const File &) = delete;
    FILE *get() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }

  private:
    FILE *p_;
};

// Owns a DIR* from opendir.
class Dir {
  public:
    explicit Dir(DIR *dir = nullptr) : p_(dir) {}
    ~Dir() {
        if (p_) closedir(p_);
    }
    Dir(const Dir &) = delete;
    Dir &operator=(const Dir &) = delete;
    DIR *get() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }

  private:
    DIR *p_;
};

// Owns a file descriptor (closed when >= 0).
class Fd {
  public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) close(fd_);
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    // Closes now (before the owner goes out of scope).
    void reset() {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }
    // Hands the descriptor over to the caller.
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

  private:
    int fd_;
};

}  // namespace Util
}  // namespace TAVOPackageTool
