#pragma once

// Helpers of the reliability tests: package files built member by member,
// snapshots of directory trees, operations run in a child that can be killed,
// and runs in a nested sandbox whose upper layer shows what was written.

#include <gtest/gtest.h>
#include <sys/types.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "support/support.h"

namespace reltest {

// --- tar archives written by hand, for members /bin/tar will not make -------

struct TarMember {
    std::string name;
    char type = '0';  // '0' file, '1' hard link, '2' symlink, '3' char dev, '4' block dev, '5' dir,
                      // '6' fifo, 'x' pax header, 'L' GNU long name (data: the header's text)
    std::string data;  // file contents
    std::string link;  // target of a link member
    unsigned mode = 0644;
    unsigned devMajor = 0, devMinor = 0;
    unsigned uid = 0, gid = 0;
};

TarMember File(const std::string &name, const std::string &data, unsigned mode = 0644);
TarMember Dir(const std::string &name);
TarMember Symlink(const std::string &name, const std::string &target);
TarMember HardLink(const std::string &name, const std::string &target);
TarMember Node(const std::string &name, char type, unsigned major = 0, unsigned minor = 0);

// A ustar archive of the members, ended by two zero blocks.
std::string TarArchive(const std::vector<TarMember> &members);
// gzip of data, through /bin/gzip.
std::string Gzip(const std::string &data);

// Members of an ordinary package: INFO (package, version and the keys the
// loader insists on, then extra), package.tgz of payload, and scripts that
// record themselves in kRecord.
std::vector<TarMember> PackageMembers(const std::string &name, const std::string &version,
                                      const tavotest::FileMap &payload,
                                      const tavotest::KeyValues &extra = {});
// The owner's data file in a package's target, and its content in the tests.
extern const char kDataFile[];  // "var/data.db"
extern const char kDataText[];
// Makes preupgrade save kDataFile in the working directory and postupgrade put it back if
// it is still there (the payload move may have carried it along already).
void KeepDataAcrossUpgrade(std::vector<TarMember> &members);
// A package.tgz member holding payload.
TarMember PayloadMember(const tavotest::FileMap &payload);
// The INFO text of PackageMembers.
std::string InfoOf(const std::string &name, const std::string &version,
                   const tavotest::KeyValues &extra = {});

// Every lifecycle script appends "<script> <name> <version>" here.
extern const char kRecord[];
// Record lines of script for the package (any version when version is empty) since line from.
int CountRecord(const std::string &script, const std::string &name, const std::string &version,
                size_t from = 0);

// Deterministic payload: big incompressible files and many small ones.
tavotest::FileMap MakePayload(const std::string &version, size_t bigFiles, size_t bigSize,
                              size_t smallFiles);

// --- command wrappers ----------------------------------------------------------

// Shell code that every wrapped command and every script of PackageMembers sources
// first, while the file exists ("$0" and "$@" are the command's). A test counts,
// fails or kills at a chosen command by writing it.
extern const char kHook[];
// Puts a wrapper in front of /bin/tar, /bin/mv, /bin/cp and /bin/rm that sources kHook
// and then runs the program.
void WrapCommands();
// A hook that numbers each command in kCount and logs it in kCommands, and at command
// number killAt (0: never) SIGKILLs the process group whose id is in kPgid.
void ArmCounter(int killAt);
// Removes the hook; the number of commands it counted.
int Disarm();
extern const char kCount[];
extern const char kPgid[];
extern const char kCommands[];

// --- trees -----------------------------------------------------------------

// Relative path -> "kind mode size hash" (links: their target), without following links.
using Snapshot = std::map<std::string, std::string>;
Snapshot TakeSnapshot(const std::string &root);
// Whether the files under dir are exactly files (no more, no other content); links and
// directories that only hold them are allowed.
::testing::AssertionResult HoldsExactly(const std::string &dir, const tavotest::FileMap &files);
// Total bytes of regular files under root.
unsigned long long TreeBytes(const std::string &root);
// Whether every payload file sits under dir with its content.
::testing::AssertionResult HoldsPayload(const std::string &dir, const tavotest::FileMap &payload);

// --- processes ---------------------------------------------------------------

// Runs fn in a child of its own process group; the child exits 0 when fn answered true.
pid_t ForkOperation(const std::function<bool()> &fn);
// SIGKILLs the child's whole group and waits until every member is gone.
// Answers whether the child itself died of the signal (false: it had ended already).
bool KillGroup(pid_t pid);
// Waits for the child; its exit status, or -1.
int WaitChild(pid_t pid);
// Whether the package lock can be taken at once (it is released again).
bool PackageLockFree();

// --- nested sandbox ------------------------------------------------------------

// What one library operation did in a sandbox of its own.
struct NestedResult {
    int exitStatus = -1;
    bool ok = false;   // the operation's answer
    int code = -1;     // the manager's result code
    std::string out;   // everything the run printed
    Snapshot written;  // upper-layer entries that a sandbox doing nothing does not have
    unsigned long long freeBefore = 0, freeAfter = 0;  // free bytes of /volume1
};

// Installs file (through the install entry, volume /volume1) in a nested
// sandbox built on the current one and reports what it wrote. With
// smallVolume ("16m") /volume1 there is a tmpfs of that size.
NestedResult InstallInNestedSandbox(const std::string &file, const char *smallVolume = nullptr);

// Whether an install of package name may write path (kind: the snapshot's value):
// its own trees, the library's temporary places, the logs, and the directories
// leading to them.
bool InstallMayWrite(const std::string &name, const std::string &path, const std::string &kind);
// What is wrong with an entry an install wrote as root (kind: the snapshot's
// value): a device, FIFO or socket, a setuid or setgid bit, an owner other than
// root. Empty when nothing is.
std::string UnsafeEntry(const std::string &kind);

}  // namespace reltest
