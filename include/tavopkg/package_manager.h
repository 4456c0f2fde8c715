#pragma once

// PackageManager: every operation on installed packages runs through it.
// Members are implemented by topic in the layer where the topic lives.
//
// How to read the comments below:
// - Errors: a member that answers bool (or a count) and fails leaves a result code in the
//   manager (getResult, PKG_ERRCODE in errcode.h; PMSGetResultName and PMSGetResultText give
//   its name and text) and may add message parameters (getMapParam, getJsonParam). Later
//   steps never overwrite the code an earlier failure set. Nothing throws.
// - The lock: only the members marked "Takes the package lock" take the machine-wide
//   package lock (waiting up to the seconds given). Each such call is one operation: the
//   first in a thread takes the lock and holds it until its end steps are done; whatever
//   runs inside it (a nested start or stop, a service restart, the recovery of an operation
//   cut short) borrows it and never releases it. Every other member takes no lock and may
//   run beside a lifecycle operation.
// - A manager is used by one thread at a time and is not copied.

#include <json/json.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "tavopkg/errcode.h"
#include "tavopkg/export.h"
#include "tavopkg/package_info.h"

namespace TAVOPackageTool {

class PackageManagerPrivate;
struct VerdictFinding;

// One report to the progress callback of an install, upgrade or uninstall.
struct InstallProgress {
    std::string name;  // the package
    // The step that begins: "check", "lock", "volume", "extract", "payload", "stop",
    // "preupgrade", "preuninst", "remove", "postuninst", "preinst", "resources", "move",
    // "register", "postinst", "postupgrade", "services", "start", "done".
    std::string step;
    double fraction;  // how far the operation is, from 0 to 1; never goes back
};
using InstallProgressCallback = std::function<void(const InstallProgress &)>;

// What install(file, options) is asked to do; the defaults are those of installTPK.
struct InstallOptions {
    std::string volume;                // the volume asked for; empty: the default volume
    bool start = false;                // start the package after a fresh install
    Json::Value wizard;                // the wizard answers (an object); null: none
    std::string lang;                  // language of texts and scripts; empty: none
    std::string user;                  // the user on whose behalf it runs; empty: none
    bool stopDependants = true;        // an upgrade may stop and restart the packages that need it
    InstallProgressCallback progress;  // called in the caller's thread as each step begins
    // The install reads package.tgz once, as it unpacks it. checksum: it also refuses one whose
    // MD5 is not INFO's checksum (the finding "checksum-stale", which --force of the tool
    // skips). payloadFinding: called in the caller's thread with the warnings of that reading.
    bool checksum = false;
    std::function<void(const VerdictFinding &)> payloadFinding;
};

class TAVOPKG_API PackageManager {
  public:
    // === metadata helpers (metadata/) ===
    // OR of the dependency-service bits of a blank-separated list; 0 for null.
    static uint32_t PMSExplodeServiceString(const char *szServices);

    // === core: result codes, parameters, lock (registry/) ===
    PackageManager();
    ~PackageManager();
    PackageManager(const PackageManager &) = delete;
    PackageManager &operator=(const PackageManager &) = delete;

    // Prepares the registry and rc directories and the system architecture; false with 263.
    bool init();
    // Stores code and clears the result data.
    void setResult(PKG_ERRCODE code);
    // Stores code with a copy of data.
    void setResult(PKG_ERRCODE code, Json::Value data);
    // The last result code.
    PKG_ERRCODE getResult() const noexcept;
    // The last result code; data receives its data.
    PKG_ERRCODE getResult(Json::Value &data) const;
    // Stores the integer message parameter.
    void setIntParam(unsigned int value) noexcept;
    // The integer message parameter.
    unsigned int getIntParam() const noexcept;
    // Adds a message parameter; the first value given for a key stays.
    void insertMapParam(std::string key, std::string value);
    // Adds a JSON message parameter as its text; first insertion wins.
    void insertJsonParam(std::string key, const Json::Value &value);
    // The parameter's text, empty when absent.
    std::string getMapParam(std::string key) const;
    // The parameter parsed back to JSON; the empty string value when absent.
    Json::Value getJsonParam(std::string key) const;
    // The manager's own package record.
    PackageInfo &getPackageInfoData() const noexcept;
    // Takes the machine-wide package lock, waiting up to wait seconds; false when another
    // process keeps it that long, or while the system stops packages for an upgrade or shuts
    // down. The manager that takes it owns it until its UnLock or its end; one that asks while
    // an operation or another manager of its thread holds it is granted it, and its UnLock
    // leaves that owner's lock alone. Another thread waits for it as another process does.
    [[nodiscard]] bool ExLock(int wait);
    // Releases the package lock when this manager took it; 0.
    int UnLock();
    // Creates a fresh uniquely named private temporary directory (mkdtemp, 0700) into out.
    bool makeTempDir(std::string &out);
    // Chooses a new unique temporary path for a script's message file and creates it there,
    // empty, root's, 0600; the previous one and the last one (with the manager) are removed.
    std::string getRandomLogFilePath();
    // The path chosen by the last getRandomLogFilePath, or empty.
    std::string getLogFilePath() const;
    // The step the last install, upgrade or uninstall of this manager reached (see
    // InstallProgress); after a failure, the step that failed. Empty before any.
    std::string getLastStep() const;
    // Records that the operation on name begins step, and tells the progress callback of the
    // running install(file, options), if any. Used by the library's lifecycle steps.
    void setStep(const std::string &name, const std::string &step, double fraction);

    // === status and control script (registry/) ===
    // Path of the control script of an installed package; empty with the result set.
    std::string getServiceScript(const std::string &name, PackageInfo &info);
    // Whether the running state could be determined; running receives it.
    bool getServiceStatus(const std::string &name, bool &running, bool runScript);
    // The package status number (0 running, 1..4 stopped kinds, 150, 255..259).
    int getPkgStatus(const std::string &name);
    // Coarse status into out (0 not installed, 1 stopped, 3 running, 5 broken); false when unknown.
    bool getPkgRoughStatus(const std::string &name, int &out);
    // The control script's log text.
    std::string getPackageLog(const std::string &name);
    // Whether the installed package carries the enabled marker.
    bool isServiceEnabled(const char *name);
    // Whether the registry directory holds the enabled marker; the flag is left unchanged.
    bool hasEnableConf(const std::string &dir, bool &unused);
    // The bits of mask whose system services are not available.
    static uint32_t checkServiceStarted(uint32_t mask);
    // out becomes the array of the service names of mask.
    static void parseService(uint32_t mask, Json::Value &out);
    // Whether the package may be started right after its install.
    static bool canPackageRunAfterInstall(const PackageInfo &info);
    // Whether the firmware's limits let the package run; false with 259, 264, 265 or 266.
    bool CanPackageStartInThisFirmware(const PackageInfo &info);

    // === queries (registry/) ===
    // Loads the record of the package directory dir, with its script mask and uninstall wizard
    // flag.
    static bool getPackageInfoByPath(const char *dir, PackageInfo &info,
                                     const char *lang = nullptr);
    // getPackageInfoByPath on root + "/" + name.
    static bool getPackageInfoByPathAndName(const char *root, const std::string &name,
                                            PackageInfo &info, const char *lang = nullptr);
    // The record of an installed package.
    static bool getInstallPackageInfo(const std::string &name, PackageInfo &info,
                                      const char *lang = nullptr);
    // The record of an installed package; result 0 or 255.
    bool getPackageInfo(const std::string &name, PackageInfo &info, const char *lang = nullptr);
    // One record per name, in order; false when any failed.
    bool getPackageInfo(const std::vector<std::string> &names, std::vector<PackageInfo> &out,
                        const char *lang = nullptr);
    // Name-keyed snapshot of the installed packages.
    static PackageBasicInfoMap enumPackageMap();
    // Installed packages on one of the volumes (all when the set is empty).
    std::vector<std::string> enumPackages(const std::set<std::string> &volumes);
    // Installed packages on the volume (all when null).
    std::vector<std::string> enumPackages(const char *volume);
    // Records of the installed packages keyed by package name.
    static void enumPackageInfoMap(std::map<std::string, PackageInfo> &out,
                                   const char *lang = nullptr);
    // Records of the packages under dir; unreadable ones go to broken (result 294).
    bool enumPackageInfoByPath(const char *dir, std::vector<PackageInfo> &out,
                               std::vector<std::string> &broken, const char *lang = nullptr);
    // Records of the installed packages.
    void enumPackageInfo(std::vector<PackageInfo> &out, const char *lang = nullptr);
    // The record of a package file, read from a temporary extraction.
    bool queryPackageFileInfo(const std::string &path, PackageInfo &info,
                              PKG_INSTALLATION_TYPE type, const char *lang = nullptr);
    // Wizard pages of an installed package from its wizard file named file.
    bool readUIFile(const std::string &file, const std::string &name, PackageInfo &info,
                    const char *lang) const;
    // Wizard pages of an installed package for the operation type.
    bool readUIFile(PKG_INSTALLATION_TYPE type, const std::string &name, PackageInfo &info,
                    const char *lang) const;
    // Wizard pages of a package file for the operation type; always true.
    bool parseUIFile(const std::string &tpk, const std::string &dir, PKG_INSTALLATION_TYPE type,
                     PackageInfo &info, const char *lang);

    // === script environment (registry/) ===

    // === registration, archive checks, AppArmor, firmware (registry/) ===
    // Moves an extracted package's metadata into the registry and links target and etc.
    bool registerPackage(PKG_INSTALLATION_TYPE type, PackageInfo &info,
                         const std::string &extractDir, const std::string &target);
    // Whether the package file's payload archive has the expected MD5 (null: nothing to check).
    bool verifyPackageTgzFile(const std::string &path, const char *checksum);
    // Whether the system confines the web server with AppArmor; cached once known.
    bool isAppArmorSupported();
    // Loads (true) or unloads the packages' AppArmor profiles; -1 when an include cannot be
    // prepared.
    int ReloadPackageListAppArmor(const std::vector<PackageInfo> &pkgs, bool load);

    // === dependency checks and orders (dependency/) ===
    // Whether the package counts as running (no control script counts as running).
    bool isStarted(const std::string &name);
    // True when no active installed package depends on name; names gets the active ones.
    bool areDependentPackageStop(std::string name, const char *lang, std::string &names);
    // True when no installed package declares a dependency on name; names gets their display names.
    static bool arePackagesDepended(std::string name, const char *lang, std::string &names);
    // As above; appends the dependants' package names to names.
    static bool arePackagesDepended(std::string name, const char *lang,
                                    std::vector<std::string> &names);
    // Always true; names gets the installed packages that conflict with self.
    static bool arePackagesConflict(PackageBasicInfo self, const DepPkgVector &conflicts,
                                    std::string &names, const char *lang);
    // True when every declaration is installed at an acceptable version and running.
    bool arePackagesInstallAndStart(const DepPkgVector &deps, Json::Value &missing,
                                    std::string &names, const char *lang);
    // Stop order of pkgs (all installed when null); false on a cycle, order untouched.
    bool topologicalSortPkgs(std::vector<PackageInfo> *pkgs, std::vector<std::string> &order);
    // True when the installed packages together with pkg cannot be ordered.
    bool hasCycle(const PackageInfo &pkg);
    // Stop order of all installed packages.
    bool getDependencyOrder(std::vector<std::string> &order);
    // Active packages that must stop before name, in stop order, name last.
    bool getDependencyOrder(const char *name, std::vector<std::string> &order, bool useEnabled);
    // list gets {"name", "id"} of the startable packages to stop before name; true when none.
    bool getDepPkgListStop(std::string name, const char *lang, Json::Value &list);

    // === start and stop, bulk, service restarts (service/) ===
    // Starts (on) or stops name with the running packages that depend on it; true when name's
    // own action succeeded. list: the order to use instead of the computed one. Errors: 272 or
    // 273 when the control script failed, 260 (services missing), 275 (lock), 255, 150.
    // Takes the package lock (180 s).
    [[nodiscard]] bool serviceControl(PKG_INSTALLATION_TYPE type, const std::string &name, bool on,
                                      const char *lang, const char *user,
                                      std::vector<std::string> *list, bool withDependants);
    // serviceControl as a plain user start or stop, with the dependants.
    [[nodiscard]] bool serviceControl(const std::string &name, bool on, const char *unused);
    // Stops name with its dependants and, when that succeeded, starts them again. Takes the
    // package lock (180 s) for each half.
    [[nodiscard]] bool serviceControlRestart(const std::string &name);
    // Starts or stops one package through its control script; true when the script answered 0.
    [[nodiscard]] bool serviceControlAction(PKG_INSTALLATION_TYPE type, const std::string &name,
                                            bool on, const char *lang, const char *user,
                                            MSG_TYPE msg);
    // After a stop: removes the desktop link and enabled marker (not at boot) and releases
    // resources.
    void removePkgResources(PKG_INSTALLATION_TYPE type, const PackageInfo &info);
    // Starts (boot) or stops (shutdown) every package that should run; verbose reports on stdout.
    // Takes the package lock (180 s), and goes on without it when it is refused.
    [[nodiscard]] bool serviceControlOnOffALL(bool on, bool verbose);
    // Starts or stops the enabled packages that need one of the system services. Takes the
    // package lock as serviceControlOnOffALL does.
    [[nodiscard]] bool serviceControlByService(const std::vector<uint32_t> &services, bool on,
                                               bool verbose);
    // Appends to out the enabled packages that need one of the system services.
    void getDepServicePkgs(const std::vector<uint32_t> &services, std::vector<PackageInfo> &out);
    // Reloads or restarts the system services of mask (0: the current record's) after type.
    bool RestartServices(PKG_INSTALLATION_TYPE type, unsigned long long mask);
    // Reloads or restarts the services of mask; false with 271 and parameter "services".
    bool RestartServicesAction(unsigned long mask);
    // Combined start/stop restart mask of the packages (the last one is the current record).
    unsigned long long findRestartServices(const std::vector<std::string> &packages);

    // === install, upgrade, uninstall, checks, volumes (lifecycle/) ===
    // Installs a package that is not installed yet from file onto volume; root is the volume's
    // package root, workBase the working base. False with the result code set (270 installed
    // already, 261, 263 a script or file step, 296, 275). Takes the package lock (180 s).
    // Callers use install(), which chooses the volume and the mode.
    [[nodiscard]] bool install_package(const std::string &file, const std::string &volume,
                                       const std::string &root, const std::string &workBase,
                                       bool start, const Json::Value *wizard, const char *lang,
                                       const char *user);
    // Keeps info as the last installed package and stores the default notification settings.
    bool post_install(const PackageInfo &info);
    // Replaces the installed package by the version in file; start: treat it as running.
    // False with the result code set (267 older, 269 dependants, 263, 261, 296, 297, 275).
    // Takes the package lock (180 s). Callers use install().
    [[nodiscard]] bool upgrade_package(const std::string &file, const std::string &volume,
                                       const std::string &root, const std::string &workBase,
                                       bool start, const Json::Value *wizard, const char *lang,
                                       const char *user, bool stopDependants);
    // Removes an installed package (type PKG_UNINSTALL), or the old version during an upgrade.
    // False with 268 (parameter "deppkg") while packages depend on it unless force, 255, 263,
    // 297; a failing preuninst refuses it. Takes the package lock (180 s).
    [[nodiscard]] bool uninstall(const std::string &name, const Json::Value *wizard,
                                 const char *lang, PKG_INSTALLATION_TYPE type, bool force,
                                 const char *user);
    // Uninstalls the named packages in dependency order; true when every one was removed.
    // Takes the package lock for each, as uninstall does.
    [[nodiscard]] bool uninstallPKGs(const std::vector<std::string> &names, bool toStdout);
    // The volume (or "/usr/local/packages") that receives the package; platform error on false.
    static bool GetAppStoreVolume(const PackageInfo &info, const char *volume, uint64_t size,
                                  std::string &out);
    // Whether some place can receive the package file; platform error on false.
    static bool CheckVolume(const char *file, const PackageInfo &info);
    // The signature check of a package file: 287 accepted, 288..293 refused or failed.
    PKG_ERRCODE verifyPackageSignature(const char *file);
    // -1 not installed (result 255) or unreadable, 0 same version, 1 newer, 2 older.
    int compareWithInstallPkgInfo(const PackageInfo &info);
    // Whether the package may be installed here; false with the result code set.
    bool checkPkgInfoCanInstall(const PackageInfo &info, const char *lang);
    // Installs, upgrades or replaces the package of file; false with the result code set
    // (150 not a package file, 274, 275 lock, 257 or 279 volume, 288..293 signature, then what
    // the install, upgrade or uninstall set; getLastStep names the step that failed). Takes
    // the package lock (waits up to 180 s) and releases it at the end. Refuses what the verdict
    // on the file refuses (PMSJudgePackageFile), with its code, but for the forcible findings
    // (dependencies, conflicts, firmware version, ...), which it never asks: see
    // checkBeforeInstall.
    [[nodiscard]] bool install(const char *user, const std::string &file, const std::string &volume,
                               bool start, const Json::Value *wizard, const char *lang,
                               bool stopDependants);
    // The same with its arguments in one record, and a progress callback. Takes the package
    // lock as above; the callback runs in the caller's thread while the lock is held.
    [[nodiscard]] bool install(const std::string &file, const InstallOptions &options);
    // The checks before installing the package record info (read from its file): firmware
    // version and limits, admin port, conflicts, system services, downgrade (as
    // checkPkgInfoCanInstall), then architecture and model (258) and the dependencies, which
    // must be installed at a fitting version and running (263 with the parameters "missing"
    // and "stopped", JSON arrays of names, and "message_key"). False with the result code and
    // parameters of the first check that fails. Takes no lock and changes nothing.
    bool checkBeforeInstall(const PackageInfo &info, const char *lang);
    // install() with no start, no wizard answers, no language, dependants may be stopped.
    // Takes the package lock as install() does.
    [[nodiscard]] bool installTPK(const char *user, std::string file, const std::string &volume);

    // === dependency order from the server catalogue (server/) ===
    // out = name and its transitive dependencies from the maker's catalogue, in stop order.
    bool getAncestryDepOrderByServer(const char *name, const char *lang,
                                     std::vector<PackageInfo> &out);
    // pkgs = name and its ancestry among pkgs in stop order; order gets the names.
    bool getAncestryDependencyOrder(const char *name, std::vector<PackageInfo> &pkgs,
                                    std::vector<std::string> &order);

  private:
    std::string logFilePath;
    std::unique_ptr<PackageManagerPrivate> d;
};

// mgr.enumPackageInfoByPath with the icons (package_icon, package_icon_120, package_icon_256)
// left empty: for listings that show none. The same packages load, fail or are broken, and
// every other field is as that load fills it.
TAVOPKG_API bool PMSEnumPackageInfoWithoutIcons(PackageManager &mgr, const char *dir,
                                                std::vector<PackageInfo> &out,
                                                std::vector<std::string> &broken,
                                                const char *lang = nullptr);

// Asks the lifecycle operation under way in this process to stop at its next step boundary; safe
// to call from a signal handler. Before the operation's point of no return what it did is
// undone (the answer is false with 263 and the parameter "reason"); after it the operation
// finishes. The wish ends with the operation; the lock wait of one that has not begun ends too.
TAVOPKG_API void PMSCancelOperation();
// Whether such a wish is pending.
TAVOPKG_API bool PMSOperationCancelled();

}  // namespace TAVOPackageTool
