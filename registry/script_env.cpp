/*
 * Builds the environment that package scripts run with, and reports which script files a directory
 * holds. Two preparations share their steps through a pair of add and remove callbacks: one fills
 * a ProcessRunner's child environment, the other writes the calling process. An optional variable
 * without a value is removed rather than skipped, so the value of an earlier package does not
 * linger. Wizard answers go only to a runner, and stay in one process-wide object until the next
 * runner preparation or CleanAllEnv. That object has no lock, so calls that touch it must not
 * overlap.
 */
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
#include <string>

#include "metadata/system_language.h"
#include "registry/registry_private.h"
#include "tavopkg/info_file.h"
#include "tavopkg/json_util.h"
#include "tavopkg/registry_paths.h"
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
// caller's own environment is left alone: the answers only ever went to children.
void forgetAnswers(const RemoveFn *removeVar) {
    Json::Value &remembered = rememberedAnswers();
    // A null removeVar means forget only. The isObject test is needed because the answers are
    // stored whatever their JSON type, and getMemberNames does not accept an array or a string.
    if (removeVar && remembered.isObject()) {
        for (const std::string &name : remembered.getMemberNames())
            if (validVarName(name)) (*removeVar)(name.c_str());
    }
    remembered = Json::Value(Json::objectValue);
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

// Only fills runner and does not start it, so it belongs before the run. The callbacks hold runner
// by reference and are not kept after the call. Null for tpkFile, user or logFile removes the
// matching variable.
void PMSPrepareScriptEnv(const PackageInfo &info, TAVOUtils::ProcessRunner &runner,
                         const char *lang, const std::string *logFile, PKG_INSTALLATION_TYPE type,
                         const Json::Value *answers, const char *volume, const char *tpkFile,
                         const char *user) {
    const AddFn add = [&runner](const char *name, const std::string &value) {
        runner.addEnv(name, value);
    };
    // Missing values are left out of the child alone; the caller's environment is not touched.
    const RemoveFn removeVar = [&runner](const char *name) { runner.removeEnv(name); };
    add("TAVOPKG_PKGNAME", info.package);
    add("TAVOPKG_PKGVER", info.version);

    // Only these two types get a progress file, named after the package: "Foo" gives
    // /tmp/install_progress_Foo.
    if (type == PKG_INSTALL || type == PKG_UPGRADE)
        add("TAVOPKG_PKG_PROGRESS_PATH", "/tmp/install_progress_" + info.package);
    else
        removeVar("TAVOPKG_PKG_PROGRESS_PATH");

    const char *word = PMSStatusWord(type);
    addOrRemove(add, removeVar, "TAVOPKG_PKG_STATUS", word);

    addSystemAndTarget(info, add, removeVar, lang, volume);

    addOrRemove(add, removeVar, "TAVOPKG_TEMP_TPKFILE", tpkFile);
    addOrRemove(add, removeVar, "TAVOPKG_USERNAME", user);
    addOrRemove(add, removeVar, "TAVOPKG_TEMP_LOGFILE", logFile ? logFile->c_str() : nullptr);

    // Must come before the new answers are added: a name used in both runs would otherwise be set
    // and then removed again.
    forgetAnswers(&removeVar);
    if (answers) {
        // Answers of another JSON type add no variables, and one refused name does not stop the
        // names after it.
        if (answers->isObject()) {
            for (const std::string &name : answers->getMemberNames()) {
                if (!validVarName(name)) {
                    PKG_LOG("%s:%d Skip wizard answer [%s]: not a variable name", name.c_str());
                    continue;
                }
                if (reservedVarName(name)) {
                    PKG_LOG("%s:%d Skip wizard answer [%s]: reserved variable", name.c_str());
                    continue;
                }
                add(name.c_str(), answerText((*answers)[name]));
            }
        }
        // A copy, so the next preparation can still read the names after the caller's object is
        // gone.
        rememberedAnswers() = *answers;
    }
}

// Sets no status, progress path, user, log file or answers, and leaves such variables as the
// process has them. What it sets stays until overwritten or cleared by CleanAllEnv. As setenv
// changes the whole process, no other thread may use the environment meanwhile.
void PMSPrepareEnv(const PackageInfo &info, const char *lang, const char *volume,
                   const char *tpkFile) {
    // For callers that start scripts themselves: the one preparation that writes the process.
    const AddFn add = [](const char *name, const std::string &value) {
        setenv(name, value.c_str(), 1);
    };
    const RemoveFn removeVar = [](const char *name) { unsetenv(name); };
    add("TAVOPKG_PKGNAME", info.package);
    add("TAVOPKG_PKGVER", info.version);
    addSystemAndTarget(info, add, removeVar, lang, volume);
    addOrRemove(add, removeVar, "TAVOPKG_TEMP_TPKFILE", tpkFile);
}

void CleanAllEnv() {
    // Covers every variable PMSPrepareEnv can set, so a name added there or in addSystemAndTarget
    // belongs here too. Unsetting an absent name does nothing.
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
    // Null because the answers were never set in this process; only the memory of them is dropped.
    forgetAnswers(nullptr);
}

int PMGetScriptMask(const std::string &dir) {
    int mask = 0;
    for (const ScriptRow &row : kScripts) {
        const std::string path = dir + "/" + row.name;
        struct stat st;
        // stat follows links, so a link to an existing script counts as present, while a missing
        // file or a dangling link gives no bit.
        if (stat(path.c_str(), &st) != 0) continue;
        // Set before the mode is looked at: the mask tells which scripts exist, even when one
        // cannot be made executable.
        mask |= row.bit;
        if (st.st_mode & S_IXUSR) continue;
        // The mode change acts on the script itself, never on what a link names.
        const int fd =
            open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        // A symbolic link ends here because of O_NOFOLLOW, with its bit kept and the mode of its
        // target unchanged.
        if (fd < 0) continue;
        struct stat own;
        // Checked again on the descriptor, since the path may name something else by now; this way
        // the file tested is the file changed. A regular file of mode 0644 becomes 0700, which
        // also takes away group and other access.
        if (fstat(fd, &own) == 0 && S_ISREG(own.st_mode) && !(own.st_mode & S_IXUSR))
            (void)fchmod(fd, 0700);  // a script left unrunnable is refused when it is run
        close(fd);
    }
    return mask;
}

}  // namespace TAVOPackageTool
