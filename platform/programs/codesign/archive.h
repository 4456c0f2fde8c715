#pragma once

// The package file as the signing tool sees it: a tar archive whose last member may be the
// signature. The signature covers every byte of the archive before that member.

#include <cstdint>
#include <string>

namespace codesign {

// Name of the signature member; it is a plain header of its own at the end of the archive.
extern const char kSignatureMember[];
// Largest signature member accepted.
constexpr uint64_t kMaxSignatureSize = 8192;

enum class ScanResult {
    kOk,       // well-formed; digest and signature (if any) filled in
    kBroken,   // not an archive we accept (why in error)
    kIoError,  // the file could not be read (why in error)
};

struct Scan {
    uint64_t signedLength = 0;  // bytes covered by the signature
    unsigned char digest[32];   // SHA-256 of those bytes
    bool hasSignature = false;
    std::string signature;  // the signature member's content
    std::string error;
};

// Reads the archive open at fd from its start. When copyTo is >= 0, the covered bytes are
// also written there, so that a signer signs exactly what it wrote.
ScanResult ScanArchive(int fd, Scan &out, int copyTo = -1);

// Appends the signature member with content, the end-of-archive blocks and the padding of
// the last record to fd. False with errno set.
bool AppendSignature(int fd, const std::string &content, int64_t mtime);

}  // namespace codesign
