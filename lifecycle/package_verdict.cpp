// The one verdict on a package file: the file itself (registry/package_diagnosis.cpp), its
// record, its signature and what this machine makes of it, in the order the install meets them.

#include "tavopkg/package_verdict.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <tavoplatform/error.h>
#include <tavoplatform/keyfile.h>
#include <tavoplatform/misc.h>
#include <tavoplatform/volume.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "lifecycle/package_verdict.h"
#include "registry/package_archive.h"
#include "registry/registry_private.h"
#include "tavopkg/errcode.h"
#include "tavopkg/info_file.h"
#include "tavopkg/install_checks.h"
#include "tavopkg/package_manager.h"
#include "tavopkg/registry_paths.h"
#include "tavopkg/script_env.h"
#include "util/barrier.h"
#include "util/fs.h"
#include "util/log.h"
#include "util/raii.h"

namespace TAVOPackageTool {

// Judges a package file ahead of the install and returns sorted findings with the result code they
// lead to. PMSJudgePackageFile holds the file open, has its members judged, copies the record out
// of them, then adds the signature, the record checks, the cycle, the mode and the space. The
// record gates all that follows the signature, and the mode must be settled before the space is
// judged. Findings carry a rank until they are sorted, and PMSVerdictRefusal picks the first
// error. JudgeForInstall reuses the same judgement for the install and hands its first refusal to
// the manager through FailWith.
static const char kLogSource[] = "pkgverdict";

namespace Lifecycle {

namespace {

// Compared with the platform's last error when GetAppStoreVolume fails: this value gives
// PKG_ERR_NO_SPACE, another one PKG_ERR_VOLUME.
const int kErrNoSpace = 0x2900;
// Margin that judgeSpace adds to the size when it looks for any volume with room.
const uint64_t k10MiB = 10485760ULL;

// Where a finding stands among the errors: the order in which the install meets them.
enum Rank {
    kFile = 10,       // the file itself
    kChecksum = 11,   // a stale checksum (the tool refuses it unless forced)
    kSignature = 20,  // the signature at the trust level
    kRecord = 30,     // the pre-install checks of the record, in their own order
    kCycle = 40,      // a dependency cycle
    kSpace = 50,      // the volume and its room
    kNotes = 90,      // warnings about what the install will do
};

// The rank orders findings among errors and among warnings separately, because every error sorts
// ahead of every warning: a kCycle error (40) still comes before a kFile warning (10).
struct Ranked {
    int rank;
    VerdictFinding f;
};

// Sets machine to true, which suits findings about this system. Callers that report on the file
// itself must set it back to false, because PMSJudgePackageFile counts just the errors with
// machine false when it decides whether the file is refused.
VerdictFinding finding(const char *id, int code, bool forcible, const std::string &cause,
                       const std::string &fix) {
    VerdictFinding f = PMSVerdictFinding(id, code, cause, fix);
    f.forcible = forcible;
    f.machine = true;
    return f;
}

// Messages form one flat array in which a text key is followed by its argument, if it has one. The
// same finding is returned, so a caller can append a further argument behind the first.
VerdictFinding &withMessage(VerdictFinding &f, const char *key, const std::string *arg = nullptr) {
    f.messages.append(key);
    if (arg) f.messages.append(*arg);
    return f;
}

// The separator goes in front of a word once out holds something, so {"a", "b"} with ", " gives
// "a, b" and an empty list gives an empty text.
std::string joined(const std::vector<std::string> &words, const char *sep = " ") {
    std::string out;
    for (const std::string &w : words) out += (out.empty() ? "" : sep) + w;
    return out;
}

// Copies the member's bytes from the held archive into a new file. pread takes its own offset, so
// the descriptor's position stays where it was for other readers. A member of size 0 leaves an
// empty file and succeeds.
bool writeMember(int fd, const Archive::Member &m, const std::string &to) {
    // O_EXCL makes an existing file an error, so an archive that lists INFO twice fails in
    // readRecord instead of having the second copy replace the first.
    Util::Fd out(open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out) return false;
    std::vector<char> buf(1 << 16);
    for (uint64_t done = 0; done < m.size;) {
        // The last chunk is cut to what is left: a member of 100000 bytes is read as 65536 and
        // then 34464, without running into the next member.
        const size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), m.size - done));
        const ssize_t r = pread(fd, buf.data(), n, static_cast<off_t>(m.offset + done));
        if (r < 0 && errno == EINTR) continue;
        // Zero means that the archive ended before the member's stated size, which fails just like
        // a read error.
        if (r <= 0) return false;
        // write may take fewer bytes than offered, so the rest of the chunk is offered again until
        // w reaches r.
        for (ssize_t w = 0; w < r;) {
            const ssize_t k = write(out.get(), buf.data() + w, static_cast<size_t>(r - w));
            if (k < 0 && errno == EINTR) continue;
            if (k <= 0) return false;
            w += k;
        }
        done += static_cast<uint64_t>(r);
    }
    return true;
}

// The record as the install reads it (INFO and conf), from the members themselves: nothing is
// extracted by tar and nothing reaches the package log.
bool readRecord(const HeldPackageFile &h, const std::vector<Archive::Member> &members,
                const char *lang, PackageInfo &info) {
    Util::TempDir dir("/tmp/tavopkg-verdict.");
    if (!dir) return false;
    const std::string &base = dir.path();
    // Members are written under their archive paths, and writeMember makes no directories, so both
    // must exist before the loop.
    if (mkdir((base + "/conf").c_str(), 0700) != 0 || mkdir((base + "/scripts").c_str(), 0700) != 0)
        return false;
    static const char *const kWanted[] = {"INFO", "conf/PKG_DEPS", "conf/PKG_CONX"};
    static const char *const kScripts[] = {"start-stop-status", "preinst",    "postinst",
                                           "preuninst",         "postuninst", "preupgrade",
                                           "postupgrade"};
    for (const Archive::Member &m : members) {
        // Type '0' is a regular file in tar. Links and directories that bear a wanted name are
        // passed over, so a link called INFO is not followed.
        if (m.type != '0') continue;
        for (const char *w : kWanted)
            if (m.path == w && !writeMember(h.fd.get(), m, base + "/" + w)) return false;
        // The scripts count by their presence alone.
        for (const char *s : kScripts)
            if (m.path == std::string("scripts/") + s) {
                // An empty file stands in for the script, with none of its content copied. It gets
                // the owner's execute bit, and a script listed twice fails on O_EXCL.
                Util::Fd made(open((base + "/" + m.path).c_str(),
                                   O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700));
                if (!made) return false;
            }
    }
    // A wanted member that was absent has raised no error so far; the loader decides whether the
    // record can do without it. On failure info may be partly filled, which is why the caller
    // resets it.
    if (!PMSLoadPKGInfoFile(base, info, lang)) return false;
    info.scriptMask = PMGetScriptMask(base + "/scripts");
    return true;
}

// Looks the code up in the table. A code without a row becomes "signature-check-failed" with
// PKG_ERR_CODESIGN_FAILED, whatever code came in. None of these findings is forcible.
VerdictFinding signatureFinding(PKG_ERRCODE code) {
    struct Row {
        PKG_ERRCODE code;
        const char *id;
        const char *message;
        const char *cause;
        const char *fix;
    };
    static const Row kRows[] = {
        {PKG_ERR_CODESIGN_LEVEL, "signature-not-system-publisher", "pkgmgr:pkgmgr_not_tavo_publish",
         "the file is signed, but not by the system's own publisher, and the trust level (0) "
         "accepts only those",
         "install packages of the system's publisher, or let the owner raise the trust level"},
        {PKG_ERR_CODESIGN_2, "signature-unknown-publisher", "pkgmgr:pkgmgr_unknown_publisher",
         "the file is signed by a publisher this machine does not know",
         "let the owner add the publisher's key (tavopkg keys trust), or sign it with a known key"},
        {PKG_ERR_CODESIGN_3, "signature-missing", "pkgmgr:pkgmgr_no_signature",
         "the file is not signed, and the trust level accepts only signed files",
         "sign it (tavopkg build --sign NAME), or let the owner set the trust level to 2"},
        {PKG_ERR_CODESIGN_4, "signature-expired", "pkgmgr:pkgmgr_cert_expired",
         "the key that signed the file has expired or was revoked",
         "sign it again with a valid key"},
        {PKG_ERR_CODESIGN_5, "signature-broken", "pkgmgr:broken_package",
         "the file was changed after it was signed, or its signature cannot be read",
         "get the file again from its publisher, or sign it again"},
    };
    for (const Row &r : kRows)
        if (r.code == code) {
            VerdictFinding f = finding(r.id, code, false, r.cause, r.fix);
            // A signature error belongs to the file, not to this machine, so it counts towards
            // fileRefused and keeps the wizard pages from being queried.
            f.machine = false;
            return withMessage(f, r.message);
        }
    VerdictFinding f = finding("signature-check-failed", PKG_ERR_CODESIGN_FAILED, false,
                               "the signature could not be checked (the trust level or the "
                               "signing tool failed; the system log says which)",
                               "check /etc/tavoinfo.conf and the signing tool");
    f.machine = false;
    return withMessage(f, "error:error_error_system");
}

// A key of the system's own description ("product", "unique"); empty when missing.
std::string systemKey(const char *key) {
    char value[256] = {0};
    if (TLIBCFileGetKeyValue("/etc.defaults/tavoinfo.conf", key, value, sizeof value) <= 0)
        return std::string();
    return value;
}

// The message parameters of a manager that a check left them in.
void copyParams(PackageManager &from, const char *const *keys, Json::Value &to) {
    // The key list ends with a null pointer. Parameters that the check left empty get no member in
    // the result.
    for (const char *const *k = keys; *k; ++k) {
        const std::string v = from.getMapParam(*k);
        if (!v.empty()) to[*k] = v;
    }
}

}  // namespace

// Runs every check and appends a finding for each that fails, instead of stopping at the first.
// The caller gives them all the same rank and sorts stably, so the order of the checks here is the
// order in which they are reported; moving one can change the result code of a package that fails
// several.
void JudgeRecord(const PackageInfo &info, const char *lang, std::vector<VerdictFinding> &out) {
    PackageManager mgr;
    if (!PMSCheckPackageVersionVaild(info)) {
        const std::string need = FirmwareText(info);
        VerdictFinding f = finding("firmware-too-old", PKG_ERR_FIRMWARE_TOO_OLD, true,
                                   "the package needs firmware " + need + " or newer",
                                   "update the system's firmware, or build the package for the "
                                   "firmware it has (firmware in INFO)");
        f.params["data"] = need;
        out.push_back(withMessage(f, "pkgmgr:pkgmgr_pkg_required_newer_version", &need));
    }
    if (!mgr.CanPackageStartInThisFirmware(info)) {
        // The code and the "oldver" parameter live in mgr, which later checks use again, so they
        // must be read before the next call on it.
        const PKG_ERRCODE code = mgr.getResult();
        const char *id = code == PKG_ERR_LIMIT_VERSION  ? "firmware-limit-version"
                         : code == PKG_ERR_LIMIT_NON    ? "firmware-limit-non"
                         : code == PKG_ERR_LIMIT_SYSTEM ? "firmware-limit-system"
                                                        : "firmware-limit-check";
        const std::string cause =
            code == PKG_ERR_LIMIT_VERSION
                ? "this firmware's package limits block " + info.package + " " + info.version +
                      " (version " + mgr.getMapParam("oldver") + " or later runs)"
            : code == PKG_ERR_LIMIT_NON || code == PKG_ERR_LIMIT_SYSTEM
                ? "this firmware's package limits do not let " + info.package + " run at all"
                : "this firmware's package limits cannot be read";
        // Not forcible, unlike the firmware version check above: PMSVerdictRefusal still returns
        // it for a forced install.
        VerdictFinding f =
            finding(id, code, false, cause,
                    code == PKG_ERR_LIMIT_VERSION
                        ? "install version " + mgr.getMapParam("oldver") + " or later"
                        : "see /etc.defaults/tavopackageslimit.conf; the package cannot be "
                          "installed on this firmware");
        static const char *const kKeys[] = {"oldver", "curver", nullptr};
        copyParams(mgr, kKeys, f.params);
        out.push_back(f);
    }
    if (PMSCheckPackagePortConflict(info)) {
        const std::string port = PortText(info);
        VerdictFinding f = finding("admin-port-taken", PKG_ERR_PORT_CONFLICT, true,
                                   "the package's admin port " + port + " is in use",
                                   "free the port, or give the package another adminport");
        f.params["data"] = port;
        out.push_back(withMessage(f, "pkgmgr:port_conflict", &port));
    }
    const std::string conflicts = ConflictText(info, lang);
    if (!conflicts.empty()) {
        VerdictFinding f = finding("conflict-installed", PKG_ERR_PACKAGE_CONFLICT, true,
                                   "the package conflicts with installed packages: " + conflicts,
                                   "uninstall them first");
        f.params["data"] = conflicts;
        out.push_back(withMessage(f, "pkgmgr:conflict_packages", &conflicts));
    }
    // A mask with one bit for each service that is not running; zero means that nothing is
    // missing.
    const uint32_t missing = PackageManager::checkServiceStarted(info.install_dep_services);
    if (missing != 0) {
        Json::Value names;
        PackageManager::parseService(missing, names);
        std::vector<std::string> list;
        for (const Json::Value &n : names) list.push_back(n.asString());
        // Without a volume, starting the database service cannot help, so this case gets its own
        // code and advice. It takes the place of the general finding even when other services are
        // missing too.
        const bool noVolume = (missing & PKG_DEP_SERVICE_PGSQL) && SystemHasNoVolume();
        VerdictFinding f =
            noVolume ? finding("service-no-volume", PKG_ERR_NO_VOLUME, true,
                               "the package needs the database service, which needs a volume, "
                               "and the system has none",
                               "create a volume first")
                     : finding("service-missing", PKG_ERR_SERVICE_NOT_RUNNING, true,
                               "the package needs system services that are not running: " +
                                   joined(list, ", "),
                               "enable and start them first");
        // The mask itself becomes the result's data, through FailWith. The no-volume finding
        // carries none.
        if (!noVolume) f.params["data"] = static_cast<Json::UInt>(missing);
        ServiceMessage(missing, lang ? lang : "enu", f.messages);
        out.push_back(f);
    }
    PackageInfo installed;
    // A result of 2 stands for a file older than the installed version. The installed record must
    // be readable as well, since both versions are named in the finding. JudgeForInstall
    // recognises this finding by its id, so the id must not change on one side alone.
    if (mgr.compareWithInstallPkgInfo(info) == 2 &&
        PackageManager::getInstallPackageInfo(info.package, installed)) {
        VerdictFinding f =
            finding("downgrade", PKG_ERR_DOWNGRADE, false,
                    "version " + info.version + " is older than the installed " + installed.version,
                    "install version " + installed.version +
                        " or newer, or uninstall the installed one first");
        f.params["oldver"] = info.version;
        f.params["curver"] = installed.version;
        out.push_back(f);
    }
    if (!PMSCheckPackageArchModelMatched(info)) {
        const std::string product = systemKey("product");
        const std::string archs = info.arch.empty() ? std::string("noarch") : joined(info.arch);
        // The combined check has failed by now. If the architecture alone matches, the model list
        // must be the cause; otherwise the architecture is reported.
        const bool archOk = PMSCheckPackageArchMatched(info);
        VerdictFinding f =
            archOk ? finding("model-mismatch", PKG_ERR_ARCH_MISMATCH, false,
                             "the package is made for the models " + joined(info.model) +
                                 ", not for this one (" + systemKey("unique") + ")",
                             "install the package made for this model")
                   : finding("arch-mismatch", PKG_ERR_ARCH_MISMATCH, false,
                             "the package is made for the architectures " + archs +
                                 ", and this machine is " +
                                 (PMSGetSystemArchString().empty() ? std::string("unknown")
                                                                   : PMSGetSystemArchString()),
                             "install the package made for " + PMSGetSystemArchString() +
                                 ", or build it with arch=\"noarch\" if it runs anywhere");
        // The message names the product, so it is left out when the system's description has none.
        if (!product.empty()) withMessage(f, "pkgmgr:pkgmgr_pkg_not_support_platform", &product);
        out.push_back(f);
    }
    Json::Value missingDeps(Json::objectValue);
    std::string stoppedText;
    // On failure missingDeps holds a member for each package counted as missing, and stoppedText
    // the display text for the stopped ones. The loop below sorts the declared dependencies into
    // the two groups from that.
    if (!mgr.arePackagesInstallAndStart(info.install_dep_packages, missingDeps, stoppedText,
                                        lang)) {
        Json::Value missingNames(Json::arrayValue);
        Json::Value stoppedNames(Json::arrayValue);
        std::vector<std::string> m, s;
        for (const PackageBasicInfo &dep : info.install_dep_packages) {
            if (missingDeps.isMember(dep.name)) {
                // A dependency declared more than once is named once among the missing.
                if (std::find(m.begin(), m.end(), dep.name) == m.end()) {
                    m.push_back(dep.name);
                    missingNames.append(dep.name);
                }
            } else if (!mgr.isStarted(dep.name)) {
                // Reached just for a dependency that is not in missingDeps, so one package cannot
                // land in both lists.
                s.push_back(dep.name);
                stoppedNames.append(dep.name);
            }
        }
        const char *key = m.empty()   ? "pkgmgr:depend_unstart"
                          : s.empty() ? "pkgmgr:depend_packages"
                                      : "pkgmgr:depend_uninst_unstart";
        // With A missing and B stopped the cause reads "it needs packages that are not installed:
        // A; and packages that are not running: B", the id is "dependency-missing-and-stopped",
        // and the fix is "install A first and start the others".
        std::string cause;
        if (!m.empty()) cause = "it needs packages that are not installed: " + joined(m, ", ");
        if (!s.empty())
            cause += (cause.empty() ? "it needs packages that are not running: "
                                    : "; and packages that are not running: ") +
                     joined(s, ", ");
        VerdictFinding f = finding(m.empty()   ? "dependency-stopped"
                                   : s.empty() ? "dependency-missing"
                                               : "dependency-missing-and-stopped",
                                   PKG_ERR_FAILED, true, cause,
                                   m.empty() ? "start " + joined(s, ", ") + " first"
                                             : "install " + joined(m, ", ") + " first" +
                                                   (s.empty() ? "" : " and start the others"));
        f.params["missing"] = missingNames;
        f.params["stopped"] = stoppedNames;
        f.params["message_key"] = key;
        // The message arguments follow the key: the stopped text alone, the missing names alone,
        // or the missing names and then the stopped text. The order must fit the text behind the
        // key.
        const std::string mText = joined(m, ", ");
        if (m.empty())
            withMessage(f, key, &stoppedText);
        else if (s.empty())
            withMessage(f, key, &mText);
        else
            withMessage(f, key, &mText).messages.append(stoppedText);
        out.push_back(f);
    }
}

// Turns a finding into the manager's result. The parameter "data" becomes the data of the result,
// lists and objects go in as JSON, and other values go in as text.
bool FailWith(PackageManager &mgr, const VerdictFinding &f) {
    Json::Value data;
    for (const std::string &key : f.params.getMemberNames()) {
        const Json::Value &v = f.params[key];
        if (key == "data")
            data = v;
        else if (v.isArray() || v.isObject())
            mgr.insertJsonParam(key, v);
        else
            mgr.insertMapParam(key, v.asString());
    }
    // The cause in words, unless the finding names its own.
    if (!f.params.isMember("reason")) mgr.insertMapParam("reason", PMSVerdictText(f));
    const PKG_ERRCODE code = static_cast<PKG_ERRCODE>(f.code);
    if (data.isNull()) return Fail(mgr, code);
    return Fail(mgr, code, data);
}

namespace {

// The room the install needs, on the volume it would choose (as the install entry chooses it,
// without making anything).
void judgeSpace(const PackageVerdict &v, uint64_t fileSize, const std::string &requested,
                const PackageInfo &installed, std::vector<Ranked> &out, std::string &volume) {
    // Reads v.info and v.mode, so both must be set before the call. Adds at most one finding; on
    // success volume holds the chosen volume.
    const PackageInfo &info = v.info;
    const bool fresh = v.mode == "install";
    const bool noDataVolumes = TLIBCIsPocketBox() != 0;
    const bool systemArea = info.install_type == "system";
    // The default installation volume wins over the requested one, which is used when no usable
    // default is set.
    auto fresher = [&requested]() {
        std::string def;
        return PMSGetPackageDefVol(def) ? def : requested;
    };
    std::string hint;
    if (noDataVolumes) {
        hint = "/volume1";
    } else if (systemArea) {
        if (!PMSGetSystemInstallPath(hint)) return;
    } else if (fresh) {
        hint = fresher();
    } else {
        // An upgrade or replacement starts from where the package lies now. A package that lies in
        // the system area but is no longer of type "system" must leave it, so its old place is
        // dropped and a volume is chosen as for a fresh install.
        hint = PMSGetPackageTarget(info.package);
        if (installed.install_type == "system") hint.clear();
        if (hint.empty()) hint = fresher();
    }
    // An estimate for when the unpacked size is not used: a file of 40 MiB counts as 60 MiB.
    const uint64_t size0 = static_cast<uint64_t>(static_cast<double>(fileSize) * 1.5);
    const uint64_t extract = static_cast<uint64_t>(info.extractsize);
    const uint64_t installedExtract = static_cast<uint64_t>(installed.extractsize);
    uint64_t size = size0;
    // An upgrade needs room for the growth. With 300 to unpack and 200 installed, size is 100.
    // With 400 installed it stays 300, because subtracting would wrap the unsigned value round to
    // a huge one.
    if (v.mode == "upgrade") {
        size = extract != 0 ? extract : size0;
        if (size > installedExtract) size -= installedExtract;
    }
    // The code picks the wording: PKG_ERR_NO_SPACE speaks of missing room, any other code of an
    // unusable volume. An empty place is left out of the text.
    auto noRoom = [&](PKG_ERRCODE code, const std::string &where, uint64_t bytes) {
        const bool full = code == PKG_ERR_NO_SPACE;
        VerdictFinding f =
            finding(full ? "space-none" : "volume-unusable", code, false,
                    full ? "no volume has room for the package (" + std::to_string(bytes) +
                               " bytes are needed" + (where.empty() ? "" : " on " + where) + ")"
                         : "no usable volume can take the package" +
                               (where.empty() ? std::string() : " (" + where + ")"),
                    full ? "free space on a volume, or install it on another one (--volume)"
                         : "create or repair a volume, or choose another one (--volume)");
        withMessage(f, full ? "pkgmgr:error_sys_no_space" : "pkgmgr:pkgmgr_space_not_ready");
        out.push_back({kSpace, f});
    };
    // Cleared because the platform's error is read after a failure below; one left from an earlier
    // call could be taken for lack of space.
    PKG_SET_ERR(0);
    if (PackageManager::GetAppStoreVolume(info, hint.c_str(), size, volume)) return;
    const bool leavesSystemArea = installed.install_type == "system" && !systemArea;
    // These installs are tied to their place, so a failure there is final. A fresh install, a
    // replacement, or a package that leaves the system area may still go to another volume.
    if (!leavesSystemArea && (v.mode == "upgrade" || noDataVolumes || systemArea)) {
        noRoom(TLIBCErrGet() == kErrNoSpace ? PKG_ERR_NO_SPACE : PKG_ERR_VOLUME, hint, size);
        return;
    }
    // Any volume with the room, as the install takes one for its working place.
    const uint64_t size2 = extract != 0 ? extract : size0;
    TAVOMOUNTVOLINFO mi;
    // Zeroed so that isUsable reads as false if the call leaves the structure unfilled.
    memset(&mi, 0, sizeof mi);
    unsigned int status = 0;
    // Asks for the full unpacked size plus the margin, with nothing taken off for the installed
    // version, since the volume found may be a different one.
    if (VolumeAvailGet(size2 + k10MiB, &mi, &status) == -1 || (status & VOL_AVAIL_NO_SPACE) ||
        !(status & VOL_AVAIL_HAS_VOLUME) || !mi.isUsable) {
        noRoom((status & VOL_AVAIL_NO_SPACE) ? PKG_ERR_NO_SPACE : PKG_ERR_FAILED, "", size2);
        return;
    }
    // The volume found goes through the same choice as the hint did, which also fills volume.
    if (!PackageManager::GetAppStoreVolume(info, mi.szVolPath, size2, volume))
        noRoom(PKG_ERR_VOLUME, mi.szVolPath, size2);
}

// Fresh install, upgrade or replacement, as the install entry chooses.
std::string modeOf(const PackageInfo &info, PackageInfo &installed) {
    // Besides the mode it fills installed, which the caller needs for the version, the notes and
    // the space. It stays empty for a fresh install and when the installed INFO cannot be read.
    if (!PMSCheckPackage(info.package)) return "install";
    PackageManager probe;
    bool running = false;
    // Called for the result code it leaves in probe; the running flag is not used.
    probe.getServiceStatus(info.package, running, true);
    const PKG_ERRCODE code = probe.getResult();
    if (code == PKG_ERR_NOT_INSTALLED) return "install";
    const bool unreadable = Util::Exists(PMSRegistryInfoPath(info.package)) &&
                            !PackageManager::getInstallPackageInfo(info.package, installed);
    // Drops what a failed load may have filled in. The empty package name then tells the caller
    // that the installed record was unreadable.
    if (unreadable) installed = PackageInfo();
    // An installed package in one of these states is replaced instead of upgraded, even when its
    // record could be read.
    if (unreadable || code == PKG_ERR_BROKEN || code == PKG_ERR_ARCH_MISMATCH ||
        code == PKG_ERR_LIMIT_VERSION)
        return "replace";
    return "upgrade";
}

}  // namespace

}  // namespace Lifecycle

namespace Lifecycle {
namespace {

// What escaped the judging: a verdict that refuses, with the cause when there is room for it.
PackageVerdict UnjudgedVerdict() noexcept {
    char what[160];
    const char *text = Util::EscapedText(what, sizeof what);
    PKG_ESCAPED_VOID();
    PackageVerdict v;
    // Set before the block that can run out of memory. forcedCode is set too, so forcing does not
    // get an unjudged file through.
    v.code = v.forcedCode = PKG_ERR_FAILED;
    try {
        VerdictFinding f;
        f.id = "file-unjudged";
        f.error = true;
        f.code = PKG_ERR_FAILED;
        f.cause = std::string("the package file could not be judged: ") + text;
        f.fix = "see the system log; try again once the cause is mended";
        v.findings.push_back(std::move(f));
    } catch (...) {
        // Out of memory for the finding: the code alone still refuses.
    }
    return v;
}

}  // namespace
}  // namespace Lifecycle

using namespace Lifecycle;

// The try block spans the whole function, so an exception from any check ends in a refusing
// verdict instead of reaching the caller. There are two early ends: a file that cannot be held,
// and a record that cannot be read.
PackageVerdict PMSJudgePackageFile(const std::string &path, const VerdictOptions &options) try {
    PackageVerdict v;
    std::vector<Ranked> all;
    const char *lang = options.lang.empty() ? nullptr : options.lang.c_str();
    // Moves the findings out of all, so it can run once, as the last step. With a taken port
    // (forcible, rank 30) and no space (rank 50), code is PKG_ERR_PORT_CONFLICT and forcedCode is
    // PKG_ERR_NO_SPACE.
    auto finish = [&]() {
        std::stable_sort(all.begin(), all.end(), [](const Ranked &a, const Ranked &b) {
            if (a.f.error != b.f.error) return a.f.error;
            return a.rank < b.rank;
        });
        for (Ranked &r : all) v.findings.push_back(std::move(r.f));
        const VerdictFinding *first = PMSVerdictRefusal(v, false);
        const VerdictFinding *forced = PMSVerdictRefusal(v, true);
        v.code = first ? first->code : 0;
        v.forcedCode = forced ? forced->code : 0;
        return v;
    };
    HeldPackageFile h;
    std::string why;
    // An empty path is caught before the file is opened, so why stays empty and the cause has its
    // own wording.
    if (path.empty() || !PMSHoldPackageFile(path, h, why)) {
        VerdictFinding f = finding("file-unreadable", PKG_ERR_BROKEN, false,
                                   path.empty() ? std::string("no package file was given")
                                                : "the file is not a package: " + why,
                                   "name a package file (.tpk) that root can read");
        f.machine = false;
        withMessage(f, "pkgmgr:pkgmgr_file_not_package");
        all.push_back({kFile, f});
        return finish();
    }

    // Works on the held descriptor and size, as readRecord does after it, so both look at the same
    // open file.
    PackageFileJudgement file =
        PMSJudgePackageFileItself(h.fd.get(), h.size, true, !options.payloadUnpackedLater);
    // Remembers that a broken-file error already explains the failure, so that an unreadable
    // record does not add a second, vaguer finding.
    bool fileError = false;
    for (VerdictFinding &f : file.findings) {
        if (f.error && f.code == PKG_ERR_BROKEN) {
            fileError = true;
            f.params["reason"] = PMSVerdictText(f);
        }
        all.push_back({f.id == "checksum-stale" ? kChecksum : kFile, f});
    }

    // Without a readable archive the member list is not used and the record counts as unread.
    v.recordRead = file.archiveRead && readRecord(h, file.members, lang, v.info);
    if (!v.recordRead) {
        v.info = PackageInfo();
        if (!fileError) {
            VerdictFinding f = finding(
                "info-not-loaded", PKG_ERR_BROKEN, false,
                "the system cannot read INFO (the system log has the loader's reason: an admin "
                "port over 65536, an lmxuidir with ':' or '/', or a conf/PKG_DEPS it cannot read)",
                "run \"tavopkg lint\" on the package's folder and mend what it finds");
            f.machine = false;
            f.file = "INFO";
            f.params["reason"] = PMSVerdictText(f);
            withMessage(f, "pkgmgr:pkgmgr_file_not_package");
            all.push_back({kFile, f});
        }
    }

    if (!options.signatureChecked) {
        // Done even when the record could not be read, so the verdict can name both problems.
        const PKG_ERRCODE sign = PMSCheckPackageSignature(h.path.c_str());
        if (sign != PKG_CODESIGN_OK) all.push_back({kSignature, signatureFinding(sign)});
    }
    // Everything below works on v.info. On this path the mode, the installed version and the
    // volume are not determined.
    if (!v.recordRead) return finish();

    bool fileRefused = false;
    // Looks at file and signature errors, since no machine check of the record has run yet. A file
    // that is refused for itself is not queried for its wizard pages.
    for (const Ranked &r : all) fileRefused = fileRefused || (r.f.error && !r.f.machine);
    if (options.wizard && !fileRefused) {
        PackageManager query;
        PackageInfo full;
        // The fuller record takes over if the query succeeds; otherwise the one from readRecord
        // stays in use.
        if (query.queryPackageFileInfo(h.path, full, PKG_NONE, lang)) v.info = full;
    }

    std::vector<VerdictFinding> record;
    JudgeRecord(v.info, lang, record);
    for (VerdictFinding &f : record) all.push_back({kRecord, f});

    // Without a registry nothing is installed that a circle could run through.
    PackageManager probe;
    if (Util::IsDir(PMSRegistryRoot()) && probe.hasCycle(v.info)) {
        VerdictFinding f = finding("dependency-cycle", PKG_ERR_DEP_CYCLE, false,
                                   "the package and the installed ones would depend on each "
                                   "other in a circle",
                                   "break the circle in install_dep_packages");
        all.push_back({kCycle, f});
    }

    PackageInfo installed;
    // Must come before the uses of installed below, because modeOf fills it.
    v.mode = modeOf(v.info, installed);
    // An upgrade runs preupgrade and postupgrade too: one that cannot run fails it.
    if (v.mode != "install") {
        // Turns warnings about the two upgrade scripts into errors, apart from
        // "script-not-executable". It has to happen before finish, which sorts by the error flag
        // and derives the codes from it.
        for (Ranked &r : all) {
            const bool upgradeScript =
                r.f.file == "scripts/preupgrade" || r.f.file == "scripts/postupgrade";
            if (upgradeScript && !r.f.error && r.f.id != "script-not-executable") {
                r.f.error = true;
                r.f.code = PKG_ERR_BROKEN;
                r.f.params["reason"] = PMSVerdictText(r.f);
            }
        }
    }
    v.installedVersion = installed.version;
    // An empty package name means that modeOf could not read the installed record. A replacement
    // whose old record was readable does not get this note.
    if (v.mode != "install" && installed.package.empty()) {
        VerdictFinding f =
            finding("installed-unreadable", 0, false,
                    "the installed " + v.info.package + " is broken, so the install replaces it",
                    "nothing to do; its data in the configuration folder stays");
        all.push_back({kNotes, f});
    }
    // One of the two scripts is enough to avoid the note: mask 0x27 has the bit 0x20 of
    // preupgrade, while 0x1F has neither bit.
    if (v.mode != "install" &&
        !(v.info.scriptMask & (PKG_SCRIPT_PREUPGRADE | PKG_SCRIPT_POSTUPGRADE))) {
        VerdictFinding f =
            finding("upgrade-without-scripts", 0, false,
                    "the package is installed, and this file has neither preupgrade nor "
                    "postupgrade, so the package center does not offer it as an upgrade",
                    "add scripts/preupgrade and scripts/postupgrade that keep the package's data");
        all.push_back({kNotes, f});
    }
    // v.volume is written while v is passed as const; that works because judgeSpace reads just the
    // info and the mode from it.
    judgeSpace(v, h.size, options.volume, installed, all, v.volume);
    return finish();
} catch (...) {
    return Lifecycle::UnjudgedVerdict();
}

// Returns the first error in the order of the findings, passing over forcible ones when forced.
// The pointer leads into the verdict's own list, so it must not outlive the verdict or a change to
// that list.
const VerdictFinding *PMSVerdictRefusal(const PackageVerdict &verdict, bool forced) noexcept {
    for (const VerdictFinding &f : verdict.findings)
        if (f.error && !(forced && f.forcible)) return &f;
    return nullptr;
}

namespace Lifecycle {

// Returns true when nothing refuses for good. Forcible errors and a downgrade do not stop the
// install here, so the caller must still deal with those.
bool JudgeForInstall(PackageManager &mgr, const std::string &tpk, const std::string &file,
                     const char *lang, const std::string &volume, std::string &mode) {
    mode = "install";
    VerdictOptions options;
    options.lang = lang ? lang : "";
    options.volume = volume;
    // Leaves the signature out of this judgement; the caller must have checked it before.
    options.signatureChecked = true;
    // The payload is checked as it is unpacked (UnpackPayload), in its one reading.
    options.payloadUnpackedLater = true;
    const PackageVerdict v = PMSJudgePackageFile(tpk, options);
    // A downgrade is the upgrade's to refuse (with the same code), so that the failure is the
    // upgrade's, with its events.
    auto refuses = [](const VerdictFinding &f) {
        return f.error && !f.forcible && f.id != "downgrade";
    };
    // Points into v, which lives until the end of the function.
    const VerdictFinding *refusal = nullptr;
    for (const VerdictFinding &f : v.findings)
        if (!refusal && refuses(f)) refusal = &f;
    if (!refusal) return true;
    // Without a record no mode was determined, so "install" stays. It also stays for a dependency
    // cycle, whatever mode was found.
    if (v.recordRead && refusal->id != "dependency-cycle") mode = v.mode;
    // Logs every refusing finding, while just the first becomes the manager's result.
    for (const VerdictFinding &f : v.findings)
        if (refuses(f)) PMSLogPackageFileFinding(f, v.info.package, PKG_INSTALL, file);
    return FailWith(mgr, *refusal);
}

}  // namespace Lifecycle
}  // namespace TAVOPackageTool
