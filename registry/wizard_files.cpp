#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <tavoplatform/file.h>
#include <tavoplatform/keyfile.h>
#include <tavoplatform/proc.h>
#include <tavoplatform/process_runner.h>
#include <unistd.h>

#include <string>

#include "registry/package_archive.h"
#include "registry/registry_private.h"
#include "registry/time_limits.h"
#include "tavopkg/json_util.h"
#include "tavopkg/package_manager.h"
#include "tavopkg/registry_paths.h"
#include "tavopkg/script_env.h"
#include "tavopkg/wizard.h"
#include "util/barrier.h"
#include "util/fs.h"
#include "util/log.h"
#include "util/raii.h"

static const char kLogSource[] = "pkgtool";

namespace TAVOPackageTool {

UIFileMapping::UIFileMapping() {
    (*this)[PKG_INSTALL] = "install_uifile";
    (*this)[PKG_UPGRADE] = "upgrade_uifile";
    (*this)[PKG_UNINSTALL] = "uninstall_uifile";
}

UIFileMapping g_UIFileMapping;

namespace {

std::string baseName(PKG_INSTALLATION_TYPE type) {
    const auto it = g_UIFileMapping.find(type);
    return it == g_UIFileMapping.end() ? std::string() : it->second;
}

// Reads a wizard file into pages only when it has the wizard shape, so that a
// broken localized file leaves room for the plain one.
bool readPages(const std::string &path, Json::Value &pages) {
    Json::Value parsed;
    if (!PMReadUIFileContent(path, parsed)) return false;
    pages = parsed;
    return true;
}

// Extracts WIZARD_UIFILES/file from the package file into dir; true when it is there now.
bool extractWizardFile(const std::string &tpk, const std::string &dir, const std::string &file,
                       std::string &extracted) {
    const std::string member = "WIZARD_UIFILES/" + file;
    const std::vector<std::string> argv = Archive::ExtractArgs(tpk, dir, {member});
    TAVOUtils::ProcessRunner runner(argv[0].c_str(), argv[0].c_str());
    runner.addArguments(std::vector<std::string>(argv.begin() + 1, argv.end()));
    if (runner.run(true, true) != 0) return false;
    extracted = dir + "/" + member;
    return TLIBCFileExist(extracted.c_str()) == 1;
}

void readStaticFromTpk(const std::string &tpk, const std::string &dir, const std::string &file,
                       PackageInfo &info) {
    std::string path;
    if (!extractWizardFile(tpk, dir, file, path)) return;
    if (!readPages(path, info.wizardUI)) PKG_LOG("%s:%d Failed to read UIFILES %s", file.c_str());
}

// A wizard script prints at most this much.
const int64_t kMaxWizardOutput = 4 << 20;

// The wizard scripts of package files run unprivileged: the file is not installed, and may never
// be. Not as nobody, whom others share (whoever runs as it could read the script's folder
// through /proc, signal it and write its pages), but as an id of their own that no account
// has, drawn afresh for each run.
const unsigned kWizardIds = 0x7ffe0000u;
const unsigned kWizardIdCount = 0x10000u;

bool idOfNoOne(unsigned id) {
    struct passwd pw;
    struct passwd *user = nullptr;
    struct group gr;
    struct group *group = nullptr;
    char buf[4096];
    if (getpwuid_r(static_cast<uid_t>(id), &pw, buf, sizeof buf, &user) != 0 || user) return false;
    return getgrgid_r(static_cast<gid_t>(id), &gr, buf, sizeof buf, &group) == 0 && !group;
}

bool wizardUser(unsigned &uid, unsigned &gid) {
    for (int tries = 0; tries < 16; ++tries) {
        const unsigned id = kWizardIds + Util::RandomWord() % kWizardIdCount;
        if (!idOfNoOne(id)) continue;
        uid = gid = id;
        return true;
    }
    return false;
}

// Sets the mode of path (not a link) through its descriptor; false when it is no longer the kind
// of entry that was extracted.
bool setModeNoFollow(const std::string &path, bool directory, mode_t mode) {
    const int flags =
        O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (directory ? O_DIRECTORY : 0);
    Util::Fd fd(open(path.c_str(), flags));
    struct stat st;
    if (!fd || fstat(fd.get(), &st) != 0) return false;
    if (directory ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) return false;
    return fchmod(fd.get(), mode) == 0;
}

}  // namespace

bool PMReadUIFileContent(const std::string &path, Json::Value &out) try {
    // Read by descriptor: neither a link nor a fifo or device is followed or waited on.
    std::string text;
    if (!PMReadFile(path.c_str(), 0, text, nullptr)) {
        PKG_LOG("%s:%d Fail to read %s", path.c_str());
        return false;
    }
    Json::Reader reader;
    bool parsed = false;
    try {
        parsed = reader.parse(text, out, false);
    } catch (const std::exception &e) {  // nesting beyond the reader's depth limit
        PKG_LOG("%s:%d %s: %s", path.c_str(), e.what());
        return false;
    }
    if (!parsed) {
        PKG_LOG("%s:%d %s: %s", path.c_str(), reader.getFormattedErrorMessages().c_str());
        return false;
    }
    if (!out.isArray()) {
        PKG_LOG("%s:%d Fail to parse %s", path.c_str());
        return false;
    }
    for (Json::ArrayIndex i = 0; i < out.size(); ++i) {
        const Json::Value &page = out[i];
        if (!page.isObject() || !page["items"].isArray()) {
            PKG_LOG("%s:%d Fail to parse %s in [items]", path.c_str());
            return false;
        }
    }
    return true;
} catch (...) {
    return PKG_ESCAPED(false);
}

bool PackageManager::readUIFile(const std::string &file, const std::string &name, PackageInfo &info,
                                const char *lang) const try {
    if (!PMSCheckNameOrNotInstalled(nullptr, name)) return false;
    const std::string dir = PMSRegistryWizardDir(name) + "/";
    std::string language;
    bool haveLanguage = true;
    if (lang) {
        language = lang;
    } else {
        char buf[4096] = {0};
        if (TLIBCFileGetKeyValue("/etc/tavoinfo.conf", "language", buf, sizeof(buf)) > 0 && buf[0])
            language = buf;
        else
            haveLanguage = false;
    }
    if (haveLanguage) {
        const std::string localized = dir + file + "_" + language;
        if (TLIBCFileExist(localized.c_str()) == 1 && !readPages(localized, info.wizardUI))
            PKG_LOG("%s:%d Failed to read UIFILES %s_%s", file.c_str(), language.c_str());
    }
    if (!info.wizardUI.empty()) return true;
    const std::string plain = dir + file;
    if (TLIBCFileExist(plain.c_str()) != 1) return true;
    if (!readPages(plain, info.wizardUI)) {
        PKG_LOG("%s:%d Failed to read UIFILES %s", file.c_str());
        return false;
    }
    return true;
} catch (...) {
    return PKG_ESCAPED(false);
}

bool PackageManager::readUIFile(PKG_INSTALLATION_TYPE type, const std::string &name,
                                PackageInfo &info, const char *lang) const try {
    if (type == PKG_NONE) return true;
    const std::string file = baseName(type);
    if (file.empty()) return true;
    return readUIFile(file, name, info, lang);
} catch (...) {
    return PKG_ESCAPED(false);
}

bool PackageManager::parseUIFile(const std::string &tpk, const std::string &dir,
                                 PKG_INSTALLATION_TYPE type, PackageInfo &info,
                                 const char *lang) try {
    const std::string base = baseName(type);
    if (base.empty()) return true;
    const std::string language = lang ? lang : "";

    // Package code runs only once the trust level accepts the file (asked once, and only
    // when there is a script).
    int trusted = -1;
    auto runScript = [&](const std::string &file) {
        // The library's own for one run: the script and, in work, the only place the script
        // may write. Removed with what it holds.
        Util::TempDir runDir;
        if (!PMSMakeTempDir(runDir)) return;
        const std::string &root = runDir.path();
        std::string script;
        if (!extractWizardFile(tpk, root, file, script)) return;
        if (trusted < 0) trusted = PMSCheckPackageSignature(tpk.c_str()) == PKG_CODESIGN_OK;
        if (!trusted) {
            PKG_LOG("%s:%d Not running %s of %s: the trust level refuses %s", file.c_str(),
                    info.package.c_str(), tpk.c_str());
            return;
        }
        unsigned uid = 0, gid = 0;
        if (!wizardUser(uid, gid)) {
            PKG_LOG("%s:%d Not running %s of %s: no id of its own to run it as", file.c_str(),
                    info.package.c_str());
            return;
        }
        const std::string work = root + "/work";
        // The script and its folder are root's and only readable to it; it writes in work alone.
        if (!setModeNoFollow(root, true, 0711) ||
            !setModeNoFollow(root + "/WIZARD_UIFILES", true, 0755) ||
            !setModeNoFollow(script, false, 0755) || mkdir(work.c_str(), 0700) != 0 ||
            chown(work.c_str(), uid, gid) != 0) {
            PKG_LOG("%s:%d Failed to prepare %s for %s, %m", file.c_str(), info.package.c_str());
            return;
        }
        TAVOUtils::ProcessRunner runner(script.c_str(), script.c_str());
        const std::string output = work + "/wizard.json";
        switch (type) {
            case PKG_INSTALL:
                PMSPrepareScriptEnv(info, runner, lang, &output, PKG_INSTALL, nullptr, nullptr,
                                    tpk.c_str(), nullptr);
                break;
            case PKG_UPGRADE: {
                PackageInfo installed;
                if (!getPackageInfo(info.package, installed, nullptr)) {
                    PKG_LOG("%s:%d Previous %s not installed, upgrade not possible",
                            info.package.c_str());
                    return;
                }
                runner.addEnv("TAVOPKG_OLD_PKGVER", installed.version);
                PMSPrepareScriptEnv(installed, runner, lang, &output, PKG_UPGRADE, nullptr, nullptr,
                                    tpk.c_str(), nullptr);
                break;
            }
            case PKG_UNINSTALL:
                PMSPrepareScriptEnv(info, runner, lang, &output, PKG_UNINSTALL, nullptr, nullptr,
                                    nullptr, nullptr);
                break;
            default:
                return;
        }
        runner.addEnv("HOME", work);
        runner.addEnv("TMPDIR", work);
        runner.setCredentials(uid, gid);
        runner.setWorkingDirectory(work);
        PMSLimitRunner(runner, ScriptKind::WIZARD);
        const int ret = runner.run(true, true);
        PMSReportTimeout(runner);
        if (ret != 0) {
            PKG_LOG("%s:%d Failed to run %s for %s", file.c_str(), info.package.c_str());
            return;
        }
        // What the script left is read without following a link or waiting on a fifo of its.
        std::string text;
        Json::Value pages;
        if (PMReadFile(output.c_str(), kMaxWizardOutput, text, nullptr) && fromString(pages, text))
            info.wizardUI = pages;
    };

    if (!language.empty()) runScript(base + "_" + language + ".sh");
    if (info.wizardUI.empty()) runScript(base + ".sh");
    if (!info.wizardUI.empty()) return true;
    if (!language.empty()) {
        readStaticFromTpk(tpk, dir, base + "_" + language, info);
        if (!info.wizardUI.empty()) return true;
    }
    readStaticFromTpk(tpk, dir, base, info);
    return true;
} catch (...) {
    return PKG_ESCAPED_FOR(*this, false);
}

std::string PMSGetText(const std::string &name, const std::string &lang, const std::string &section,
                       const std::string &key) try {
    Util::SzHash hash(1024);
    if (!hash) {
        PKG_LOG("%s:%d Out of memory");
        return std::string();
    }
    // The language names a directory too.
    if (!PMSCheckNameOrNotInstalled(nullptr, name) || lang.empty() ||
        lang.find('/') != std::string::npos || lang == "." || lang == "..")
        return std::string();
    const std::string file = PMSJoinPath(PMSRegistryTargetLink(name), "ui/texts", lang, "strings");
    if (TLIBCFileGetSection(file.c_str(), section.c_str(), hash.addr()) < 1) {
        PKG_LOG("%s:%d [%s] no found the section[%s] [0x%04X %s:%d]", file.c_str(), section.c_str(),
                PKG_ERR_ARGS);
        return std::string();
    }
    const char *value = TLIBCSzHashGetValue(hash.get(), key.c_str());
    if (!value) {
        PKG_LOG("%s:%d key no found [%s] ", key.c_str());
        return std::string();
    }
    return value;
} catch (...) {
    return PKG_ESCAPED(std::string());
}

}  // namespace TAVOPackageTool
