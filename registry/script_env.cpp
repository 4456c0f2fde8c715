#include "tavopkg/script_env.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <tavoplatform/keyfile.h>
#include <tavoplatform/process_runner.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "metadata/system_language.h"
#include "registry/package_archive.h"
#include "registry/registry_private.h"
#include "tavopkg/info_file.h"
#include "tavopkg/json_util.h"
#include "tavopkg/package_manager.h"
#include "tavopkg/registry_paths.h"
#include "tavopkg/wizard.h"
#include "util/barrier.h"
#include "util/fs.h"
#include "util/log.h"
#include "util/raii.h"

static const char kLogSource[] = "pkgtool";

namespace TAVOPackageTool {

namespace {

const char kInfoConf[] = "/etc/tavoinfo.conf";
const char kVersionFile[] = "/etc.defaults/VERSION";

// The wizard answers last given to a script; kept only to delete their variables again.
Json::Value &rememberedAnswers() {
    // Built on first use and starting as an empty object, so the first forgetAnswers finds nothing
    // to remove.
    static Json::Value answers(Json::objectValue);
    return answers;
}

struct ScriptRow {
    const char *name;
    // ORed into the result of PMGetScriptMask, so the rows need distinct bits for a caller to tell
    // the scripts apart.
    int bit;
};

const ScriptRow kScripts[] = {
    {"start-stop-status", PKG_SCRIPT_START_STOP_STATUS},
    {"preinst", PKG_SCRIPT_PREINST},
    {"postinst", PKG_SCRIPT_POSTINST},
    {"preuninst", PKG_SCRIPT_PREUNINST},
    {"postuninst", PKG_SCRIPT_POSTUNINST},
    {"preupgrade", PKG_SCRIPT_PREUPGRADE},
    {"postupgrade", PKG_SCRIPT_POSTUPGRADE},
};

using AddFn = std::function<void(const char *, const std::string &)>;
using RemoveFn = std::function<void(const char *)>;

// Only null counts as missing. An empty string is a value: a tpkFile of "" leaves
// TAVOPKG_TEMP_TPKFILE defined but empty.
void addOrRemove(const AddFn &add, const RemoveFn &removeVar, const char *name, const char *value) {
    if (value)
        add(name, value);
    else
        removeVar(name);
}

// The variables shared by both preparations: language, system version, arch,
// destination and port (steps that both take in the same order).
void addSystemAndTarget(const PackageInfo &info, const AddFn &add, const RemoveFn &removeVar,
                        const char *lang, const char *volume) {
    std::string language;
    if (lang && *lang) {
        // strnlen stops looking after 255 bytes, so a longer argument is cut there.
        language.assign(lang, strnlen(lang, 255));
    } else {
        // The same setting as the INFO loader's (read once within a bulk run).
        char buf[256];
        PMSReadSystemLanguage(buf, sizeof buf);
        language = buf;
        if (language.empty()) PKG_LOG("%s:%d Not find language in %s", kInfoConf);
    }
    // Added even when no language was found, so the variable is then defined but empty.
    add("TAVOPKG_LMX_LANGUAGE", language);

    static const struct {
        const char *key;
        const char *var;
    } kVersionKeys[] = {
        {"majorversion", "TAVOPKG_LMX_VERSION_MAJOR"},
        {"minorversion", "TAVOPKG_LMX_VERSION_MINOR"},
        {"buildnumber", "TAVOPKG_LMX_VERSION_BUILD"},
    };
    // The three keys come from one file: it is read once, not once a key,
    // since every script run (200 of them at a boot) prepares this.
    Util::SzList keys(4);
    Util::SzHash values(4);
    // Turns false at the first step that fails, and the && chains then skip the later ones:
    // without both containers nothing is pushed, and without all three keys the file is not read.
    bool read = keys && values;
    for (const auto &row : kVersionKeys) read = read && TLIBCSzListPush(keys.addr(), row.key) >= 0;
    read = read && TLIBCFileGetKeys(kVersionFile, keys.get(), values.addr(), "=") >= 0;
    // A key without a value is logged and exported empty, and the preparation goes on. When the
    // whole read failed, that happens for all three.
    for (const auto &row : kVersionKeys) {
        const char *v = read ? TLIBCSzHashGetValue(values.get(), row.key) : nullptr;
        std::string value = v ? std::string(v, strnlen(v, 255)) : std::string();
        if (value.empty()) PKG_LOG("%s:%d Not find %s in %s", row.key, kVersionFile);
        add(row.var, value);
    }

    add("TAVOPKG_LMX_ARCH", PMSGetSystemArchString());

    // The name becomes part of a path, so it is checked before the link path is built. An illegal
    // name ends up like a link without a target: dest is empty and the destination is removed.
    const std::string dest = PMSIsLegalPackageName(info.package)
                                 ? PMSReadLink(PMSRegistryTargetLink(info.package))
                                 : std::string();
    if (!dest.empty())
        add("TAVOPKG_PKGDEST", dest);
    else
        removeVar("TAVOPKG_PKGDEST");

    // A volume given by the caller wins over the one derived from dest; with neither, the variable
    // is removed.
    if (volume && *volume) {
        add("TAVOPKG_PKGDEST_VOL", volume);
    } else if (!dest.empty()) {
        // The search starts at 1 to pass the leading slash. For "/volume1/apps/Foo" it finds index
        // 8 and the volume is "/volume1"; "/volume1" alone has no second slash and is used whole.
        const size_t second = dest.find('/', 1);
        add("TAVOPKG_PKGDEST_VOL", second == std::string::npos ? dest : dest.substr(0, second));
    } else {
        removeVar("TAVOPKG_PKGDEST_VOL");
    }

    // Zero stands for no port, so it is never exported as "0".
    if (info.adminport != 0) {
        char port[32] = {0};
        snprintf(port, sizeof(port), "%d", info.adminport);
        add("TAVOPKG_PKGPORT", port);
    } else {
        removeVar("TAVOPKG_PKGPORT");
    }
}

// A shell identifier: what a script can read as $NAME; anything else would corrupt or smuggle
// entries into the child's environment.
bool validVarName(const std::string &name) {
    // The empty test comes first because name[0] is examined next. The casts matter: isalpha and
    // isalnum are undefined for a negative char, which a UTF-8 byte can be. "_port1" passes, while
    // "1port" and "my-port" do not.
    if (name.empty() || !(isalpha(static_cast<unsigned char>(name[0])) || name[0] == '_'))
        return false;
    for (char c : name)
        if (!(isalnum(static_cast<unsigned char>(c)) || c == '_')) return false;
    return true;
}

// Names that steer the shell, the loader or the interpreters a script starts, and the
// library's own: a wizard answer must not replace them.
bool reservedVarName(const std::string &name) {
    // Matched at the start of the name and case-sensitively, so "LC_" covers LC_ALL and "LD_"
    // covers LD_PRELOAD.
    static const char *const kPrefixes[] = {"TAVOPKG_", "LD_",  "BASH_FUNC_", "BASH_",  "PYTHON",
                                            "PERL",     "RUBY", "NODE_",      "GCONV_", "MALLOC_",
                                            "LC_",      "SSL_", "GLIBC_",     "DYLD_"};
    static const char *const kNames[] = {"PATH",
                                         "IFS",
                                         "ENV",
                                         "BASH_ENV",
                                         "SHELL",
                                         "HOME",
                                         "USER",
                                         "LOGNAME",
                                         "CDPATH",
                                         "SHELLOPTS",
                                         "BASHOPTS",
                                         "GLOBIGNORE",
                                         "PS1",
                                         "PS2",
                                         "PS3",
                                         "PS4",
                                         "PROMPT_COMMAND",
                                         "POSIXLY_CORRECT",
                                         "TMPDIR",
                                         "LANG",
                                         "LANGUAGE",
                                         "LOCPATH",
                                         "NLSPATH",
                                         "HOSTALIASES",
                                         "RESOLV_HOST_CONF",
                                         "RES_OPTIONS",
                                         "LOCALDOMAIN",
                                         "TZ",
                                         "TZDIR",
                                         "PWD",
                                         "OLDPWD",
                                         "MAIL",
                                         "MAILPATH",
                                         "OPTIND",
                                         "OPTARG",
                                         "HISTFILE",
                                         "INPUTRC",
                                         "TERMINFO",
                                         "TERMCAP",
                                         "JAVA_TOOL_OPTIONS",
                                         "_JAVA_OPTIONS",
                                         "CURL_HOME",
                                         "WGETRC",
                                         "OPENSSL_CONF",
                                         "GIT_EXEC_PATH",
                                         "EDITOR",
                                         "VISUAL",
                                         "PAGER",
                                         "SUDO_ASKPASS",
                                         "UID",
                                         "EUID",
                                         "PPID",
                                         "SHLVL"};
    // compare clips its range to the length of the name, so a name shorter than the prefix, such
    // as "LD", is simply unequal.
    for (const char *p : kPrefixes)
        if (name.compare(0, strlen(p), p) == 0) return true;
    // These match whole names only: "PATH" is reserved, "PATH_EXTRA" is not.
    for (const char *n : kNames)
        if (name == n) return true;
    return false;
}

// Keeps the variables of the remembered answers out of the next child, and forgets them. The
// caller's own environment is left alone: the answers only ever went to children. A reserved
// name is never removed, whatever was remembered: the child gets the library's value.
void forgetAnswers(const RemoveFn *removeVar) {
    Json::Value &remembered = rememberedAnswers();
    if (removeVar && remembered.isObject()) {
        for (const std::string &name : remembered.getMemberNames())
            if (validVarName(name) && !reservedVarName(name)) (*removeVar)(name.c_str());
    }
    remembered = Json::Value(Json::objectValue);
}

// The keys that wizard pages ask for: the "key" of every subitem of every item of every page.
void collectKeys(const Json::Value &pages, std::set<std::string> &keys) {
    if (!pages.isArray()) return;
    for (const Json::Value &page : pages) {
        if (!page.isObject() || !page["items"].isArray()) continue;
        for (const Json::Value &item : page["items"]) {
            if (!item.isObject() || !item["subitems"].isArray()) continue;
            for (const Json::Value &sub : item["subitems"])
                if (sub.isObject() && sub["key"].isString()) keys.insert(sub["key"].asString());
        }
    }
}

// Whether text names key as a word of its own (not as part of a longer name).
bool namesWord(const std::string &text, const std::string &key) {
    const auto wordChar = [](char c) { return isalnum(static_cast<unsigned char>(c)) || c == '_'; };
    for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 1)) {
        const size_t end = at + key.size();
        if ((at == 0 || !wordChar(text[at - 1])) && (end == text.size() || !wordChar(text[end])))
            return true;
    }
    return false;
}

// The keys that the wizard pages of the package file for the operation ask for. Its static pages
// count as they are; the pages its wizard script writes (run as for the pages shown: as nobody,
// and only when the trust level accepts the file) only for keys that the script's own text
// names, since what a process of nobody's leaves, any process of that user may have written.
void askedInFile(const std::string &tpk, PKG_INSTALLATION_TYPE type, const PackageInfo &info,
                 const char *lang, std::set<std::string> &keys) {
    const auto mapped = g_UIFileMapping.find(type);
    if (mapped == g_UIFileMapping.end()) return;
    const std::string base = "WIZARD_UIFILES/" + mapped->second;
    std::string why;
    std::vector<Archive::Member> members;
    if (!Archive::CheckPackageFile(tpk, why, &members)) return;
    std::vector<std::string> wanted;
    for (const Archive::Member &m : members) {
        const bool regular = m.type == '0' || m.type == '\0';
        if (regular && m.name.compare(0, base.size(), base) == 0 &&
            (m.name.size() == base.size() || m.name[base.size()] == '_' ||
             m.name.compare(base.size(), std::string::npos, ".sh") == 0))
            wanted.push_back(m.name);
    }
    Util::TempDir dir;
    if (wanted.empty() || !PMSMakeTempDir(dir)) return;
    const std::vector<std::string> argv = Archive::ExtractArgs(tpk, dir.path(), wanted);
    TAVOUtils::ProcessRunner tar(argv[0].c_str(), argv[0].c_str());
    tar.addArguments(std::vector<std::string>(argv.begin() + 1, argv.end()));
    if (tar.run(true, true) != 0) return;
    std::string scripts;
    for (const std::string &name : wanted) {
        const std::string path = PMSJoinPath(dir.path(), name);
        const bool script = name.size() > 3 && name.compare(name.size() - 3, 3, ".sh") == 0;
        std::string text;
        Json::Value pages;
        if (script && PMReadFile(path.c_str(), 0, text, nullptr))
            scripts += text + "\n";
        else if (!script && PMReadUIFileContent(path, pages))
            collectKeys(pages, keys);
    }
    if (scripts.empty()) return;
    PackageInfo shown = info;
    shown.wizardUI = Json::Value();
    PackageManager pm;
    pm.parseUIFile(tpk, dir.path(), type, shown, lang);
    std::set<std::string> written;
    collectKeys(shown.wizardUI, written);
    for (const std::string &key : written)
        if (namesWord(scripts, key)) keys.insert(key);
}

// The keys that the package's own wizard pages for the operation ask for: the pages the record
// holds, else those of the package file and those of the installed package.
std::set<std::string> askedKeys(const PackageInfo &info, PKG_INSTALLATION_TYPE type,
                                const char *tpkFile, const char *lang) {
    std::set<std::string> keys;
    collectKeys(info.wizardUI, keys);
    if (!keys.empty() || !PMSIsLegalPackageName(info.package)) return keys;
    if (tpkFile && *tpkFile && (type == PKG_INSTALL || type == PKG_UPGRADE))
        askedInFile(tpkFile, type, info, lang, keys);
    PackageInfo installed;
    installed.package = info.package;
    PackageManager pm;
    pm.readUIFile(type, info.package, installed, lang);
    collectKeys(installed.wizardUI, keys);
    return keys;
}

enum class Handed { Ours, Missing, Foreign };

// Whether root may hand path to a script that writes it: a regular file of ours with one name, or
// one not made yet in a directory where no one but its owner may make it. Anything else, or a
// missing file in a shared place, could lead the script's writes into a file of root's.
Handed handedFile(const std::string &path, std::string &why) {
    struct stat st;
    if (lstat(path.c_str(), &st) == 0) {
        if (S_ISLNK(st.st_mode))
            why = "it is a link";
        else if (!S_ISREG(st.st_mode))
            why = "it is not a regular file";
        else if (st.st_uid != geteuid())
            why = "it is not root's";
        else if (st.st_nlink != 1)
            why = "it has another name";
        else
            return Handed::Ours;
        return Handed::Foreign;
    }
    const size_t slash = path.find_last_of('/');
    const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash ? slash : 1);
    if (errno == ENOENT && stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
        !(st.st_mode & (S_IWGRP | S_IWOTH)))
        return Handed::Ours;
    return Handed::Missing;
}

// Adds name = path when root may hand the file over, else leaves it out (logged when something
// that is not ours stands there).
void handOver(const AddFn &add, const RemoveFn &removeVar, const char *name,
              const std::string *path) {
    std::string why;
    const Handed handed = path ? handedFile(*path, why) : Handed::Missing;
    if (handed == Handed::Ours) {
        add(name, *path);
        return;
    }
    if (handed == Handed::Foreign)
        PKG_LOG("%s:%d Not handing %s to the script as %s: %s", path->c_str(), name, why.c_str());
    removeVar(name);
}

// Null becomes empty text, true becomes "true" and 5 becomes "5". Arrays and objects take the
// other path because asString throws on them.
std::string answerText(const Json::Value &value) {
    if (value.isString()) return value.asString();
    if (value.isNull() || value.isBool() || value.isNumeric()) return value.asString();
    return toString(value);  // arrays and objects have no plain text form
}

}  // namespace

// Null for any other type makes addOrRemove drop TAVOPKG_PKG_STATUS instead of exporting a made-up
// word.
const char *PMSStatusWord(PKG_INSTALLATION_TYPE type) {
    switch (type) {
        case PKG_INSTALL:
            return "INSTALL";
        case PKG_UPGRADE:
            return "UPGRADE";
        case PKG_UNINSTALL:
            return "UNINSTALL";
        case PKG_START:
            return "START";
        case PKG_STOP:
            return "STOP";
        default:
            return nullptr;
    }
}

void PMSPrepareScriptEnv(const PackageInfo &info, TAVOUtils::ProcessRunner &runner,
                         const char *lang, const std::string *logFile, PKG_INSTALLATION_TYPE type,
                         const Json::Value *answers, const char *volume, const char *tpkFile,
                         const char *user) try {
    const AddFn add = [&runner](const char *name, const std::string &value) {
        runner.addEnv(name, value);
    };
    // Missing values are left out of the child alone; the caller's environment is not touched.
    const RemoveFn removeVar = [&runner](const char *name) { runner.removeEnv(name); };
    add("TAVOPKG_PKGNAME", info.package);
    add("TAVOPKG_PKGVER", info.version);

    // The progress file is root's, made before the first script of the operation (or missing).
    const std::string progress = "/tmp/install_progress_" + info.package;
    const bool progresses =
        (type == PKG_INSTALL || type == PKG_UPGRADE) && PMSIsLegalPackageName(info.package);
    handOver(add, removeVar, "TAVOPKG_PKG_PROGRESS_PATH", progresses ? &progress : nullptr);

    const char *word = PMSStatusWord(type);
    addOrRemove(add, removeVar, "TAVOPKG_PKG_STATUS", word);

    addSystemAndTarget(info, add, removeVar, lang, volume);

    addOrRemove(add, removeVar, "TAVOPKG_TEMP_TPKFILE", tpkFile);
    addOrRemove(add, removeVar, "TAVOPKG_USERNAME", user);
    handOver(add, removeVar, "TAVOPKG_TEMP_LOGFILE", logFile);

    forgetAnswers(&removeVar);
    if (!answers || !answers->isObject() || answers->empty()) return;
    // Answers are what someone sent for the package's wizard: only the keys its own pages ask
    // for reach the script. No list of dangerous names could be complete.
    const std::set<std::string> asked = askedKeys(info, type, tpkFile, lang);
    Json::Value given(Json::objectValue);
    for (const std::string &name : answers->getMemberNames()) {
        if (!validVarName(name)) {
            PKG_LOG("%s:%d Skip wizard answer [%s]: not a variable name", name.c_str());
        } else if (reservedVarName(name)) {
            PKG_LOG("%s:%d Skip wizard answer [%s]: reserved variable", name.c_str());
        } else if (!asked.count(name)) {
            PKG_LOG("%s:%d Skip wizard answer [%s]: no wizard page of %s asks for it", name.c_str(),
                    info.package.c_str());
        } else {
            add(name.c_str(), answerText((*answers)[name]));
            given[name] = (*answers)[name];
        }
    }
    // Only what the child was given is removed from the next one.
    rememberedAnswers() = given;
} catch (...) {
    PKG_ESCAPED_VOID();
}

void PMSPrepareEnv(const PackageInfo &info, const char *lang, const char *volume,
                   const char *tpkFile) try {
    // For callers that start scripts themselves: the one preparation that writes the process.
    const AddFn add = [](const char *name, const std::string &value) {
        setenv(name, value.c_str(), 1);
    };
    const RemoveFn removeVar = [](const char *name) { unsetenv(name); };
    add("TAVOPKG_PKGNAME", info.package);
    add("TAVOPKG_PKGVER", info.version);
    addSystemAndTarget(info, add, removeVar, lang, volume);
    addOrRemove(add, removeVar, "TAVOPKG_TEMP_TPKFILE", tpkFile);
} catch (...) {
    PKG_ESCAPED_VOID();
}

void CleanAllEnv() try {
    static const char *const kVars[] = {
        "TAVOPKG_BOOT_STATUS",       "TAVOPKG_LMX_ARCH",
        "TAVOPKG_LMX_LANGUAGE",      "TAVOPKG_LMX_VERSION_BUILD",
        "TAVOPKG_LMX_VERSION_MAJOR", "TAVOPKG_LMX_VERSION_MINOR",
        "TAVOPKG_OLD_PKGVER",        "TAVOPKG_PKG_STATUS",
        "TAVOPKG_PKGDEST",           "TAVOPKG_PKGDEST_VOL",
        "TAVOPKG_PKGINST_TEMP_DIR",  "TAVOPKG_PKGNAME",
        "TAVOPKG_PKGPORT",           "TAVOPKG_PKGVER",
        "TAVOPKG_TEMP_LOGFILE",      "TAVOPKG_TEMP_TPKFILE",
        "TAVOPKG_USERNAME",          "TAVOPKG_PKG_PROGRESS_PATH",
    };
    for (const char *name : kVars) unsetenv(name);
    forgetAnswers(nullptr);
} catch (...) {
    PKG_ESCAPED_VOID();
}

int PMGetScriptMask(const std::string &dir) try {
    int mask = 0;
    for (const ScriptRow &row : kScripts) {
        const std::string path = dir + "/" + row.name;
        struct stat st;
        if (stat(path.c_str(), &st) != 0) continue;
        mask |= row.bit;
        if (st.st_mode & S_IXUSR) continue;
        // The mode change acts on the script itself, never on what a link names.
        const int fd =
            open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat own;
        if (fstat(fd, &own) == 0 && S_ISREG(own.st_mode) && !(own.st_mode & S_IXUSR))
            (void)fchmod(fd, 0700);  // a script left unrunnable is refused when it is run
        close(fd);
    }
    return mask;
} catch (...) {
    return PKG_ESCAPED(0);
}

std::string PMSWizardKeyProblem(const std::string &name) try {
    if (!validVarName(name)) return "it is not a shell variable name";
    if (reservedVarName(name)) return "the script environment keeps " + name + " for itself";
    return std::string();
} catch (...) {
    return PKG_ESCAPED(std::string());
}

}  // namespace TAVOPackageTool
