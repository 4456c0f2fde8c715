#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <tavoplatform/file.h>
#include <tavoplatform/keyfile.h>
#include <tavoplatform/misc.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

#include "metadata/info_fields.h"
#include "metadata/listing_index.h"
#include "metadata/system_language.h"
#include "metadata/target_volume.h"
#include "metadata/words.h"
#include "tavopkg/dependency_decl.h"
#include "tavopkg/info_file.h"
#include "tavopkg/package_listing.h"
#include "tavopkg/package_manager.h"
#include "tavopkg/registry_paths.h"
#include "util/barrier.h"
#include "util/fs.h"
#include "util/log.h"
#include "util/raii.h"

namespace TAVOPackageTool {

static const char kLogSource[] = "pkgtool";

const char *PMSIllegalNameReason(const char *value, const char *illegal) try {
    if (!value || !*value) return "it is empty";
    if (!strcmp(value, ".") || !strcmp(value, "..")) return "it is \".\" or \"..\"";
    if (TAVOEAIsHiddenDir(value)) return "the name is reserved for the system's metadata";
    // The platform and the library mark the places they keep for themselves beside packages
    // (in the registry, a volume's package area, the temporary places) with a leading '@'.
    if (value[0] == '@') return "it begins with '@', which marks the system's own places";
    // It would be read as an option by the programs that are given the name.
    if (value[0] == '-') return "it begins with '-'";
    if (illegal && strpbrk(value, illegal)) return "it contains a character that is not allowed";
    if (strlen(value) > 491) return "it is longer than 491 bytes";
    return nullptr;
} catch (...) {
    return PKG_ESCAPED("it could not be checked");
}

namespace {

bool isLegalName(const char *value, const char *illegal) {
    return PMSIllegalNameReason(value, illegal) == nullptr;
}

}  // namespace

bool PMSIsLegalPackageName(const std::string &name) try {
    // An embedded NUL would cut the name that a path is built from.
    return name.find('\0') == std::string::npos && isLegalName(name.c_str(), ":/<>=");
} catch (...) {
    return PKG_ESCAPED(false);
}

namespace {

bool isYes(const char *v) { return v && !strcasecmp(v, "yes"); }
bool isNo(const char *v) { return v && !strcasecmp(v, "no"); }
bool notEmpty(const char *v) { return v && *v; }

// strtol as a 32-bit long reads it, so that the port check sees the saturated value
// instead of a wrapped one.
int32_t readInt32(const char *v) {
    const long n = strtol(v, nullptr, 10);
    if (n > INT_MAX) return INT_MAX;
    if (n < INT_MIN) return INT_MIN;
    return static_cast<int32_t>(n);
}

// The keys asked of an INFO: every key of the table, then the three language keys.
enum ExtraKey { kDisplayLang = PKG_INFO_INSTALL_TYPE + 1, kDescLang, kDescEnu, kKeyCount };

// The values of one INFO as the platform's key reader answered them.
class InfoKeys {
  public:
    InfoKeys(PTLIBSZHASH hash, const char *const *keys) {
        for (int i = 0; i < kKeyCount; ++i)
            values_[i] = keys[i] ? TLIBCSzHashGetValue(hash, keys[i]) : nullptr;
    }
    // The values a listing index kept of an earlier reading.
    explicit InfoKeys(const char *const *values) {
        for (int i = 0; i < kKeyCount; ++i) values_[i] = values[i];
    }
    const char *const *values() const { return values_; }
    const char *get(int key) const { return values_[key]; }
    // Copies the value of key into out when it is given.
    bool copy(int key, std::string &out) const {
        if (!values_[key]) return false;
        out.assign(values_[key]);
        return true;
    }

  private:
    const char *values_[kKeyCount];
};

const std::string &keyText(PKG_INFO_TYPE key) { return g_MappingPKGInfoFields[key]; }

// The keys a load of fields needs: those it fills and those it checks, so
// that a package loads (or fails) as it does when everything is read.
bool isAsked(int key, InfoFields fields) {
    if (fields == InfoFields::All) return true;
    if (fields == InfoFields::AllButIcons)
        return key != PKG_INFO_PACKAGE_ICON && key != PKG_INFO_PACKAGE_ICON_120 &&
               key != PKG_INFO_PACKAGE_ICON_256;
    switch (key) {
        case PKG_INFO_PACKAGE:
        case PKG_INFO_VERSION:
        case PKG_INFO_MAINTAINER:
        case PKG_INFO_DESCRIPTION:
        case PKG_INFO_ADMINPORT:
        case PKG_INFO_LMXUIDIR:
        case PKG_INFO_SUPPORT_CONF_FOLDER:
        case PKG_INFO_INSTALL_DEP_PACKAGES:
            return true;
        default:
            return false;
    }
}

// The innermost live SystemLanguageScope of this thread.
thread_local SystemLanguageScope *t_scope = nullptr;

void readLanguageSetting(char *buf, size_t size) {
    if (TLIBCFileGetKeyValue("/etc/tavoinfo.conf", "language", buf, static_cast<int>(size)) <= 0)
        buf[0] = '\0';
}

}  // namespace

// The keys one kind of load asks of an INFO: every key of the table that it
// needs, then the language keys. Keys point into the request, so it is never
// copied or moved.
struct InfoKeyRequest {
    Util::SzList list{kKeyCount};
    // Emptied before each load and filled by it; a listing's loads share one.
    Util::SzHash hash{kKeyCount};
    const char *keys[kKeyCount];
    char displayKey[256], descKey[256], descEnuKey[256];
    bool haveLanguage = false;
    bool wantEnu = false;
    bool complete = false;  // every key is on the list (false: out of memory)

    // language: "" for none; enu: the load asks for English itself.
    InfoKeyRequest(const char *language, bool enu, InfoFields fields);
    InfoKeyRequest(const InfoKeyRequest &) = delete;
    InfoKeyRequest &operator=(const InfoKeyRequest &) = delete;
};

InfoKeyRequest::InfoKeyRequest(const char *language, bool enu, InfoFields fields) {
    const bool all = fields != InfoFields::Dependencies;
    haveLanguage = all && language[0] != '\0';
    displayKey[0] = descKey[0] = descEnuKey[0] = '\0';
    if (haveLanguage) {
        // At most 255 characters each; a longer language cannot name a key of the file.
        if (snprintf(displayKey, sizeof displayKey, "%s_%s", keyText(PKG_INFO_DISPLAYNAME).c_str(),
                     language) >= int(sizeof displayKey))
            displayKey[sizeof displayKey - 1] = '\0';
        if (snprintf(descKey, sizeof descKey, "%s_%s", keyText(PKG_INFO_DESCRIPTION).c_str(),
                     language) >= int(sizeof descKey))
            descKey[sizeof descKey - 1] = '\0';
    }
    // English texts are always wanted as a fallback, unless English is the language anyway.
    wantEnu = all && !enu;
    if (wantEnu)
        snprintf(descEnuKey, sizeof descEnuKey, "%s_enu", keyText(PKG_INFO_DESCRIPTION).c_str());

    for (int i = 0; i <= PKG_INFO_INSTALL_TYPE; ++i)
        keys[i] = isAsked(i, fields) ? keyText(static_cast<PKG_INFO_TYPE>(i)).c_str() : nullptr;
    keys[kDisplayLang] = haveLanguage ? displayKey : nullptr;
    keys[kDescLang] = haveLanguage ? descKey : nullptr;
    keys[kDescEnu] = wantEnu ? descEnuKey : nullptr;

    if (!list || !hash) return;
    for (const char *key : keys)
        if (key && TLIBCSzListPush(list.addr(), key) < 0) return;
    complete = true;
}

SystemLanguageScope::SystemLanguageScope() : outer_(t_scope) {
    char buf[4096];
    memset(buf, 0, sizeof buf);
    readLanguageSetting(buf, sizeof buf);
    language_ = buf;
    // Each record's target link is read relative to it: the registry's own
    // path is then walked once per listing, not once per package.
    registry_.reset(open(PMSRegistryRoot().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    t_scope = this;
}

SystemLanguageScope::~SystemLanguageScope() { t_scope = outer_; }

void SystemLanguageScope::openListingIndex(bool shortListing) {
    InfoKeyRequest &r = request(InfoFields::All);
    // The icons are most of an INFO's bytes: they are read only by a listing that shows them.
    bool tail[kKeyCount] = {};
    for (int key : {PKG_INFO_PACKAGE_ICON, PKG_INFO_PACKAGE_ICON_120, PKG_INFO_PACKAGE_ICON_256})
        tail[key] = true;
    if (!r.complete) return;
    index_.reset(new ListingIndex(registry_.get(), language_, r.keys, tail, kKeyCount));
    index_->stampAhead(shortListing);
}

void SystemLanguageScope::stampListing(const std::vector<std::string> &names) {
    if (index_) index_->stampAll(names);
}

void SystemLanguageScope::closeListingIndex() {
    if (index_) index_->finish();
    index_.reset();
}

int PMSScopeRegistryFd() { return t_scope ? t_scope->registryFd() : -1; }

void PMSReadSystemLanguage(char *buf, size_t size) {
    if (!buf || size == 0) return;
    if (t_scope) {
        snprintf(buf, size, "%s", t_scope->language_.c_str());
        return;
    }
    readLanguageSetting(buf, size);
}

// The request of a load in the system language, made once per scope: the
// same keys for every package of a listing.
InfoKeyRequest &SystemLanguageScope::request(InfoFields fields) {
    std::unique_ptr<InfoKeyRequest> &r = requests_[static_cast<int>(fields)];
    if (!r) r.reset(new InfoKeyRequest(language_.c_str(), false, fields));
    return *r;
}

bool PMSLoadPKGInfoFile(const std::string &dir, PackageInfo &info, const char *lang) try {
    return PMSLoadPKGInfoFields(dir, info, lang, InfoFields::All);
} catch (...) {
    return PKG_ESCAPED(false);
}

namespace {

bool mapInfo(const InfoKeys &k, const std::string &dir, const std::string &infoPath,
             PackageInfo &info, bool all, bool icons, bool haveLanguage, bool wantEnu,
             const std::string *volume);

// The load of PMSLoadPKGInfoFields; with draft, a load that the listing index may keep makes
// its draft (it asks every key, the icons too, which a load without them then leaves out of the
// record).
bool loadInfo(const std::string &dir, PackageInfo &info, const char *lang, InfoFields fields,
              ListingDraft *draft, const std::string &name) {
    // An empty dir would look for /INFO.
    if (dir.empty()) return false;
    std::string infoPath;
    infoPath.reserve(dir.size() + 5);
    infoPath.append(dir).append("/INFO");
    // Everything but the dependencies' load fills the record; only All fills the icons.
    const bool all = fields != InfoFields::Dependencies;
    const bool icons = fields == InfoFields::All;

    // A listing in the system language asks every package the same keys; any
    // other load makes its own request. No language is read for a load that
    // fills no text.
    std::optional<InfoKeyRequest> own;
    if (lang || !t_scope) {
        char language[4096];
        language[0] = '\0';
        if (all && lang) {
            snprintf(language, sizeof language, "%s", lang);
        } else if (all) {
            PMSReadSystemLanguage(language, sizeof language);
        }
        own.emplace(language, lang && !strcasecmp(lang, "enu"), fields);
    }
    InfoKeyRequest &request = own ? *own : t_scope->request(draft ? InfoFields::All : fields);
    const bool haveLanguage = request.haveLanguage;
    const bool wantEnu = request.wantEnu;

    if (!request.complete) {
        PKG_LOG("%s:%d Out of memory!!");
        return false;
    }
    Util::SzHash &hash = request.hash;
    TLIBCHashRemoveAll(hash.get());

    // The reading answers the existence checks too: a missing INFO (or one
    // below something that is not a directory) reads as no key at all, and
    // only then is it asked whether the file is there. A check before the
    // reading would be paid once per package of every listing.
    const int read = TLIBCFileGetKeys(infoPath.c_str(), request.list.get(), hash.addr(), "=");
    if (read < 0) {
        PKG_LOG("%s:%d TLIBCFileGetKeys() failed!! szFile=[%s], tavoerr=[0x%04X]", infoPath.c_str(),
                TLIBCErrGet());
        return false;
    }
    if (read == 0 && (TLIBCFileCheckDir(dir.c_str()) != 1 || TLIBCFileExist(infoPath.c_str()) != 1))
        return false;
    const InfoKeys k(hash.get(), request.keys);
    // A listing read the target link already, for the index.
    std::string volume;
    if (draft && draft->stated) volume = PMSTargetVolumeOfLink(draft->state.targetPath);
    if (!mapInfo(k, dir, infoPath, info, all, icons, haveLanguage, wantEnu,
                 draft && draft->stated ? &volume : nullptr))
        return false;
    // A record that read conf files, or whose target link is another package's, is not the
    // INFO's and directory's alone: the stats would not show its changes.
    if (draft && !info.support_conf_folder && info.package == name) {
        const PTLIBSZHASH h = hash.get();
        if (PMSMakeListingDraft(k.values(), kKeyCount, h->pBlock, h->nBlock, *draft)) {
            draft->volume = info.targetVolume;
            draft->version = info.version;
            draft->displayname = info.displayname;
        }
    }
    return true;
}

// What the values read of an INFO make of the record; volume: the target volume when known.
bool mapInfo(const InfoKeys &k, const std::string &dir, const std::string &infoPath,
             PackageInfo &info, bool all, bool icons, bool haveLanguage, bool wantEnu,
             const std::string *volume) {
    const char *v;

    v = k.get(PKG_INFO_PACKAGE);
    if (!v) {
        PKG_LOG("%s:%d key [%s] not found in %s tavoerr=[0x%04X]",
                keyText(PKG_INFO_PACKAGE).c_str(), infoPath.c_str(), TLIBCErrGet());
        return false;
    }
    if (!isLegalName(v, ":/<>=")) {
        PKG_LOG("%s:%d key [%s] %s is illegal", keyText(PKG_INFO_PACKAGE).c_str(), v);
        return false;
    }
    k.copy(PKG_INFO_PACKAGE, info.package);

    v = k.get(PKG_INFO_VERSION);
    if (!notEmpty(v)) {
        PKG_LOG("%s:%d key [%s] not found", keyText(PKG_INFO_VERSION).c_str());
        return false;
    }
    if (all) k.copy(PKG_INFO_VERSION, info.version);

    v = k.get(PKG_INFO_MAINTAINER);
    if (!notEmpty(v)) {
        PKG_LOG("%s:%d key [%s] not found", keyText(PKG_INFO_MAINTAINER).c_str());
        return false;
    }
    if (all) k.copy(PKG_INFO_MAINTAINER, info.maintainer);

    if (all) {
        v = k.get(PKG_INFO_MAINTAINER_URL);
        info.maintainer_url = notEmpty(v) ? v : "";
        v = k.get(PKG_INFO_DISTRIBUTOR);
        info.distributor = notEmpty(v) ? v : "";
        v = k.get(PKG_INFO_DISTRIBUTOR_URL);
        info.distributor_url = notEmpty(v) ? v : "";
    }

    v = k.get(PKG_INFO_DESCRIPTION);
    if (!notEmpty(v)) {
        PKG_LOG("%s:%d key [%s] not found", keyText(PKG_INFO_DESCRIPTION).c_str());
        return false;
    }
    if (all) k.copy(PKG_INFO_DESCRIPTION, info.description);
    if (wantEnu) {
        v = k.get(kDescEnu);
        if (notEmpty(v)) k.copy(kDescEnu, info.description_enu);
    }

    if (all) {
        v = k.get(PKG_INFO_ADMINURL);
        info.adminurl = v ? v : "";
    }

    v = k.get(PKG_INFO_ADMINPORT);
    if (v) info.adminport = readInt32(v);
    if (static_cast<uint32_t>(info.adminport) > 65536) {
        PKG_LOG("%s:%d key [%s] %d is illegal", keyText(PKG_INFO_ADMINPORT).c_str(),
                info.adminport);
        return false;
    }

    if (all) {
        v = k.get(PKG_INFO_ADMINPROTOCOL);
        if (notEmpty(v))
            info.adminprotocol = PMSPieces(v, " ");
        else
            info.adminprotocol.push_back("http");

        v = k.get(PKG_INFO_ARCH);
        if (notEmpty(v)) {
            info.arch = PMSPieces(v, " ");
            for (const std::string &a : info.arch) info.archMask |= PMSGetArchBit(a);
        } else {
            info.archMask = PKG_ARCH_NOARCH;
        }

        v = k.get(PKG_INFO_MODEL);
        if (v) info.model = PMSPieces(v, " ");

        info.firmwareMajor = info.firmwareMinor = info.firmwareBuild = 0;
        v = k.get(PKG_INFO_FIRMWARE);
        if (v)
            PMSParseSystemVersion(v, &info.firmwareMajor, &info.firmwareMinor, &info.firmwareBuild);

        if (!k.copy(PKG_INFO_DISPLAYNAME, info.displayname)) info.displayname = info.package;
        if (haveLanguage) {
            if (notEmpty(k.get(kDisplayLang))) k.copy(kDisplayLang, info.displayname);
            if (notEmpty(k.get(kDescLang))) k.copy(kDescLang, info.description);
        }

        if (isNo(k.get(PKG_INFO_CHECKPORT))) info.checkport = false;
        v = k.get(PKG_INFO_HELPURL);
        if (v) info.helpurl = v;

        v = k.get(PKG_INFO_INSTUNINST_RESTART_SERVICES);
        if (v)
            info.instuninst_restart_services = static_cast<uint32_t>(PMSConvMapRestartService(v));
        v = k.get(PKG_INFO_STARTSTOP_RESTART_SERVICES);
        if (v) info.startstop_restart_services = static_cast<uint32_t>(PMSConvMapRestartService(v));

        v = k.get(PKG_INFO_INSTALL_DEP_SERVICES);
        if (v) info.install_dep_services |= PackageManager::PMSExplodeServiceString(v);
        v = k.get(PKG_INFO_START_DEP_SERVICES);
        if (v) info.start_dep_services |= PackageManager::PMSExplodeServiceString(v);
    }

    v = k.get(PKG_INFO_LMXUIDIR);
    if (notEmpty(v)) {
        if (!isLegalName(v, ":/")) {
            PKG_LOG("%s:%d key [%s] %s is illegal", keyText(PKG_INFO_LMXUIDIR).c_str(), v);
            return false;
        }
        if (all) info.lmxuidir = v;
    }
    if (all) {
        v = k.get(PKG_INFO_LMXAPPNAME);
        if (notEmpty(v)) info.lmxappname = v;

        if (isYes(k.get(PKG_INFO_INSTALL_REBOOT))) info.install_reboot = true;
        if (isNo(k.get(PKG_INFO_STARTABLE))) info.startable = false;
    }

    if (isYes(k.get(PKG_INFO_SUPPORT_CONF_FOLDER))) info.support_conf_folder = true;
    const std::string depsPath = info.support_conf_folder ? dir + "/conf/PKG_DEPS" : std::string();
    if (info.support_conf_folder && TLIBCFileExist(depsPath.c_str()) == 1 &&
        Util::IsRegular(depsPath)) {
        PMSLoadDepConfFile(depsPath.c_str(), info.install_dep_packages);
    } else if ((v = k.get(PKG_INFO_INSTALL_DEP_PACKAGES))) {
        PMSExplodeDepPKGString(v, info.install_dep_packages);
    }
    if (!all) return true;

    const std::string conxPath = info.support_conf_folder ? dir + "/conf/PKG_CONX" : std::string();
    if (info.support_conf_folder && TLIBCFileExist(conxPath.c_str()) == 1 &&
        Util::IsRegular(conxPath)) {
        PMSLoadDepConfFile(conxPath.c_str(), info.install_conflict_packages);
    } else if ((v = k.get(PKG_INFO_INSTALL_CONFLICT_PACKAGES))) {
        PMSExplodeDepPKGString(v, info.install_conflict_packages);
    }

    if (isYes(k.get(PKG_INFO_SILENT_INSTALL))) info.silent_install = true;
    if (isYes(k.get(PKG_INFO_SILENT_UPGRADE))) info.silent_upgrade = true;
    if (isYes(k.get(PKG_INFO_SILENT_UNINSTALL))) info.silent_uninstall = true;

    k.copy(PKG_INFO_CHECKSUM, info.checksum);
    if (icons) {
        k.copy(PKG_INFO_PACKAGE_ICON, info.package_icon);
        k.copy(PKG_INFO_PACKAGE_ICON_120, info.package_icon_120);
        k.copy(PKG_INFO_PACKAGE_ICON_256, info.package_icon_256);
    }

    if ((v = k.get(PKG_INFO_REPORT_URL))) {
        info.report_url = v;
        if (*v) info.hasReportUrl = true;
    }
    if (isYes(k.get(PKG_INFO_SUPPORT_CENTER))) info.support_center = true;
    if (isYes(k.get(PKG_INFO_SUPPORT_AAPROFILE))) info.support_aaprofile = true;

    // The package name is legal here, so it cannot leave the registry directory.
    info.targetVolume = volume ? *volume : PMSGetPackageTargetVolByName(info.package);

    if ((v = k.get(PKG_INFO_SUPPORT_URL))) info.support_url = v;
    if ((v = k.get(PKG_INFO_EXTRACTSIZE))) info.extractsize = strtoll(v, nullptr, 10);
    if ((v = k.get(PKG_INFO_INSTALL_TYPE))) info.install_type = v;
    return true;
}

}  // namespace

bool PMSLoadPKGInfoFields(const std::string &dir, PackageInfo &info, const char *lang,
                          InfoFields fields) {
    return loadInfo(dir, info, lang, fields, nullptr, std::string());
}

bool PMSFindListedPKGInfo(size_t at, const std::string &dir, const std::string &name,
                          PackageInfo &info, InfoFields fields) {
    ListingIndex *index =
        t_scope && fields != InfoFields::Dependencies ? t_scope->listingIndex() : nullptr;
    const char *values[kKeyCount];
    std::string volume;
    if (!index || !index->find(at, name, values, volume, fields == InfoFields::All)) return false;
    const InfoKeyRequest &request = t_scope->request(InfoFields::All);
    return mapInfo(InfoKeys(values), dir, dir + "/INFO", info, true, fields == InfoFields::All,
                   request.haveLanguage, request.wantEnu, &volume);
}

bool PMSLoadDraftedPKGInfo(const std::string &dir, const std::string &name, PackageInfo &info,
                           InfoFields fields, ListingDraft &draft) {
    return loadInfo(dir, info, nullptr, fields, &draft, name);
}

void PMSRecordListed(size_t at, const std::string &name, ListingDraft &draft) {
    if (ListingIndex *index = t_scope ? t_scope->listingIndex() : nullptr)
        index->record(at, name, draft);
}

void PMSListingOf(PackageInfo &info, PackageListing &out) {
    out.name = std::move(info.package);
    out.version = std::move(info.version);
    out.displayname = std::move(info.displayname);
    out.targetVolume = std::move(info.targetVolume);
}

void PMSListingStateOf(const std::string &name, PackageListing &out) {
    struct stat st;
    const std::string dir = PMSRegistryDir(name);
    out.enabled = stat(PMSJoinPath(dir, "enabled").c_str(), &st) == 0;
    out.hasTarget = stat(PMSJoinPath(dir, "target").c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace TAVOPackageTool
