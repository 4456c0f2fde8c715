// try: the library calls each step makes, and what they leave to report.

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <tavoplatform/keyfile.h>
#include <tavoplatform/process_runner.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "tar/tar_reader.h"
#include "tavopkg/info_file.h"
#include "tavopkg/json_util.h"
#include "tavopkg/package_log.h"
#include "tavopkg/package_manager.h"
#include "tavopkg/package_verdict.h"
#include "tavopkg/registry_paths.h"
#include "tavopkg/script_env.h"
#include "tools/tavopkg/try.h"

namespace tavocli {
namespace trying {

namespace {

// The processes of this simulated NAS that run the package's files.
std::vector<std::string> PackageProcesses(const std::string &name, const std::string &target) {
    std::vector<std::string> out;
    char own[64] = {0};
    // readlink adds no terminator, so the zeroed buffer and the byte held back supply it. The link
    // text, of the form mnt:[number], is the same for two processes exactly when they share a
    // mount namespace.
    if (readlink("/proc/self/ns/mnt", own, sizeof own - 1) <= 0) return out;
    // The closing slash keeps a package named foo from matching the registry folder of foobar.
    const std::string registry = TAVOPackageTool::PMSRegistryDir(name) + "/";
    DIR *d = opendir("/proc");
    if (!d) return out;
    const pid_t self = getpid();
    while (struct dirent *e = readdir(d)) {
        char *end = nullptr;
        // Only entries that are a number throughout are processes: for "self" or "meminfo" strtol
        // stops at a letter, so *end is not zero and the entry is skipped. This process is left
        // out too, as its own arguments may name the package.
        const long pid = strtol(e->d_name, &end, 10);
        if (!end || *end || pid <= 0 || pid == self) continue;
        const std::string base = std::string("/proc/") + e->d_name;
        char ns[64] = {0};
        // A process that ended since readdir listed it has no link left to read and is passed
        // over, like one in another mount namespace.
        if (readlink((base + "/ns/mnt").c_str(), ns, sizeof ns - 1) <= 0 || strcmp(ns, own) != 0)
            continue;
        std::string cmd = ReadText(base + "/cmdline");
        // The kernel separates the arguments with zero bytes; as spaces they make one readable
        // line for the report.
        std::replace(cmd.begin(), cmd.end(), '\0', ' ');
        const std::string exe = RealPath(base + "/exe");
        const std::string cwd = RealPath(base + "/cwd");
        auto under = [&](const std::string &p) {
            // With target /a/b this accepts /a/b and /a/b/c but not /a/bc. An empty target must
            // match nothing: the prefix would shrink to "/" and take in every absolute path.
            return !target.empty() &&
                   (p == target || p.compare(0, target.size() + 1, target + "/") == 0);
        };
        // A script's exe is its interpreter, so the script's own path shows up only in the command
        // line. exe and cwd catch programs started by a relative name or from inside the package's
        // folder.
        if (cmd.find(registry) != std::string::npos ||
            (!target.empty() && cmd.find(target + "/") != std::string::npos) || under(exe) ||
            under(cwd))
            out.push_back(std::string(e->d_name) + " (" + Trimmed(cmd) + ")");
    }
    closedir(d);
    return out;
}

}  // namespace

// Waits up to seconds for the package's processes to end; answers those still there.
std::vector<std::string> Lingering(const std::string &name, const std::string &target,
                                   double seconds) {
    const double until = Now() + seconds;
    std::vector<std::string> procs = PackageProcesses(name, target);
    // The list is scanned before the clock is looked at, so a wait of 0 seconds still gives one
    // true answer. Each pause is followed by a new scan, so what is returned is never older than
    // the last pause.
    while (!procs.empty() && Now() < until) {
        usleep(100 * 1000);
        procs = PackageProcesses(name, target);
    }
    return procs;
}

// Remembers how long the package log is now, so that since() can return only what is added later.
// Make the mark before the action it is to cover. With no log yet the offset is 0 and all of a log
// created later counts as new.
LogMark::LogMark() {
    struct stat st;
    offset_ = stat(kPackageLog, &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
}

std::string LogMark::since() const {
    std::string text = ReadText(kPackageLog);
    // A log shorter than the mark was cut or replaced in the meantime, so all of it is new. The
    // test also protects substr below, which throws when the start lies past the end; a start
    // equal to the length just gives empty text.
    if (static_cast<int64_t>(text.size()) < offset_) return Trimmed(text);
    return Trimmed(text.substr(static_cast<size_t>(offset_)));
}

// Builds one line of the form "name (code): message; key=value; key=value". Text parameters are
// appended as they are, other kinds in their JSON form.
std::string FailureText(const PackageManager &mgr) {
    const Json::Value f = ManagerFailure(mgr);
    std::string text = f["name"].asString() + " (" + std::to_string(f["code"].asInt()) +
                       "): " + f["message"].asString();
    const Json::Value &params = f["params"];
    for (const std::string &key : params.getMemberNames())
        text += "; " + key + "=" +
                (params[key].isString() ? params[key].asString()
                                        : TAVOPackageTool::toString(params[key]));
    return text;
}

namespace {

// The message the scripts left in the message file, then gone.
std::string TakeMessage(PackageManager &mgr) {
    const std::string path = mgr.getLogFilePath();
    if (path.empty()) return "";
    std::string text = Trimmed(TAVOPackageTool::PMSReadPackageLog(path));
    // Removed once read, so that a later step does not report the same message again.
    unlink(path.c_str());
    return text;
}

}  // namespace

// Call it once, after the action and with the manager that ran it: the message file's path comes
// from that manager, and reading the message deletes it. The package's message comes first, then
// the log lines since the mark.
std::string Output(PackageManager &mgr, const LogMark &mark) {
    std::string out;
    const std::string msg = TakeMessage(mgr);
    if (!msg.empty()) out += "message from the package: " + msg + "\n";
    const std::string log = mark.since();
    if (!log.empty()) out += log;
    return Trimmed(out);
}

namespace {

// The library's verdict on file: what an install of it would refuse here, before anything
// changes (the tool's install refuses the same).
bool Refused(const std::string &file, const std::string &volume, std::string &failure) {
    TAVOPackageTool::VerdictOptions options;
    options.volume = volume;
    const TAVOPackageTool::PackageVerdict verdict =
        TAVOPackageTool::PMSJudgePackageFile(file, options);
    const TAVOPackageTool::VerdictFinding *f = TAVOPackageTool::PMSVerdictRefusal(verdict, false);
    // No refusal leaves failure untouched, so the caller can go on to the install with it
    // unchanged.
    if (!f) return false;
    failure = "the checks before an install refuse it: " + TAVOPackageTool::PMSVerdictText(*f) +
              " [" + f->id + ", " + ResultName(f->code) + " (" + std::to_string(f->code) + ")]";
    std::vector<std::string> missing;
    // A finding without a "missing" list gives a null value here, over which the loop runs zero
    // times, and the hint about --with is left out.
    for (const Json::Value &n : f->params["missing"])
        if (n.isString()) missing.push_back(n.asString());
    if (!missing.empty())
        failure +=
            "; this fresh NAS has only the packages of --with: give the package file or "
            "folder of " +
            Join(missing, ", ") + " with --with";
    return true;
}

}  // namespace

// Runs the checks first and the real install only if they pass. output is filled on both paths,
// failure only when the answer is false.
bool Install(const std::string &file, const std::string &volume, const Json::Value *wizard,
             std::string &failure, std::string &output) {
    // Marked before the checks, so that what they log is part of the output even when they refuse
    // the file.
    LogMark mark;
    if (Refused(file, volume, failure)) {
        output = mark.since();
        return false;
    }
    PackageManager mgr;
    const bool ok = mgr.install(nullptr, file, volume, false, wizard, nullptr, true);
    output = Output(mgr, mark);
    if (!ok) failure = FailureText(mgr);
    return ok;
}

// Starts or stops the package through a manager of its own. If init fails, serviceControl is not
// called, and the failure text is taken from the same manager, as it is for a failed start or
// stop.
bool Control(const std::string &name, bool on, std::string &failure, std::string &output) {
    LogMark mark;
    PackageManager mgr;
    const bool ok = mgr.init() &&
                    mgr.serviceControl(on ? TAVOPackageTool::PKG_START : TAVOPackageTool::PKG_STOP,
                                       name, on, nullptr, nullptr, nullptr, true);
    output = Output(mgr, mark);
    if (!ok) failure = FailureText(mgr);
    return ok;
}

int Status(const std::string &name) {
    PackageManager mgr;
    return mgr.getPkgStatus(name);
}

// What the control script itself answers to status: the system's query counts a package
// whose enabled marker is gone as stopped whatever its script says.
int ScriptStatus(const std::string &name, std::string &output) {
    PackageInfo info;
    // Without a readable record of the installed package there is no environment to give the
    // script, so it is not run and output stays as it was.
    if (!PackageManager::getInstallPackageInfo(name, info)) return -1;
    const std::string script = TAVOPackageTool::PMSRegistryScriptPath(name, "start-stop-status");
    TAVOUtils::ProcessRunner runner(script.c_str(), "start-stop-status", "status");
    TAVOPackageTool::PMSPrepareScriptEnv(info, runner, nullptr, nullptr, TAVOPackageTool::PKG_NONE,
                                         nullptr, nullptr, nullptr, nullptr);
    runner.setTimeLimit(30);
    const int rc = runner.run(true, true);
    // All of the standard output comes first and the error output after it, not in the order in
    // which the script wrote them.
    output = Trimmed(runner.getCapturedOutput() + runner.getCapturedOutputErr());
    return rc;
}

// Collects the member names of the package.tgz inside the package file. An empty set can also mean
// that the file could not be opened, is not a regular file or holds no such member.
std::set<std::string> PayloadMembers(const std::string &file) {
    // Read in place with the one tar reader, as the install's checks read it: nothing is
    // unpacked for it and no program runs.
    std::set<std::string> out;
    const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return out;
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        tarread::FdSource outer(fd, 0, static_cast<uint64_t>(st.st_size));
        tarread::Reader files(outer);
        tarread::Entry e;
        while (files.next(e) == tarread::Next::Member) {
            if (e.name != "package.tgz" || e.kind != tarread::Kind::File) continue;
            // A window onto the same descriptor, from the payload's first byte for its size, which
            // is unpacked as a stream. The descriptor must stay open until both readers are done,
            // hence the single close at the end.
            tarread::FdSource compressed(fd, e.dataOffset, e.size);
            tarread::GzipSource payload(compressed);
            tarread::Reader members(payload);
            tarread::Entry m;
            // Stops at the first answer that is not a member, so for a damaged payload the names
            // read up to that point are kept.
            while (members.next(m) == tarread::Next::Member)
                if (!m.name.empty()) out.insert(m.name);
            break;
        }
    }
    close(fd);
    return out;
}

std::vector<std::string> NasStatePlaces() {
    std::vector<std::string> out = {
        "/tmp",
        TAVOPackageTool::PMSRegistryRoot(),
        "/usr/tavo/etc/packages",
        "/usr/local/packages",
        "/usr/local/etc/rc.d",
        "/usr/local/libexec",
        "/usr/tavo/tavoman/webman/3rdparty",
        "/usr/tavo/tavopkg",
        "/var/tavo/platform",
    };
    // Adds /volume1 to /volume64 whether or not they exist; with the nine places above the list
    // has 73 entries.
    for (int n = 1; n <= 64; ++n) out.push_back("/volume" + std::to_string(n));
    return out;
}

// Makes the simulated NAS offer what the package asks of it: the volume and the services.
void ProvideMachine(const std::string &volume, uint32_t services) {
    // Only a folder directly under the root is made: /volume1 passes, while /volume alone and
    // /volume1/data do not. A volume that already exists makes mkdir fail, which is harmless here.
    if (volume.compare(0, 7, "/volume") == 0 && volume.find('/', 1) == std::string::npos &&
        volume.size() > 7)
        mkdir(volume.c_str(), 0755);
    // A service's state is kept as empty files in its folder, where the file's presence is the
    // signal. The folder has to be made first, since fopen creates only the file.
    auto knob = [](const std::string &service, const char *flag) {
        const std::string dir = "/var/tavo/platform/services/" + service;
        TAVOPackageTool::PMSMkdirP(dir.c_str(), nullptr, 0, ~0u, ~0u, 0755);
        const std::string f = dir + "/" + flag;
        FILE *fp = fopen(f.c_str(), "w");
        if (fp) fclose(fp);
    };
    // The services are bits of one number and each is tested by itself, so a package may ask for
    // several at once.
    if (services & TAVOPackageTool::PKG_DEP_SERVICE_APACHE_WEB) {
        knob("sitehost", "enabled");
        knob("sitehost", "running");
    }
    if (services & TAVOPackageTool::PKG_DEP_SERVICE_SSH) {
        knob("ssh-shell", "enabled");
        knob("ssh-shell", "running");
    }
    if (services & TAVOPackageTool::PKG_DEP_SERVICE_PGSQL) {
        knob("pgsql", "enabled");
        knob("pgsql", "running");
    }
    if (services & TAVOPackageTool::PKG_DEP_SERVICE_PHP_DISABLE_SAFE_EXEC_DIR) {
        TAVOPackageTool::PMSMkdirP("/etc/php/conf.d", nullptr, 0, ~0u, ~0u, 0755);
        TLIBCFileSetKeyValue("/etc/php/conf.d/user-settings.ini", "safe_mode_exec_dir", "",
                             nullptr);
    }
}

}  // namespace trying
}  // namespace tavocli
