#pragma once

// Per-package system resources: a package declares them in conf/resource,
// workers set them up at fixed moments of its life and record what they did
// in conf/resource.own, so that the matching moment can take them down again.

#include <json/json.h>

#include <memory>
#include <string>

#include "tavopkg/export.h"
#include "tavopkg/package_info.h"

namespace TAVOPackageTool {
namespace Resource {

// The moment of a package's life at which a worker acts.
enum TIMING {
    TIMING_PREINST_POSTUNINST = 0,  // before the payload moves in / after uninstall
    TIMING_POSTINST_PREUNINST = 1,  // after registration / before uninstall
    TIMING_START_STOP = 2,          // at start / at stop
};

// What every worker call learns about the package.
struct TAVOPKG_API RuntimeInfo {
    std::string name;    // package name
    std::string target;  // the target directory as the worker must see it
};

// One kind of system resource. Results: 0 success, 1 failure with the
// platform error set.
class TAVOPKG_API WorkerIface {
  public:
    virtual ~WorkerIface();
    // Sets up what decl asks for and records it in record.
    virtual int Acquire(const RuntimeInfo &info, const Json::Value *wizard, const Json::Value &decl,
                        Json::Value &record) = 0;
    // Undoes a (possibly partial) acquisition from record.
    virtual int Rollback(const RuntimeInfo &info, const Json::Value *wizard,
                         Json::Value &record) = 0;
    // Takes down what record says was set up.
    virtual int Release(const RuntimeInfo &info, const Json::Value *wizard,
                        Json::Value &record) = 0;
};

// A row of the worker table; the table ends with a row whose name is null.
struct WorkerEntry {
    const char *name;          // member name in conf/resource and conf/resource.own
    TIMING timing;             // the one moment this worker acts
    WorkerIface *(*create)();  // a new worker owned by the caller, or null
};

// The worker table, fixed at build time.
TAVOPKG_API extern const WorkerEntry g_Workers[];

// Links package files into /usr/local/libexec/<event>/ while the package runs.
class TAVOPKG_API SDKPlugin : public WorkerIface {
  public:
    // Links every legal declared plug-in; 1 on a malformed declaration or a failed mkdir/symlink.
    int Acquire(const RuntimeInfo &info, const Json::Value *wizard, const Json::Value &decl,
                Json::Value &record) override;
    // Same as Release.
    int Rollback(const RuntimeInfo &info, const Json::Value *wizard, Json::Value &record) override;
    // Removes every recorded link; 1 only when the record's list is not an array.
    int Release(const RuntimeInfo &info, const Json::Value *wizard, Json::Value &record) override;
};

// Sets up what the package declares for timing; dir empty means the installed package.
TAVOPKG_API bool Acquire(TIMING timing, const PackageInfo &info, const Json::Value *wizard,
                         const std::string &dir);
// Takes down what the owned-resource record says was set up for timing.
TAVOPKG_API bool Release(TIMING timing, const PackageInfo &info, const Json::Value *wizard,
                         const std::string &dir);
// Moves the installed package's owned-resource record aside (true when there was none).
TAVOPKG_API bool BackupResourceFile(const PackageInfo &info);
// Copies the record moved aside by this process into dir's conf (true when there was none).
TAVOPKG_API bool RestoreResourceFile(const PackageInfo &info, const std::string &dir);
// Where process pid keeps the record of package name while it upgrades it.
TAVOPKG_API std::string BackupResourcePath(const std::string &name, long pid);
// Puts the record that process pid moved aside back into the installed package's conf
// (true when there was none), and removes the backup.
TAVOPKG_API bool RestoreResourceBackup(const PackageInfo &info, long pid);
// Removes the record moved aside by this process, once the upgrade no longer needs it.
TAVOPKG_API void DropResourceBackup(const PackageInfo &info);

namespace Util {

// True, with out = base + the resolved remainder, when base/rel resolves strictly inside base.
TAVOPKG_API bool ResolveRelPath(const std::string &base, const std::string &rel, std::string &out);
// ResolveRelPath without the result path.
TAVOPKG_API bool IsLegalRelPath(const std::string &base, const std::string &rel);
// The volume path on which info's target lies.
TAVOPKG_API bool ResolveVolPath(const RuntimeInfo &info, std::string &out);

}  // namespace Util
}  // namespace Resource
}  // namespace TAVOPackageTool
