#pragma once

// The package record and the small records and enumerations that travel
// with it. Plain value types: copies are deep, nothing is shared.

#include <json/json.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "tavopkg/export.h"

namespace TAVOPackageTool {

// Relation that a declaration requires between an installed version and its own.
// The enums have a fixed int type: callers pass values outside the table too.
enum PKG_VERSION_COMPOP : int {
    PKG_VERSION_ANY = 0,
    PKG_VERSION_EQ = 1,  // "="
    PKG_VERSION_GT = 2,  // ">"
    PKG_VERSION_LT = 3,  // "<"
    PKG_VERSION_GE = 4,  // ">="
    PKG_VERSION_LE = 5,  // "<="
};

// The operation under way; bits, never combined.
enum PKG_INSTALLATION_TYPE : int {
    PKG_NONE = 0,
    PKG_INSTALL = 1,
    PKG_UPGRADE = 2,
    PKG_UNINSTALL = 4,
    PKG_START = 8,
    PKG_STOP = 16,
    PKG_RESTART = 32,
};

// Whether a start or stop of one package notifies the administrators.
enum MSG_TYPE : int {
    MSG_TYPE_NONE = 0,
    MSG_TYPE_SILENT = 1,
    MSG_TYPE_NOTIFY = 2,
};

// Key numbers of the INFO file; g_MappingPKGInfoFields gives their texts.
enum PKG_INFO_TYPE : int {
    PKG_INFO_PACKAGE = 0,
    PKG_INFO_VERSION = 1,
    PKG_INFO_DESCRIPTION = 2,
    PKG_INFO_DISPLAYNAME = 3,
    PKG_INFO_MAINTAINER = 4,
    PKG_INFO_DISTRIBUTOR = 5,
    PKG_INFO_ARCH = 6,
    PKG_INFO_MODEL = 7,
    PKG_INFO_ADMINPROTOCOL = 8,
    PKG_INFO_ADMINURL = 9,
    PKG_INFO_ADMINPORT = 10,
    PKG_INFO_FIRMWARE = 11,
    PKG_INFO_LMXUIDIR = 12,
    PKG_INFO_LMXAPPNAME = 13,
    PKG_INFO_CHECKPORT = 14,
    PKG_INFO_STARTABLE = 15,
    PKG_INFO_HELPURL = 16,
    PKG_INFO_INSTALL_REBOOT = 17,
    PKG_INFO_INSTALL_DEP_PACKAGES = 18,
    PKG_INFO_INSTALL_DEP_SERVICES = 19,
    PKG_INFO_INSTUNINST_RESTART_SERVICES = 20,
    PKG_INFO_STARTSTOP_RESTART_SERVICES = 21,
    PKG_INFO_START_DEP_SERVICES = 22,
    PKG_INFO_CHECKSUM = 23,
    PKG_INFO_PACKAGE_ICON = 24,
    PKG_INFO_PACKAGE_ICON_120 = 25,
    PKG_INFO_PACKAGE_ICON_256 = 26,
    PKG_INFO_REPORT_URL = 27,
    PKG_INFO_SUPPORT_CENTER = 28,
    PKG_INFO_SUPPORT_AAPROFILE = 29,
    PKG_INFO_SUPPORT_URL = 30,
    PKG_INFO_ALLOW_ALTPORT = 31,
    PKG_INFO_EXTRACTSIZE = 32,
    PKG_INFO_INSTALL_CONFLICT_PACKAGES = 33,
    PKG_INFO_SUPPORT_CONF_FOLDER = 34,
    PKG_INFO_DISTRIBUTOR_URL = 35,
    PKG_INFO_MAINTAINER_URL = 36,
    PKG_INFO_SILENT_INSTALL = 37,
    PKG_INFO_SILENT_UPGRADE = 38,
    PKG_INFO_SILENT_UNINSTALL = 39,
    PKG_INFO_INSTALL_TYPE = 40,
};

// Bits of install_dep_services and start_dep_services.
enum : uint32_t {
    PKG_DEP_SERVICE_APACHE_WEB = 0x1,
    PKG_DEP_SERVICE_PHP_DISABLE_SAFE_EXEC_DIR = 0x4,
    PKG_DEP_SERVICE_SSH = 0x8,
    PKG_DEP_SERVICE_PGSQL = 0x10,
};

// Bits of archMask; several names share a bit.
enum : uint32_t {
    PKG_ARCH_UNKNOWN = 0x1,  // system architecture not in the table
    PKG_ARCH_POWERPC = 0x2,
    PKG_ARCH_PPC824X = 0x4,
    PKG_ARCH_PPC854X = 0x8,
    PKG_ARCH_IXP420 = 0x10,
    PKG_ARCH_PPC853X = 0x20,
    PKG_ARCH_88F5281 = 0x40,
    PKG_ARCH_88F628X = 0x80,  // 88f6281, 88f6282
    PKG_ARCH_X86 = 0x100,     // x86, x64
    PKG_ARCH_BROMOLOW = 0x200,
    PKG_ARCH_CEDARVIEW = 0x400,
    PKG_ARCH_QORIQ = 0x800,
    PKG_ARCH_ARMADAXP = 0x1000,
    PKG_ARCH_ARMADA370 = 0x2000,
    PKG_ARCH_TI816X = 0x4000,
    PKG_ARCH_EVANSPORT = 0x8000,
    PKG_ARCH_CATALINA = 0x10000,
    PKG_ARCH_AVOTON = 0x20000,
    PKG_ARCH_ARMADA375 = 0x40000,
    PKG_ARCH_BAYTRAIL = 0x80000,
    PKG_ARCH_GRANTLEY = 0x100000,
    PKG_ARCH_BROADWELL = 0x200000,
    PKG_ARCH_NOARCH = 0x3fffff,
};

// serviceMask bits of the restartable services (instuninst_ and
// startstop_restart_services), and the status bits of the network-service answer.
enum : uint32_t {
    PKG_RESTART_APPLENETWORK = 0x00000001,
    PKG_RESTART_SAMBA = 0x00000004,
    PKG_RESTART_CRON = 0x00000008,
    PKG_RESTART_APACHE_WEB = 0x00000040,
    PKG_RESTART_NFS = 0x00008000,
    PKG_RESTART_MDNS = 0x00020000,
    PKG_RESTART_FIREWALL = 0x40000000,
    PKG_RESTART_APACHE_SYS = 0x80000000,

    PKG_RESTART_STATUS_FIREWALL = 0x04000000,
    PKG_RESTART_STATUS_APACHE_SYS = 0x00000200,
};

// A package name with a version and a relation.
struct TAVOPKG_API PackageBasicInfo {
    std::string name;
    std::string version;  // may be empty
    PKG_VERSION_COMPOP op = PKG_VERSION_ANY;
    bool hasReportUrl = false;

    // True when the names are equal and this version stands in relation op to other's.
    bool compare(const PackageBasicInfo &other, PKG_VERSION_COMPOP op) const;
};

// Dependency or conflict declarations, in the order read, duplicates kept.
class TAVOPKG_API DepPkgVector : public std::vector<PackageBasicInfo> {
  public:
    // Appends a declaration; refuses (false) the name "Python".
    bool pushDepPkg(std::string name, std::string version, PKG_VERSION_COMPOP op);
    // Writes the list as a dependency object; null for an empty list.
    void toJSON(Json::Value &out) const;
};

// Name-keyed snapshot of installed packages.
class TAVOPKG_API PackageBasicInfoMap : public std::map<std::string, PackageBasicInfo> {
  public:
    // Inserts under name; an existing entry is kept (first insertion wins).
    void insertPackagae(std::string name, std::string version, bool hasReportUrl,
                        PKG_VERSION_COMPOP op);
};

// The one record of a package: installed, in a package file or in a catalogue.
struct TAVOPKG_API PackageInfo {
    std::string package;
    std::string version;
    std::string description;
    std::string description_enu;
    std::string maintainer;
    std::string maintainer_url;
    std::string distributor;
    std::string distributor_url;
    std::string adminurl;
    std::string displayname;
    std::string license;
    std::string lmxuidir;
    std::string lmxappname;
    std::string helpurl;
    std::string checksum;
    std::string package_icon;
    std::string package_icon_120;
    std::string package_icon_256;
    std::string report_url;
    bool hasReportUrl = false;
    bool support_center = false;
    bool support_aaprofile = false;
    std::string targetVolume;
    std::string support_url;
    std::vector<std::string> adminprotocol;
    uint32_t instuninst_restart_services = 0;
    uint32_t startstop_restart_services = 0;
    uint32_t install_dep_services = 0;
    uint32_t start_dep_services = 0;
    int32_t adminport = 0;
    int32_t scriptMask = 0;
    uint32_t archMask = 0;
    bool checkport = true;
    bool startable = true;
    bool install_reboot = false;
    bool hasUninstallWizard = false;
    std::vector<std::string> arch;
    std::vector<std::string> model;
    int32_t firmwareMajor = 0;
    int32_t firmwareMinor = 0;
    int32_t firmwareBuild = 0;
    DepPkgVector install_dep_packages;
    DepPkgVector install_conflict_packages;
    Json::Value wizardUI;
    int64_t extractsize = 0;
    bool support_conf_folder = false;
    bool silent_install = false;
    bool silent_upgrade = false;
    bool silent_uninstall = false;
    std::string install_type;
    std::string link;
    uint64_t size = 0;
    uint32_t type = 0;
    std::string md5;
};

// Text of an operation type; "(system) trigger" for none or unknown values. Never null.
TAVOPKG_API const char *parseInstallTypeToStr(PKG_INSTALLATION_TYPE type);

}  // namespace TAVOPackageTool
