#pragma once

// Helpers shared by the registry sources and the layers above; not exported.

#include <set>
#include <string>
#include <vector>

#include "registry/package_archive.h"
#include "tavopkg/errcode.h"
#include "tavopkg/install_checks.h"
#include "tavopkg/package_info.h"
#include "tavopkg/package_verdict.h"
#include "util/fs.h"
#include "util/raii.h"

namespace TAVOUtils {
class ProcessRunner;
}

namespace TAVOPackageTool {

class PackageManager;

// A path inside a temporary directory that does not exist yet (time and a random number).
std::string PMSGetUniqueTmpPath();
// Whether name is a legal package name; otherwise logs the name, sets PKG_ERR_NOT_INSTALLED on mgr
// (when given) and answers false, so that no path is built from it.
bool PMSCheckNameOrNotInstalled(PackageManager *mgr, const std::string &name);
// Makes dir (and missing parents) and makes sure that it is a directory of this user's (root's),
// not a link, with exactly mode: 01777 for a shared temporary place, 0755 or 0700 for the
// library's own. Something in the way that is not ours, or a private place of ours that stood
// open to others, is replaced by a fresh directory when its parent is shared (anyone may write
// there), however often someone makes it again; elsewhere what is not ours is refused: false,
// logged, errno EPERM and the platform error 0x0300.
bool PMSPrepareDir(const std::string &dir, unsigned mode);
// A fresh private directory named prefix and a random suffix (mkdtemp: 0700, ours); empty, with
// errno set, when it cannot be made. A missing parent is made (root's, 0755); a parent that is not
// root's alone (or sticky), or is reached through someone else's link or directory, is refused
// (logged, errno EPERM): anyone who may rename what it holds could swap the directory.
std::string PMSMakePrivateDir(const std::string &prefix);
// Puts a fresh empty file of root's with exactly mode at path: made under a name nobody knows
// beside it and renamed over whatever stands there, so that a link planted there, however often,
// is never written through. False, with errno set, when it cannot.
bool PMSMakeOwnFile(const std::string &path, unsigned mode);
// A fresh private temporary directory (mkdtemp: 0700, ours) at a unique path of the temporary
// place, removed with what it holds when out goes out of scope; false (logged) otherwise.
bool PMSMakeTempDir(Util::TempDir &out);
// Removes path without ever following a link given as path: a link or file is unlinked, a
// directory removed with what it holds (rm -rf, which follows no link inside).
void PMSRemovePath(const std::string &path);
// PMSRunAndWriteScriptLog for a program whose standard output the caller reads: it is kept in
// runner (getCapturedOutput), and only the standard error goes to the package log. A failed run
// is kept in mgr, when given, as PMSRunLoggedFor keeps it.
int PMSRunKeepingOutput(const PackageInfo &info, PKG_INSTALLATION_TYPE type,
                        TAVOUtils::ProcessRunner &runner, PackageManager *mgr = nullptr);
// The platform error code that stands for a failed directory creation with err.
int PMSMkdirErrnoToCode(int err);
// The TAVOPKG_PKG_STATUS word of an operation type: "INSTALL", "UPGRADE", "UNINSTALL", "START"
// or "STOP"; null for any other type.
const char *PMSStatusWord(PKG_INSTALLATION_TYPE type);
// How a package-file query begins: a non-empty path and a fresh temporary directory tmp;
// false (logged) otherwise.
bool PMSPackageFileTempDir(const std::string &path, Util::TempDir &tmp);
// The signature check of a package file against the trust level (PackageManager::
// verifyPackageSignature): PKG_CODESIGN_OK when the file is accepted.
PKG_ERRCODE PMSCheckPackageSignature(const char *file);
// A package file that is read several times, by path and by descriptor: the caller's file when
// nobody else can change or replace it (Util::OutOfOthersReach), else a private copy of what was
// opened, in the temporary place; the copy goes with the record.
struct HeldPackageFile {
    Util::Fd fd;       // open on path
    std::string path;  // what to read
    uint64_t size = 0;
    bool reachable = true;  // someone else may change what path holds
    Util::TempDir copyDir;  // the copy's, when one was made
};
// Opens file once as a regular file (no FIFO is waited on) and tells whether it is out of other
// users' reach; false when it is no regular file.
bool PMSOpenPackageFile(const std::string &file, HeldPackageFile &h);
// When someone else may change it, copies the opened file into a fresh private directory (named
// with this process's tag) of a temporary place with room for it, and makes h name the copy;
// false with why, and noRoom when room was what lacked, when the copy cannot be made whole.
bool PMSKeepPackageFileOutOfReach(HeldPackageFile &h, std::string &why, bool &noRoom);
// Both: false with why set when file is no regular file or its copy cannot be made.
bool PMSHoldPackageFile(const std::string &file, HeldPackageFile &h, std::string &why);

// What the verdict finds in a package file itself, without asking the machine anything.
struct PackageFileJudgement {
    std::vector<VerdictFinding> findings;  // in the order of the members
    std::string package;                   // the name INFO gives (as meant), when it is legal
    std::string checksum;                  // INFO's checksum, when INFO reads well
    std::vector<Archive::Member> members;  // every member read
    bool archiveRead = false;              // the archive was read to its end: members is whole
};
// The file open at fd (size bytes): its archive, layout, INFO's text, payload (read to its end),
// scripts and, with checksum, the payload's checksum. Without payload, only the payload's first
// bytes are read (and no checksum): the caller reads the rest as it unpacks it (StreamPayload),
// with PMSPayloadFinding for what it refuses.
PackageFileJudgement PMSJudgePackageFileItself(int fd, uint64_t size, bool checksum,
                                               bool payload = true);
// A finding of the verdict with no file, line, parameters or messages yet: an error when code
// is not 0.
VerdictFinding PMSVerdictFinding(const char *id, int code, const std::string &cause,
                                 const std::string &fix);
// The finding of a payload that the reading of Archive::CheckPayload or StreamPayload refused
// (why is their answer): as the verdict names it.
VerdictFinding PMSPayloadFinding(const std::string &why);
// The warning of a payload whose members all lie below one folder named "package" or as the
// package (tops: the first part of every member's name, as CheckPayload gives them); false when
// it is not so.
bool PMSPayloadTopFinding(const std::set<std::string> &tops, const std::string &package,
                          VerdictFinding &f);
// The refusal of a payload whose MD5 is not INFO's checksum (the tool's, which --force skips).
VerdictFinding PMSStaleChecksumFinding(const std::string &checksum);
// The MD5 (lowercase hex) of size bytes at offset of the file open at fd; false when they
// cannot be read.
bool PMSPayloadMd5(int fd, uint64_t offset, uint64_t size, std::string &hex);
// Writes one finding to the system log and, under package, to the package log.
void PMSLogPackageFileFinding(const VerdictFinding &f, const std::string &package,
                              PKG_INSTALLATION_TYPE type, const std::string &file);
// PMSDiagnosePackageFile, with the payload's checksum compared only when checksum is set (the
// install itself does not compare it).
// Without payload, the payload is not read to its end (see PMSJudgePackageFileItself).
PackageFileDiagnosis PMSDiagnosePackageFileWith(const std::string &file, bool checksum,
                                                bool payload = true);
// Writes each finding to the system log and, under the package's name, to the package log.
void PMSLogPackageFileDiagnosis(const PackageFileDiagnosis &d, PKG_INSTALLATION_TYPE type,
                                const std::string &file);
// The record of a package file as queryPackageFileInfo reads it from INFO and conf, but without
// its wizard (no wizard file is read and no wizard script runs), script mask or license. For the
// install entry, which has not checked the file's signature yet and reads the payload itself
// as it unpacks it (it is not read to its end here). The log names the file shown.
bool PMSQueryPackageFileRecord(PackageManager &mgr, const std::string &path,
                               const std::string &shown, PackageInfo &info, const char *lang);
// enumPackageInfo with only the name and the dependencies of each record filled: the same
// packages in the same order, and the same result code on mgr when some are broken. For the
// dependency orders, which need no more.
void PMSEnumPackageDependencies(PackageManager &mgr, std::vector<PackageInfo> &out);

}  // namespace TAVOPackageTool
