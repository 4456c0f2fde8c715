#pragma once

// Steps shared by fresh install, upgrade and uninstall.

#include <json/json.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "registry/journal.h"
#include "registry/registry_private.h"
#include "tavopkg/errcode.h"
#include "tavopkg/package_info.h"
#include "tavopkg/package_verdict.h"
#include "util/fs.h"
#include "util/raii.h"

namespace TAVOPackageTool {

class PackageManager;

namespace Lifecycle {

// Runs a file command (argv[0] is the program) through the package-log wrapper with the
// default option; command receives its printable command line. The program's result. A failed
// run is kept in mgr, when given, for the failure report (PMSRunLoggedFor).
int RunCommand(const PackageInfo &info, PKG_INSTALLATION_TYPE type,
               const std::vector<std::string> &argv, std::string *command = nullptr,
               PackageManager *mgr = nullptr);

// The environment of one lifecycle script run.
struct ScriptContext {
    const char *lang = nullptr;
    const std::string *logFile = nullptr;
    const Json::Value *wizard = nullptr;
    const char *volume = nullptr;
    const char *tpkFile = nullptr;
    const char *user = nullptr;
    std::string extractDir;                   // TAVOPKG_PKGINST_TEMP_DIR when not empty
    const std::string *oldVersion = nullptr;  // TAVOPKG_OLD_PKGVER when set
};

// Marks the start of step of the operation on name (PackageManager::setStep) at the step's
// place in the order of an install, upgrade or uninstall.
void Step(PackageManager &mgr, const std::string &name, const char *step);

// Whether the script at path would run (present, owner-executable, not empty).
bool HasScript(const std::string &path);
// Runs the script at path as program name through the wrapper with option 144; its result. A
// failed run is kept in mgr, when given, for the failure report.
int RunScript(const std::string &path, const char *name, const PackageInfo &info,
              PKG_INSTALLATION_TYPE type, const ScriptContext &ctx, PackageManager *mgr = nullptr);

// The package file that an install reads, several times and as root: the caller's file when no
// other user can change or replace it, else a private copy of what was opened. Then what was
// checked is what is extracted and run. Opened by PMSOpenPackageFile.
using PackageFile = HeldPackageFile;
// PMSKeepPackageFileOutOfReach for an install: false with the result set (279, 263) and logged,
// naming file, when the copy cannot be made whole.
bool KeepOutOfReach(PackageManager &mgr, const std::string &file, PackageFile &pf);
// The file install_package and upgrade_package, called by themselves, read: pf.path is file, or
// the private copy KeepOutOfReach made of it; false (result set) when the copy cannot be made. A
// file that cannot be opened is left to fail in the extraction, as it always did.
bool PackageFileToRead(PackageManager &mgr, const std::string &file, PackageFile &pf);

// What a fresh install or an upgrade is asked to do, and the new package's record.
struct InstallRequest {
    const std::string &file;
    const std::string &shownFile;  // the name the log gives file: the caller's, for a copy
    const std::string &volume;
    const std::string &root;
    std::string workDir;
    bool start;
    const Json::Value *wizard;
    const char *lang;
    const char *user;
    PackageInfo info;
    // Where package.tgz lies in file, found by PrepareWorkDir: it is read from there, not copied.
    uint64_t payloadOffset = 0;
    uint64_t payloadSize = 0;
    // The payload's reading also compares its MD5 with INFO's checksum; its warnings go here.
    bool checksum = false;
    std::function<void(const VerdictFinding &)> payloadFinding = nullptr;
};

// PackageManager::install_package and upgrade_package of the request (workDir: the working
// base + "/pkginstall").
bool InstallPackageFile(PackageManager &mgr, const InstallRequest &req);
bool UpgradePackageFile(PackageManager &mgr, const InstallRequest &req, bool stopDependants);

// The environment of the request's scripts, which may leave a message in logFile.
ScriptContext InstallScriptContext(const InstallRequest &req, const std::string &logFile);

// Runs an install or upgrade script when it would run. A non-zero result logs failText
// (given pkgName and the result) and sets 263; false only then.
bool RunInstallScript(PackageManager &mgr, const std::string &path, const char *name,
                      const PackageInfo &info, PKG_INSTALLATION_TYPE type, const ScriptContext &ctx,
                      const std::string &pkgName, const char *failText);

// Acquires the resources before the payload moves in; false (logged, 296) when that fails.
bool AcquireBeforeInstall(PackageManager &mgr, const InstallRequest &req);
// Acquires the resources after registration; a failure is logged and sets 296, and the caller
// decides whether it goes on.
void AcquireAfterInstall(PackageManager &mgr, const InstallRequest &req);

// Reloads the record, stores the icons and registers the package at target; false with 261
// or 263 (registerFailText logged with the name) set.
bool ReloadAndRegister(PackageManager &mgr, InstallRequest &req, PKG_INSTALLATION_TYPE type,
                       const std::string &target, const char *registerFailText);

// Removes an old target directory, or moves it into a fresh temporary directory when it cannot
// be removed; false (logged) when neither works.
bool RemoveOrMoveAside(const std::string &target, const PackageInfo &info,
                       PKG_INSTALLATION_TYPE type, const std::string &name);

// Where an upgrade keeps the old version's target and registry directory until the new
// version is registered: beside them, so that putting them aside or back is a rename.
std::string TargetAside(const std::string &target);
std::string RegistryAside(const std::string &name);
// Renames dir to aside (an older aside is removed first); false (logged) when it fails.
bool MoveAside(const std::string &dir, const std::string &aside, const PackageInfo &info,
               PKG_INSTALLATION_TYPE type);
// Renames aside back to dir, removing what stands at dir; false (logged) when it fails.
bool MoveBack(const std::string &aside, const std::string &dir, const PackageInfo &info,
              PKG_INSTALLATION_TYPE type);

// Records the entries of the unpacked payload (workDir/package) in workDir, so that what a
// script saved there later can be told apart from the payload.
bool WritePayloadList(const std::string &workDir);
std::set<std::string> ReadPayloadList(const std::string &workDir);
// Moves every entry under from that is not part of the payload into the same place under to,
// unless something is there already: what preupgrade saved goes back to the old version.
void RescueSaved(const std::string &from, const std::set<std::string> &payload,
                 const std::string &to);

// Whether dir holds entries that are not part of the payload.
bool HoldsSaved(const std::string &dir, const std::set<std::string> &payload);
// Removes from kept every file (or link) that target holds at the same place with the same
// content, and the directories that leaves empty: what stays is what differs.
void DropReplaced(const std::string &kept, const std::string &target);

// 279 when the file system of path has run out of room or inodes, else other.
PKG_ERRCODE NoSpaceOr(const std::string &path, PKG_ERRCODE other);

// Stores the icons that the package file's extraction put in dir in dir/INFO as Base64 keys;
// false (logged) when an icon cannot be encoded or stored.
bool StoreIcons(const std::string &dir, const std::string &name);

// Reloads info from dir (a script may have changed dir/INFO), extracting INFO and conf from the
// package file again when it no longer loads; false (logged, naming the file shownFile) when it
// still does not load.
bool ReloadInfo(const std::string &tpkFile, const std::string &shownFile, const std::string &dir,
                PackageInfo &info, PKG_INSTALLATION_TYPE type, const char *lang);

// The checks and extraction before an install or upgrade: the working directory, INFO, the
// record, architecture, the whole package, firmware limits and package.tgz. False with the
// result code set.
// Removes whatever is at the package's progress file and makes it afresh, empty and root's,
// before the first script of an install or upgrade that may write it.
void ResetProgressFile(const std::string &name);

// req.workDir names the place; the directory made there (a random suffix added) replaces it,
// req.info receives the record and req.payloadOffset and payloadSize the place of package.tgz
// (which is not extracted). With journal, the journal is filled from the record and
// saved once the record is loaded (false with 279 or 263 when it cannot be).
bool PrepareWorkDir(PackageManager &mgr, InstallRequest &req, PKG_INSTALLATION_TYPE type,
                    Journal *journal = nullptr);

// Reads the payload of req.file to its end without unpacking it, with the refusals of
// UnpackPayload (and the checksum of info, its record, when req.checksum); false with the
// result code set.
bool PayloadAccepted(PackageManager &mgr, const InstallRequest &req, const PackageInfo &info);

// Creates req.workDir/package and unpacks package.tgz into it, straight from the package file:
// inflated here into tar's standard input and checked on the way; false with the result code
// set (a refused payload as the verdict refuses it).
bool UnpackPayload(PackageManager &mgr, const InstallRequest &req, PKG_INSTALLATION_TYPE type);

// Removes path with what it holds in this process, no link followed, logged in the package log
// as a run of its own (rm is asked for what stays); 0 when nothing is left.
int RemoveLogged(const PackageInfo &info, PKG_INSTALLATION_TYPE type, const std::string &path);
// Removes path with what it holds (logged in the package log); nothing when it is absent.
void RemoveTree(const std::string &path);
// Removes a working directory an install or upgrade made.
void RemoveWorkDir(const std::string &workDir);
// The directory path lies in.
std::string ParentDir(const std::string &path);
// The registered record of name; false (info holding the name alone) when it does not load.
bool LoadRegisteredRecord(const std::string &name, PackageInfo &info);
// Makes name's enabled marker (logged when it cannot be made).
void SetEnabledMarker(const std::string &name);
// Gives back what AcquireBeforeInstall took for the operation of the journal.
void ReleaseBeforeInstall(const Journal &j);
// The registered package's files reach the disk before anything counts on them: the file
// systems of the registry and of target are synced and their directories too. False with 279 or
// 263 when that fails.
bool SyncInstalled(PackageManager &mgr, const std::string &name, const std::string &target);

// After an install or upgrade past its registration: a failure at postinst or postupgrade is
// recorded as an unfinished configuration (nothing starts it until it is finished), a success
// clears such a record. True when it recorded one.
bool NoteConfiguration(PackageManager &mgr, const Journal &j, bool ok,
                       const std::string &failedStep, bool startAfter);

// Starts what an install or upgrade installed (with list: those packages, as the upgrade stopped
// them). The install stands when the start fails: the parameter "start_failed" ({"code",
// "reason", "run"}) and the package log say why, and the start's result code stays.
void StartInstalled(PackageManager &mgr, PKG_INSTALLATION_TYPE type, const std::string &name,
                    const char *lang, const char *user, std::vector<std::string> *list);

// Whether info's name and version stand in relation op to other's (PackageBasicInfo::compare).
bool CompareRecords(const PackageInfo &info, const PackageInfo &other, PKG_VERSION_COMPOP op);

}  // namespace Lifecycle
}  // namespace TAVOPackageTool
