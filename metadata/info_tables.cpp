/*
 * Translates the words of package INFO files into the numbers the package code works with, and key
 * numbers back into text. Two global maps fill themselves in their constructors: one goes from an
 * INFO key number to its text, the other from a restart service name to its mask bits. The lookup
 * functions compare names exactly and answer with bits, and the two that take a space-separated
 * list OR the bits of its words together. An unknown word adds nothing, so 0 can stand for a null
 * pointer, an empty list, unknown names or a caught exception.
 */
#include <cstring>
#include <string_view>

#include "metadata/words.h"
#include "tavopkg/dependency_decl.h"
#include "tavopkg/info_file.h"
#include "tavopkg/package_manager.h"
#include "util/barrier.h"

static const char kLogSource[] = "pkgtool";

namespace TAVOPackageTool {

MappingPKGInfoFields::MappingPKGInfoFields() {
    // A text's place in this array is its key number, so the order must follow the PKG_INFO_
    // constants. The assert below compares lengths and would not notice two swapped texts.
    static const char *const kKeys[] = {
        "package",
        "version",
        "description",
        "displayname",
        "maintainer",
        "distributor",
        "arch",
        "model",
        "adminprotocol",
        "adminurl",
        "adminport",
        "firmware",
        "lmxuidir",
        "lmxappname",
        "checkport",
        "startable",
        "helpurl",
        "install_reboot",
        "install_dep_packages",
        "install_dep_services",
        "instuninst_restart_services",
        "startstop_restart_services",
        "start_dep_services",
        "checksum",
        "package_icon",
        "package_icon_120",
        "package_icon_256",
        "report_url",
        "support_center",
        "support_aaprofile",
        "support_url",
        "allow_altport",
        "extractsize",
        "install_conflict_packages",
        "support_conf_folder",
        "distributor_url",
        "maintainer_url",
        "silent_install",
        "silent_upgrade",
        "silent_uninstall",
        "install_type",
    };
    static_assert(sizeof kKeys / sizeof kKeys[0] == PKG_INFO_INSTALL_TYPE + 1,
                  "one text per INFO key number");
    for (int i = 0; i <= PKG_INFO_INSTALL_TYPE; ++i) emplace(i, kKeys[i]);
}

MappingPKGRestartServices::MappingPKGRestartServices() {
    emplace("applenetwork", DAEMON_INFO{PKG_RESTART_APPLENETWORK, 0});
    emplace("samba", DAEMON_INFO{PKG_RESTART_SAMBA, 0});
    emplace("cron", DAEMON_INFO{PKG_RESTART_CRON, 0});
    emplace("apache-web", DAEMON_INFO{PKG_RESTART_APACHE_WEB, 0});
    emplace("nfs", DAEMON_INFO{PKG_RESTART_NFS, 0});
    emplace("mdns", DAEMON_INFO{PKG_RESTART_MDNS, 0});
    // This row and the next carry a status value beside the mask; PMSConvMapRestartService reads
    // the mask alone.
    emplace("firewall", DAEMON_INFO{PKG_RESTART_FIREWALL, PKG_RESTART_STATUS_FIREWALL});
    emplace("apache-sys", DAEMON_INFO{PKG_RESTART_APACHE_SYS, PKG_RESTART_STATUS_APACHE_SYS});
}

// Both maps are filled during dynamic initialization, so a static initializer in another source
// file may run before them and must not look anything up here.
MappingPKGInfoFields g_MappingPKGInfoFields;
MappingPKGRestartServices g_MappingPKGRestartServices;

// Several names may share a bit: x86 and x64 both give PKG_ARCH_X86, so a bit does not lead back
// to one name.
uint32_t PMSGetArchBit(const std::string &name) try {
    // Views, so that most names are ruled out by their length: every INFO of
    // a listing names a few architectures.
    static const struct {
        std::string_view name;
        uint32_t bit;
    } kArch[] = {
        {"88f5281", PKG_ARCH_88F5281},
        {"powerpc", PKG_ARCH_POWERPC},
        {"ppc824x", PKG_ARCH_PPC824X},
        {"ppc854x", PKG_ARCH_PPC854X},
        {"ixp420", PKG_ARCH_IXP420},
        {"ppc853x", PKG_ARCH_PPC853X},
        {"88f6281", PKG_ARCH_88F628X},
        {"88f6282", PKG_ARCH_88F628X},
        {"x86", PKG_ARCH_X86},
        {"x64", PKG_ARCH_X86},
        {"bromolow", PKG_ARCH_BROMOLOW},
        {"cedarview", PKG_ARCH_CEDARVIEW},
        {"qoriq", PKG_ARCH_QORIQ},
        {"armadaxp", PKG_ARCH_ARMADAXP},
        {"armada370", PKG_ARCH_ARMADA370},
        {"armada375", PKG_ARCH_ARMADA375},
        {"ti816x", PKG_ARCH_TI816X},
        {"evansport", PKG_ARCH_EVANSPORT},
        {"catalina", PKG_ARCH_CATALINA},
        {"avoton", PKG_ARCH_AVOTON},
        {"baytrail", PKG_ARCH_BAYTRAIL},
        {"grantley", PKG_ARCH_GRANTLEY},
        {"broadwell", PKG_ARCH_BROADWELL},
        {"noarch", PKG_ARCH_NOARCH},
    };
    const std::string_view wanted(name);
    for (const auto &a : kArch)
        if (wanted == a.name) return a.bit;
    return 0;
} catch (...) {
    return PKG_ESCAPED(uint32_t(0));
}

namespace {

// These are dependency bits, a separate set from the restart bits: "apache-web" is a word in both,
// with a different constant in each, so the two masks must not be mixed.
uint32_t serviceBit(std::string_view name) {
    if (name == "apache-web") return PKG_DEP_SERVICE_APACHE_WEB;
    if (name == "php_disable_safe_exec_dir") return PKG_DEP_SERVICE_PHP_DISABLE_SAFE_EXEC_DIR;
    if (name == "ssh") return PKG_DEP_SERVICE_SSH;
    if (name == "pgsql") return PKG_DEP_SERVICE_PGSQL;
    return 0;
}

}  // namespace

uint32_t PMSGetServiceBit(const std::string &name) try { return serviceBit(name); } catch (...) {
    return PKG_ESCAPED(uint32_t(0));
}

uint32_t PackageManager::PMSExplodeServiceString(const char *szServices) try {
    if (!szServices) return 0;
    uint32_t mask = 0;
    // Repeats and order do not matter: "ssh pgsql ssh" gives PKG_DEP_SERVICE_SSH |
    // PKG_DEP_SERVICE_PGSQL.
    PMSForEachPiece(szServices, " ", [&mask](std::string_view svc) { mask |= serviceBit(svc); });
    return mask;
} catch (...) {
    return PKG_ESCAPED(uint32_t(0));
}

int PMSConvMapRestartService(const char *services) try {
    if (!services) return 0;
    uint32_t mask = 0;
    PMSForEachPiece(services, " ", [&mask](std::string_view key) {
        // find() leaves the map as it is for an unknown word, where operator[] would insert an
        // empty row.
        auto it = g_MappingPKGRestartServices.find(std::string(key));
        if (it != g_MappingPKGRestartServices.end()) mask |= it->second.serviceMask;
    });
    return static_cast<int>(mask);
} catch (...) {
    return PKG_ESCAPED(0);
}

}  // namespace TAVOPackageTool
