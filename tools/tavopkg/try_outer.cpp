// try, outside the sandbox: lints (and builds) the package and what it needs, writes what
// the run inside needs into a private working folder, then starts the sandbox.

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <tavoplatform/process_runner.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "tavopkg/info_file.h"
#include "tavopkg/json_util.h"
#include "tools/tavopkg/lint.h"
#include "tools/tavopkg/try.h"

namespace tavocli {
namespace trying {

namespace {

const char kTar[] = "/bin/tar";

// Removes a tree of our own making on every path.
class WorkDir {
  public:
    WorkDir() {
        const char *tmp = getenv("TMPDIR");
        std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/tavopkg-try.XXXXXX";
        std::vector<char> buf(templ.begin(), templ.end());
        buf.push_back('\0');
        if (mkdtemp(buf.data())) path_ = buf.data();
    }
    ~WorkDir() {
        if (path_.empty()) return;
        TAVOUtils::ProcessRunner rm("/bin/rm", "/bin/rm", "-rf", "--", path_.c_str());
        rm.run(true, true);
    }
    WorkDir(const WorkDir &) = delete;
    WorkDir &operator=(const WorkDir &) = delete;
    const std::string &path() const { return path_; }

  private:
    std::string path_;
};

// Extracts a package file into dir so that it can be linted as a folder.
bool Unpack(const std::string &file, const std::string &dir, std::string &error) {
    TAVOUtils::ProcessRunner tar(kTar, kTar, "-xf", file.c_str(), "-C", dir.c_str(),
                                 "--no-same-owner", "--no-same-permissions");
    if (tar.run(true, true) == 0) return true;
    error = Trimmed("tar failed: " + tar.getCapturedOutputErr());
    return false;
}

// Builds folder into out with this very tool; false with its complaint.
bool BuildWithTool(const std::string &self, const std::string &folder, const std::string &out,
                   std::string &error) {
    TAVOUtils::ProcessRunner build(self.c_str(), "tavopkg", "build", folder.c_str(), "-o",
                                   out.c_str());
    if (build.run(true, true) == 0) return true;
    error = Trimmed(build.getCapturedOutputErr() + build.getCapturedOutput());
    return false;
}

// The answers a user gets by accepting every page of the install wizard as it comes.
Json::Value WizardDefaults(const std::string &folder) {
    Json::Value answers(Json::objectValue);
    Json::Value pages;
    if (!TAVOPackageTool::fromFile(pages, folder + "/WIZARD_UIFILES/install_uifile") ||
        !pages.isArray())
        return answers;
    for (const Json::Value &page : pages) {
        if (!page.isObject() || !page["items"].isArray()) continue;
        for (const Json::Value &item : page["items"]) {
            if (!item.isObject() || !item["subitems"].isArray()) continue;
            for (const Json::Value &sub : item["subitems"]) {
                if (!sub.isObject() || !sub["key"].isString()) continue;
                const Json::Value &def = sub["defaultValue"];
                std::string value;
                if (def.isString() || def.isNumeric())
                    value = def.asString();
                else if (def.isBool())
                    value = def.asBool() ? "true" : "false";
                answers[sub["key"].asString()] = value;
            }
        }
    }
    return answers;
}

// Where the sandbox program is: named by TAVOSIM_SANDBOX, else beside the build that
// staged this tool (<build>/nas-image/usr/tavo/bin/tavopkg, <build>/tools/tavo-sandbox).
std::string FindSandbox(std::string &image) {
    const char *env = getenv("TAVOSIM_SANDBOX");
    if (env && *env && access(env, X_OK) == 0) return env;
    const std::string staged = "/nas-image/usr/tavo/bin/tavopkg";
    std::vector<std::string> builds;
    const std::string self = RealPath("/proc/self/exe");
    if (self.size() > staged.size() &&
        self.compare(self.size() - staged.size(), staged.size(), staged) == 0)
        builds.push_back(self.substr(0, self.size() - staged.size()));
    const char *img = getenv("TAVOSIM_NAS_IMAGE");
    if (img && *img) {
        std::string b = img;
        while (b.size() > 1 && b.back() == '/') b.pop_back();
        builds.push_back(b.substr(0, b.rfind('/')));
    }
    for (const std::string &b : builds) {
        std::string prog = b + "/tools/tavo-sandbox";
        if (access(prog.c_str(), X_OK) == 0) {
            if (!(img && *img) && IsDir(b + "/nas-image")) image = b + "/nas-image";
            return prog;
        }
    }
    return "";
}

// A copy of the package file in the working folder: what is linted is what installs, however
// the caller's file changes in between.
bool CopyPrivately(const std::string &from, const std::string &to, std::string &error) {
    const int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
    const int out = open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    bool ok = in >= 0 && out >= 0;
    char buf[1 << 16];
    ssize_t n = 0;
    while (ok && (n = read(in, buf, sizeof buf)) != 0) {
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0 && write(out, buf, static_cast<size_t>(n)) == n;
    }
    if (!ok) error = "cannot copy " + from + ": " + strerror(errno);
    if (in >= 0) close(in);
    if (out >= 0 && close(out) != 0) ok = false;
    return ok;
}

// Lints (and builds) one package given as a folder or a file; answers the package file.
// Lint findings go to the standard error as build prints them.
bool Prepare(const std::string &self, const std::string &given, const std::string &work,
             const std::string &tag, bool &wasFolder, std::string &file, std::string &folder,
             std::string &error, std::vector<LintFinding> &findings) {
    wasFolder = IsDir(given);
    if (wasFolder) {
        folder = Absolute(given);
    } else if (IsRegularFile(given)) {
        folder = work + "/" + tag + ".contents";
        file = work + "/" + tag + ".tpk";
        if (!CopyPrivately(given, file, error) || mkdir(folder.c_str(), 0700) != 0 ||
            !Unpack(file, folder, error)) {
            if (error.empty()) error = std::string("cannot make a folder: ") + strerror(errno);
            error = "cannot read the package file " + given + ": " + error;
            return false;
        }
    } else {
        error = "no such package folder or file: " + given;
        return false;
    }
    findings = LintPackageFolder(folder);
    if (LintStops(findings, false)) return true;  // the caller reports the lint
    if (wasFolder) {
        file = work + "/" + tag + ".tpk";
        if (!BuildWithTool(self, folder, file, error)) return false;
    }
    return true;
}

}  // namespace

int Outer(const Args &args) {
    const bool json = args.json();
    Report report(json);
    const std::string given = args.positional[0];
    WorkDir work;
    if (work.path().empty())
        return ReportError(std::string("cannot make a working folder: ") + strerror(errno), json);
    // The working folder stays private (mkdtemp's 0700): the wizard answers may be secrets.
    // The sandbox maps the caller to its root, which owns it there too.
    const std::string self = RealPath("/proc/self/exe");
    // Refused before anything runs: the folder must be the caller's alone.
    KeepDir keep;
    std::string keepError;
    if (args.has("--keep") && !keep.open(args.get("--keep"), keepError))
        return ReportError(keepError, json);

    Json::Value state;
    state["work"] = work.path();
    state["keep"] = args.has("--keep");
    auto finish = [&](int rc) {
        if (json) {
            Json::Value o;
            o["ok"] = rc == kExitOk;
            o["name"] = state["package"];
            o["package"] = state["package"];  // the older name of the member
            o["steps"] = report.json();
            const std::string failed = report.failedStep();
            if (!failed.empty()) o["failed_step"] = failed;
            PrintJson(o);
        }
        return rc;
    };

    // lint (and build) the package under test.
    Timer lintTime;
    bool wasFolder = false;
    std::string file, folder, error;
    std::vector<LintFinding> findings;
    const bool prepared =
        Prepare(self, given, work.path(), "package", wasFolder, file, folder, error, findings);
    if (!findings.empty() && !json) PrintLint(findings, wasFolder ? given : "(package file)");
    int errors = 0;
    for (const LintFinding &f : findings) errors += f.error ? 1 : 0;
    if (errors) {
        std::string out;
        for (const LintFinding &f : findings) out += LintLine(f, given) + "\n";
        report.add(Failed("lint", lintTime, std::to_string(errors) + " error(s) in " + given, out));
        return finish(kExitFailed);
    }
    if (!prepared && !wasFolder) {
        report.add(Failed("lint", lintTime, error));
        return finish(kExitFailed);
    }
    const size_t warnings = findings.size();
    // Prepare built right after the lint; the build's share is what it took beyond it.
    report.add(Done("lint", lintTime,
                    warnings ? std::to_string(warnings) + " warning(s)" : "no findings"));
    Timer buildTime;
    PackageInfo info;
    TAVOPackageTool::PMSLoadPKGInfoFile(folder, info, nullptr);
    if (wasFolder) {
        if (!prepared) {
            report.add(Failed("build", buildTime, "cannot build " + given, error));
            return finish(kExitFailed);
        }
        report.add(Done("build", buildTime, "built " + info.package + "-" + info.version + ".tpk"));
    }
    state["package"] = info.package;
    state["version"] = info.version;
    state["file"] = file;

    // The wizard answers: given, or what the pages offer.
    Json::Value wizard(Json::objectValue);
    bool haveWizard = false;
    if (args.has("--wizard")) {
        std::string text = args.get("--wizard");
        if (!text.empty() && text[0] == '@') text = ReadText(text.substr(1));
        if (!TAVOPackageTool::fromString(wizard, text) || !wizard.isObject()) {
            report.add(Failed("wizard", Timer(),
                              "the wizard answers must be a JSON object, such as "
                              "'{\"KEY\": \"value\"}'"));
            return finish(kExitUsage);
        }
        haveWizard = true;
    } else if (IsRegularFile(folder + "/WIZARD_UIFILES/install_uifile")) {
        wizard = WizardDefaults(folder);
        haveWizard = true;
    }
    if (haveWizard) state["wizard"] = wizard;

    // The packages it needs (--with) and the version it upgrades from (--from).
    Json::Value with(Json::arrayValue);
    if (args.has("--with")) {
        Timer t;
        std::string list = args.get("--with");
        size_t pos = 0;
        int n = 0;
        while (pos <= list.size()) {
            size_t comma = list.find(',', pos);
            if (comma == std::string::npos) comma = list.size();
            const std::string item = list.substr(pos, comma - pos);
            pos = comma + 1;
            if (item.empty()) continue;
            bool f = false;
            std::string wf, wd, werr;
            std::vector<LintFinding> wl;
            if (!Prepare(self, item, work.path(), "with" + std::to_string(++n), f, wf, wd, werr,
                         wl) ||
                LintStops(wl, false)) {
                std::string out = werr;
                for (const LintFinding &l : wl) out += LintLine(l, item) + "\n";
                report.add(Failed("with", t, "cannot prepare " + item, Trimmed(out)));
                return finish(kExitFailed);
            }
            with.append(wf);
        }
    }
    state["with"] = with;
    if (args.has("--from")) {
        const std::string from = args.get("--from");
        if (!IsRegularFile(from)) {
            report.add(Failed("from", Timer(), "no such package file: " + from));
            return finish(kExitFailed);
        }
        const std::string copy = work.path() + "/from.tpk";
        std::string error;
        if (!CopyPrivately(from, copy, error)) {
            report.add(Failed("from", Timer(), error));
            return finish(kExitFailed);
        }
        state["from"] = copy;
    }
    if (args.has("--volume")) state["volume"] = args.get("--volume");
    state["steps"] = report.json();

    const std::string stateFile = work.path() + "/state.json";
    if (!TAVOPackageTool::toFile(state, stateFile, 0600))
        return finish(ReportError("cannot write " + stateFile, json));

    std::string image;
    const std::string sandbox = FindSandbox(image);
    if (sandbox.empty()) {
        report.add(Failed("sandbox", Timer(),
                          "cannot find the sandbox program (tavo-sandbox of a build tree); set "
                          "TAVOSIM_SANDBOX to it"));
        return finish(kExitFailed);
    }
    TAVOUtils::ProcessRunner run(sandbox.c_str(), sandbox.c_str());
    // The sandbox keeps into the private working folder; the copy into the caller's folder
    // goes through the descriptor opened above.
    const std::string kept = work.path() + "/keep";
    if (args.has("--keep")) run.addArguments("--keep", kept.c_str());
    run.addArguments({"--", kTool, "try", file});
    if (json) run.addArguments("--json");
    run.addEnv(kStateVar, stateFile);
    if (!image.empty()) run.addEnv("TAVOSIM_NAS_IMAGE", image);
    fflush(stdout);
    const int rc = run.run(false, false);
    if (rc < 0) {
        report.add(Failed("sandbox", Timer(), "cannot run the sandbox program " + sandbox));
        return finish(kExitFailed);
    }
    // The run inside printed the whole report (with these steps when it is JSON).
    if (args.has("--keep")) {
        std::string error;
        if (!keep.fill(kept, error)) {
            fprintf(stderr, "tavopkg: %s\n", error.c_str());
            return kExitFailed;
        }
        if (!json)
            printf("kept what the simulated NAS changed in %s\n", args.get("--keep").c_str());
    }
    return rc == 0 ? kExitOk : kExitFailed;
}

}  // namespace trying
}  // namespace tavocli
