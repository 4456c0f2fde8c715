// try: a package's whole life in a throw-away simulated NAS. The tool lints and
// builds where it was called, then runs itself again inside a fresh sandbox, which
// installs, starts, stops, upgrades and removes the package and compares the file
// system with the state before the install.

#include <dirent.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <tavoplatform/keyfile.h>
#include <tavoplatform/process_runner.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "tavopkg/info_file.h"
#include "tavopkg/json_util.h"
#include "tavopkg/package_log.h"
#include "tavopkg/package_manager.h"
#include "tavopkg/registry_paths.h"
#include "tavopkg/script_env.h"
#include "tools/tavopkg/cli.h"
#include "tools/tavopkg/lint.h"

namespace tavocli {

namespace {

// Set by the outer run for the run inside the sandbox: the file with what it prepared.
const char kStateVar[] = "TAVOPKG_TRY_STATE";
// The path of the tool as the sandbox sees it. The outer run builds with its own executable
// instead, which it finds through /proc/self/exe.
const char kTool[] = "/usr/tavo/bin/tavopkg";
const char kTar[] = "/bin/tar";
const char kPackageLog[] = "/var/log/tavopkg.log";

// --- small helpers --------------------------------------------------------------

bool IsDir(const std::string &p) {
    // stat follows links, so a link to a folder counts as a folder here. Walk uses lstat because
    // there the difference matters.
    struct stat st;
    return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Works on the text alone: it puts the working folder in front and leaves "." and ".." as they
// are, so the path need not exist yet. When the working folder cannot be read, the path comes back
// unchanged.
std::string Absolute(const std::string &p) {
    if (!p.empty() && p[0] == '/') return p;
    char cwd[PATH_MAX];
    if (!getcwd(cwd, sizeof cwd)) return p;
    return std::string(cwd) + "/" + p;
}

// Resolves links. A path that does not exist gives an empty string, which callers use as "no such
// place".
std::string RealPath(const std::string &p) {
    char buf[PATH_MAX];
    return realpath(p.c_str(), buf) ? std::string(buf) : std::string();
}

// Reads to the end of the stream without asking for a size, which /proc files such as cmdline do
// not report. A file that cannot be opened reads as empty.
std::string ReadText(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The monotonic clock, so that setting the system time during a try does not distort the durations
// or the waiting in Lingering.
double Now() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Takes newlines and spaces off the end; the start of the text and other white space stay.
std::string Trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

// Removes a tree of our own making on every path.
class WorkDir {
  public:
    WorkDir() {
        const char *tmp = getenv("TMPDIR");
        std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/tavopkg-try.XXXXXX";
        // mkdtemp writes the chosen name over the X characters, so it needs a writable buffer with
        // its own closing zero.
        std::vector<char> buf(templ.begin(), templ.end());
        buf.push_back('\0');
        // On failure path_ stays empty. The caller has to test for that before it uses the folder.
        if (mkdtemp(buf.data())) path_ = buf.data();
    }
    ~WorkDir() {
        // No folder was made, so there is nothing to remove.
        if (path_.empty()) return;
        TAVOUtils::ProcessRunner rm("/bin/rm", "/bin/rm", "-rf", "--", path_.c_str());
        rm.run(true, true);
    }
    // A copy would own the same folder, and whichever object ended first would remove it under the
    // other.
    WorkDir(const WorkDir &) = delete;
    WorkDir &operator=(const WorkDir &) = delete;
    const std::string &path() const { return path_; }

  private:
    std::string path_;
};

// --- steps and their report -----------------------------------------------------

struct Step {
    std::string name;
    std::string outcome;  // "ok", "failed", "skipped"
    // Stays 0 for a skipped step.
    double seconds = 0;
    std::string message;
    std::string output;  // what the scripts and the system said, for a failed step
};

Json::Value StepJson(const Step &s) {
    Json::Value o;
    o["step"] = s.name;
    o["outcome"] = s.outcome;
    // Rounded to whole milliseconds: 0.0126 s becomes 13. The outer run's steps go through this on
    // their way into the sandbox, so they come back with that precision.
    o["milliseconds"] = static_cast<Json::Int64>(std::llround(s.seconds * 1000));
    o["message"] = s.message;
    if (!s.output.empty()) o["output"] = s.output;
    return o;
}

// The reverse of StepJson. The output member is written just when there is some; a missing one
// reads back as an empty string.
Step StepFromJson(const Json::Value &o) {
    Step s;
    s.name = o["step"].asString();
    s.outcome = o["outcome"].asString();
    s.seconds = static_cast<double>(o["milliseconds"].asInt64()) / 1000.0;
    s.message = o["message"].asString();
    s.output = o["output"].asString();
    return s;
}

void PrintStep(const Step &s) {
    // Any outcome other than "ok" and "skipped" prints as FAIL.
    const char *word = s.outcome == "ok" ? "ok" : s.outcome == "skipped" ? "skip" : "FAIL";
    printf("%-15s %-4s %7.2fs  %s\n", s.name.c_str(), word, s.seconds, s.message.c_str());
    if (s.outcome != "failed" || s.output.empty()) return;
    // Splitting into lines lets each get the margin mark, so script output stands apart from the
    // steps around it.
    std::istringstream lines(s.output);
    std::string line;
    while (std::getline(lines, line)) printf("    | %s\n", line.c_str());
}

// Collects the steps; prints each as it ends unless the whole is wanted as one object.
class Report {
  public:
    explicit Report(bool json) : json_(json) {}
    void add(const Step &s) {
        steps_.push_back(s);
        // In JSON mode nothing may be printed here, since the standard output is to hold one
        // object.
        if (!json_) PrintStep(s);
    }
    // For steps that the outer run has already printed: they belong in the list but must not show
    // a second time.
    void addQuiet(const Step &s) { steps_.push_back(s); }
    bool failed() const {
        for (const Step &s : steps_)
            if (s.outcome == "failed") return true;
        return false;
    }
    const std::vector<Step> &steps() const { return steps_; }
    Json::Value json() const {
        Json::Value list(Json::arrayValue);
        for (const Step &s : steps_) list.append(StepJson(s));
        return list;
    }

  private:
    bool json_;
    std::vector<Step> steps_;
};

// Times one step.
class Timer {
  public:
    Timer() : start_(Now()) {}
    double seconds() const { return Now() - start_; }

  private:
    double start_;
};

// The duration is taken at the moment of this call, so it has to be made when the work of the step
// is over. The same goes for Failed.
Step Done(const std::string &name, const Timer &t, const std::string &message) {
    return Step{name, "ok", t.seconds(), message, ""};
}
Step Failed(const std::string &name, const Timer &t, const std::string &message,
            const std::string &output = "") {
    return Step{name, "failed", t.seconds(), message, output};
}
Step Skipped(const std::string &name, const std::string &message) {
    return Step{name, "skipped", 0, message, ""};
}

// --- outside the sandbox: lint, build, then the sandbox --------------------------

// Extracts a package file into dir so that it can be linted as a folder.
bool Unpack(const std::string &file, const std::string &dir, std::string &error) {
    // The two options make the extracted files belong to the caller, with the modes limited by its
    // umask, also when tar runs as root and would otherwise restore the owners and modes in the
    // archive.
    TAVOUtils::ProcessRunner tar(kTar, kTar, "-xf", file.c_str(), "-C", dir.c_str(),
                                 "--no-same-owner", "--no-same-permissions");
    if (tar.run(true, true) == 0) return true;
    error = Trimmed("tar failed: " + tar.getCapturedOutputErr());
    return false;
}

// Builds folder into out with this very tool; false with its complaint.
bool BuildWithTool(const std::string &self, const std::string &folder, const std::string &out,
                   std::string &error) {
    // The first argument is the program to run, the second the name it sees as its own. The output
    // is captured, so the build's own messages do not mix with the step report or the JSON object.
    TAVOUtils::ProcessRunner build(self.c_str(), "tavopkg", "build", folder.c_str(), "-o",
                                   out.c_str());
    if (build.run(true, true) == 0) return true;
    error = Trimmed(build.getCapturedOutputErr() + build.getCapturedOutput());
    return false;
}

// The answers a user gets by accepting every page of the install wizard as it comes.
Json::Value WizardDefaults(const std::string &folder) {
    // A missing, unreadable or oddly shaped file gives this empty object. Parts of the file with
    // an unexpected type are passed over below, and the rest still counts.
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
                // The answers are all strings: 8080 becomes "8080" and true becomes "true". A
                // field without a default still gets its key, with an empty string. When a key
                // appears twice, the later field wins.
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
    // A path named here wins over the build trees, but just when it can be executed; otherwise the
    // search goes on as if it were not set.
    if (env && *env && access(env, X_OK) == 0) return env;
    const std::string staged = "/nas-image/usr/tavo/bin/tavopkg";
    std::vector<std::string> builds;
    const std::string self = RealPath("/proc/self/exe");
    // Cuts the known tail off the tool's own path: /b/nas-image/usr/tavo/bin/tavopkg leaves the
    // build folder /b. A tool that was started from another place adds no folder.
    if (self.size() > staged.size() &&
        self.compare(self.size() - staged.size(), staged.size(), staged) == 0)
        builds.push_back(self.substr(0, self.size() - staged.size()));
    const char *img = getenv("TAVOSIM_NAS_IMAGE");
    if (img && *img) {
        // The build folder is the parent of the image: /b/nas-image/ first loses its last slash,
        // then its last part, which leaves /b. It is tried after the tool's own build.
        std::string b = img;
        while (b.size() > 1 && b.back() == '/') b.pop_back();
        builds.push_back(b.substr(0, b.rfind('/')));
    }
    for (const std::string &b : builds) {
        std::string prog = b + "/tools/tavo-sandbox";
        if (access(prog.c_str(), X_OK) == 0) {
            // Answers an image just when the variable does not name one, so that the caller's own
            // choice is not replaced when the sandbox is started.
            if (!(img && *img) && IsDir(b + "/nas-image")) image = b + "/nas-image";
            return prog;
        }
    }
    return "";
}

// Lints (and builds) one package given as a folder or a file; answers the package file.
// Lint findings go to the standard error as build prints them.
bool Prepare(const std::string &self, const std::string &given, const std::string &work,
             const std::string &tag, bool &wasFolder, std::string &file, std::string &folder,
             std::string &error, std::vector<LintFinding> &findings) {
    // True does not mean that the package is usable. When lint findings stop it, the answer is
    // true as well, and for a folder the file is then still empty. Callers have to look at the
    // findings before they use the file.
    wasFolder = IsDir(given);
    if (wasFolder) {
        folder = Absolute(given);
    } else if (IsRegularFile(given)) {
        folder = work + "/" + tag + ".contents";
        if (mkdir(folder.c_str(), 0700) != 0 || !Unpack(Absolute(given), folder, error)) {
            // Unpack sets its text whenever it fails, so an empty one here means that mkdir was
            // what failed, and errno still tells why.
            if (error.empty()) error = std::string("cannot make a folder: ") + strerror(errno);
            error = "cannot read the package file " + given + ": " + error;
            return false;
        }
        file = Absolute(given);
    } else {
        error = "no such package folder or file: " + given;
        return false;
    }
    findings = LintPackageFolder(folder);
    if (LintStops(findings, false)) return true;  // the caller reports the lint
    if (wasFolder) {
        // The tag keeps the results apart in the shared working folder: "package" for the one
        // under test, then "with1", "with2" and so on.
        file = work + "/" + tag + ".tpk";
        if (!BuildWithTool(self, folder, file, error)) return false;
    }
    return true;
}

// Prepares everything the sandbox needs and hands it over in one state file: the package file, the
// wizard answers, the packages it needs, the old version and the steps so far. A failed
// preparation ends the run before the sandbox starts. After that the inner run does the reporting,
// and its exit code decides this one's.
int Outer(const Args &args) {
    const bool json = args.json();
    Report report(json);
    const std::string given = args.positional[0];
    // Has to live until the sandbox has ended: the built packages and the state file in it are
    // read from inside. Its destructor then removes them on every return below.
    WorkDir work;
    if (work.path().empty())
        return ReportError(std::string("cannot make a working folder: ") + strerror(errno), json);
    // The working folder stays private (mkdtemp's 0700): the wizard answers may be secrets.
    // The sandbox maps the caller to its root, which owns it there too.
    const std::string self = RealPath("/proc/self/exe");

    Json::Value state;
    // Ends a run that stops before the sandbox takes over. It looks at the report and the state
    // when it is called, so the object holds what was filled in by then; the package is null when
    // the failure came before its information was loaded.
    auto finish = [&](int rc) {
        if (json) {
            Json::Value o;
            o["ok"] = rc == kExitOk;
            o["package"] = state["package"];
            o["steps"] = report.json();
            for (const Step &s : report.steps())
                if (s.outcome == "failed") {
                    o["failed_step"] = s.name;
                    break;
                }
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
    // Counts errors apart from warnings, because an error ends the try here and a warning does
    // not.
    for (const LintFinding &f : findings) errors += f.error ? 1 : 0;
    if (errors) {
        std::string out;
        for (const LintFinding &f : findings) out += LintLine(f, given) + "\n";
        report.add(Failed("lint", lintTime, std::to_string(errors) + " error(s) in " + given, out));
        return finish(kExitFailed);
    }
    // For a package file a failed preparation means that it could not be found or unpacked, which
    // counts as part of the lint. For a folder it means that the build failed, which is reported
    // as its own step further down.
    if (!prepared && !wasFolder) {
        report.add(Failed("lint", lintTime, error));
        return finish(kExitFailed);
    }
    // Findings that were errors have ended the run above, so what is left are warnings.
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
        // A value that starts with @ names a file: "@answers.json" reads the answers from
        // answers.json. Anything else is the JSON text itself.
        if (!text.empty() && text[0] == '@') text = ReadText(text.substr(1));
        if (!TAVOPackageTool::fromString(wizard, text) || !wizard.isObject()) {
            report.add(Failed("wizard", Timer(),
                              "the wizard answers must be a JSON object, such as "
                              "'{\"KEY\": \"value\"}'"));
            // Wrong answers are a mistake in the command, so this ends with the usage code, unlike
            // the other failures of the preparation.
            return finish(kExitUsage);
        }
        haveWizard = true;
    } else if (IsRegularFile(folder + "/WIZARD_UIFILES/install_uifile")) {
        wizard = WizardDefaults(folder);
        haveWizard = true;
    }
    // The member is left out when there are no answers. The run inside tests for its presence, so
    // an empty object and no answers at all are different things.
    if (haveWizard) state["wizard"] = wizard;

    // The packages it needs (--with) and the version it upgrades from (--from).
    Json::Value with(Json::arrayValue);
    if (args.has("--with")) {
        Timer t;
        std::string list = args.get("--with");
        size_t pos = 0;
        int n = 0;
        // An empty part is skipped. With "a,,b" the position goes 0, 2, 3 and then 5, which is
        // past the size of 4 and ends the loop, and the parts found are "a" and "b".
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
            // The order of the list is kept. The sandbox installs and starts them in that order,
            // so a package that needs another one from the list has to come after it.
            with.append(wf);
        }
    }
    state["with"] = with;
    if (args.has("--from")) {
        const std::string from = args.get("--from");
        // The old version is taken as a ready package file. It is neither linted nor built, so a
        // folder is refused here.
        if (!IsRegularFile(from)) {
            report.add(Failed("from", Timer(), "no such package file: " + from));
            return finish(kExitFailed);
        }
        state["from"] = Absolute(from);
    }
    if (args.has("--volume")) state["volume"] = args.get("--volume");
    // Copied at this point, so the inner report begins with the steps up to here. Steps added
    // below are failures to start the sandbox, and this run reports them itself.
    state["steps"] = report.json();

    const std::string stateFile = work.path() + "/state.json";
    // Readable by the owner alone, since the state may hold the wizard answers.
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
    if (args.has("--keep")) run.addArguments("--keep", Absolute(args.get("--keep")).c_str());
    // What follows "--" is the command for the sandbox to run. The inner run takes the package
    // from the state file, whose place it learns from the environment, and uses its own arguments
    // just to see whether JSON is wanted.
    run.addArguments({"--", kTool, "try", file});
    if (json) run.addArguments("--json");
    run.addEnv(kStateVar, stateFile);
    if (!image.empty()) run.addEnv("TAVOSIM_NAS_IMAGE", image);
    // Both runs write to the same standard output. Lines still in this process's buffer would
    // otherwise come out after those of the sandbox when the output is a pipe or a file.
    fflush(stdout);
    // The output is not captured, so the inner run's steps appear as they happen.
    const int rc = run.run(false, false);
    if (rc < 0) {
        report.add(Failed("sandbox", Timer(), "cannot run the sandbox program " + sandbox));
        return finish(kExitFailed);
    }
    // The run inside printed the whole report (with these steps when it is JSON).
    return rc == 0 ? kExitOk : kExitFailed;
}

// --- inside the sandbox ----------------------------------------------------------

// The system's own records and places, which change with any package: not left behind.
bool SystemPlace(const std::string &p, const std::string &name) {
    const std::string registry = TAVOPackageTool::PMSRegistryRoot();
    const std::string rootTmp = TAVOPackageTool::PMSRootTmpDir();
    // Compared as plain beginnings of the path. Where an entry ends in a slash it covers what is
    // in the folder but not the folder, nor a neighbour such as /var/logs.
    const std::string kPrefixes[] = {
        "/var/tavo/platform",
        "/var/log/",
        "/tmp/",
        "/var/tmp/",
        registry + "/@",
        "/usr/tavo/etc/packages/<",
        "/usr/tavo/etc/packages/@",
        rootTmp,
        "/var/cache/",
        "/var/lib/apt/",
        "/var/lib/dpkg/",
    };
    for (const std::string &pre : kPrefixes)
        if (p.compare(0, pre.size(), pre) == 0) return true;
    // These paths are excused by themselves, not with their contents: a file that the package
    // leaves in /etc/cron.d is still reported, while a changed mode of that folder is not.
    const std::string kExact[] = {
        registry,
        "/var/log",
        "/tmp",
        "/var/tmp",
        "/usr/tavo/etc/packages",
        "/etc/cron.d",
        "/usr/local/packages",
        // the upgrade check's schedule and the default volume: the system's settings
        "/etc/cron.d/tavopkg-schedule",
        "/etc/tavoinfo.conf",
    };
    for (const std::string &e : kExact)
        if (p == e) return true;
    // The volume's package and working areas, not what is in them.
    if (p.compare(0, 7, "/volume") == 0) {
        // The second slash ends the volume's name: in /volume1/@tavometa it is at 8, which gives
        // /volume1. A path without one is the volume itself and is not excused here.
        const size_t slash = p.find('/', 1);
        if (slash != std::string::npos) {
            const std::string vol = p.substr(0, slash);
            const std::string tmp = TAVOPackageTool::PMSVolumeTmpDir(vol);
            // The package area is excused as a folder, so a payload left in it is still reported.
            // The working area is excused with everything in it.
            if (p == TAVOPackageTool::PMSVolumeAppStoreDir(vol) || p == tmp ||
                p.compare(0, tmp.size() + 1, tmp + "/") == 0 || p.substr(slash) == "/@tavometa")
                return true;
        }
    }
    (void)name;
    return false;
}

// The added slash keeps neighbours apart: /a/bc is not under /a/b. An empty folder name holds
// nothing, where it would otherwise match every absolute path.
bool Under(const std::string &p, const std::string &dir) {
    return !dir.empty() && (p == dir || p.compare(0, dir.size() + 1, dir + "/") == 0);
}

// The places an uninstall may keep by design: the package's configuration folder, and the
// plug-in event folders below /usr/local/libexec (shared by packages; only links go).
bool KeptByDesign(const std::string &p, const std::string &sig, const std::string &name) {
    if (Under(p, "/usr/tavo/etc/packages/" + name)) return true;
    // Relies on the signature Walk writes, which starts with "dir " for a folder. A file or link
    // left there still counts as left behind.
    return Under(p, "/usr/local/libexec") && sig.compare(0, 4, "dir ") == 0;
}

// The places of the other installed packages (those the try installed first): they run on.
bool OtherPackagePlace(const std::string &p, const std::vector<std::string> &places) {
    for (const std::string &d : places)
        if (Under(p, d)) return true;
    return false;
}

// What is in the places a package may touch: type, size and time of each entry.
using Snapshot = std::map<std::string, std::string>;

// Records everything below dir but not dir itself. A folder that cannot be opened adds nothing,
// and the recursion stops below a depth of 32.
void Walk(const std::string &dir, Snapshot &out, int depth) {
    if (depth > 32) return;
    DIR *d = opendir(dir.c_str());
    if (!d) return;
    std::vector<std::string> names;
    while (struct dirent *e = readdir(d)) {
        const std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(n);
    }
    // The names are read first and the folder is closed before going down, so a deep tree does not
    // hold one open folder per level.
    closedir(d);
    for (const std::string &n : names) {
        const std::string p = (dir == "/" ? "" : dir) + "/" + n;
        struct stat st;
        // lstat describes a link itself, so the walk does not follow links out of the tree or
        // round in a circle. An entry that has gone since the listing is left out.
        if (lstat(p.c_str(), &st) != 0) continue;
        char sig[128];
        if (S_ISDIR(st.st_mode)) {
            // A folder is described by its mode alone. Its time changes whenever something in it
            // is added or removed, so with it a package that cleaned up after itself would still
            // show up as a change.
            snprintf(sig, sizeof sig, "dir %o", static_cast<unsigned>(st.st_mode & 07777));
        } else if (S_ISLNK(st.st_mode)) {
            char target[PATH_MAX];
            // readlink does not write a closing zero, which is why one byte is kept back. A failed
            // read gives an empty target.
            const ssize_t len = readlink(p.c_str(), target, sizeof target - 1);
            target[len > 0 ? len : 0] = '\0';
            snprintf(sig, sizeof sig, "link %.100s", target);
        } else {
            // The time goes down to nanoseconds, so a file rewritten with the same size within the
            // same second can still be told apart.
            snprintf(sig, sizeof sig, "file %o %lld %lld.%09ld",
                     static_cast<unsigned>(st.st_mode & 07777), static_cast<long long>(st.st_size),
                     static_cast<long long>(st.st_mtim.tv_sec), st.st_mtim.tv_nsec);
        }
        out[p] = sig;
        if (S_ISDIR(st.st_mode)) Walk(p, out, depth + 1);
    }
}

// The places compared before and after: where a package can put or change files.
Snapshot TakeSnapshot() {
    Snapshot s;
    static const char *const kRoots[] = {"/etc", "/usr/local", "/usr/tavo", "/usr/bin", "/usr/sbin",
                                         "/bin", "/sbin",      "/var",      "/opt",     "/srv"};
    for (const char *r : kRoots) {
        struct stat st;
        // A root that is itself a link is left out. Where /bin is a link to /usr/bin, its files
        // are thus recorded once, under /usr/bin.
        if (lstat(r, &st) == 0 && S_ISDIR(st.st_mode)) Walk(r, s, 0);
    }
    for (int n = 1; n <= 64; ++n) {
        const std::string v = "/volume" + std::to_string(n);
        if (IsDir(v)) Walk(v, s, 0);
    }
    return s;
}

struct Change {
    std::string path;
    std::string kind;  // "added", "changed", "removed"
};

// Finds the differences in two passes: the later state gives what was added or changed, the
// earlier one what is gone. With a and b before, and a different a and c after, the answer is a
// changed, b removed, c added. Entries kept by design go to their own list and not into the
// result.
std::vector<Change> Compare(const Snapshot &before, const Snapshot &after, const std::string &name,
                            const std::vector<std::string> &others,
                            std::vector<std::string> &kept) {
    std::vector<Change> out;
    for (const auto &kv : after) {
        const auto it = before.find(kv.first);
        const bool added = it == before.end();
        // An entry with the same signature is dropped first, which spares the checks of places for
        // most of a snapshot that has hardly changed.
        if (!added && it->second == kv.second) continue;
        if (SystemPlace(kv.first, name) || OtherPackagePlace(kv.first, others)) continue;
        // Asked after the system's and other packages' places, so those do not appear in the kept
        // list either.
        if (KeptByDesign(kv.first, kv.second, name)) {
            kept.push_back(kv.first);
            continue;
        }
        out.push_back({kv.first, added ? "added" : "changed"});
    }
    for (const auto &kv : before)
        if (!after.count(kv.first) && !SystemPlace(kv.first, name) &&
            !OtherPackagePlace(kv.first, others))
            out.push_back({kv.first, "removed"});
    // The removed entries were put behind the others. Sorting by path mixes them in, and the
    // report names the first entry of this order.
    std::sort(out.begin(), out.end(),
              [](const Change &a, const Change &b) { return a.path < b.path; });
    return out;
}

// The registry, payload and configuration folders of the packages installed now.
std::vector<std::string> InstalledPlaces() {
    std::vector<std::string> out;
    for (const auto &kv : PackageManager::enumPackageMap()) {
        const std::string &n = kv.first;
        out.push_back(TAVOPackageTool::PMSRegistryDir(n));
        out.push_back("/usr/tavo/etc/packages/" + n);
        // The snapshots hold paths as Walk finds them, without following links, so the payload has
        // to be given by its resolved place. A target that does not resolve is left out.
        const std::string t = RealPath(TAVOPackageTool::PMSGetPackageTarget(n));
        if (!t.empty()) out.push_back(t);
    }
    return out;
}

// The regular files under the package's data places (its configuration folder).
std::set<std::string> DataFiles(const std::string &name) {
    // Uses the walk of the snapshots and picks the files out by the start of their signature, so
    // folders and links are not counted as data.
    Snapshot s;
    Walk("/usr/tavo/etc/packages/" + name, s, 0);
    std::set<std::string> out;
    for (const auto &kv : s)
        if (kv.second.compare(0, 5, "file ") == 0) out.insert(kv.first);
    return out;
}

// The processes of this simulated NAS that run the package's files.
std::vector<std::string> PackageProcesses(const std::string &name, const std::string &target) {
    std::vector<std::string> out;
    char own[64] = {0};
    // The mount namespace tells which processes belong to this sandbox. Without it there is
    // nothing to compare with, so the list stays empty.
    if (readlink("/proc/self/ns/mnt", own, sizeof own - 1) <= 0) return out;
    const std::string registry = TAVOPackageTool::PMSRegistryDir(name) + "/";
    DIR *d = opendir("/proc");
    if (!d) return out;
    const pid_t self = getpid();
    while (struct dirent *e = readdir(d)) {
        char *end = nullptr;
        const long pid = strtol(e->d_name, &end, 10);
        // Keeps just names that are whole positive numbers, which are the processes; others in
        // /proc, such as "self", are passed over, and so is this process.
        if (!end || *end || pid <= 0 || pid == self) continue;
        const std::string base = std::string("/proc/") + e->d_name;
        char ns[64] = {0};
        // A process that has ended meanwhile or may not be looked at is passed over like one from
        // another namespace.
        if (readlink((base + "/ns/mnt").c_str(), ns, sizeof ns - 1) <= 0 || strcmp(ns, own) != 0)
            continue;
        std::string cmd = ReadText(base + "/cmdline");
        // The arguments in cmdline are separated by zero bytes. Spaces make the text fit for the
        // report.
        std::replace(cmd.begin(), cmd.end(), '\0', ' ');
        const std::string exe = RealPath(base + "/exe");
        const std::string cwd = RealPath(base + "/cwd");
        auto under = [&](const std::string &p) {
            return !target.empty() &&
                   (p == target || p.compare(0, target.size() + 1, target + "/") == 0);
        };
        // The slash at the end of the registry path keeps a package "foo" from matching the files
        // of "foobar".
        if (cmd.find(registry) != std::string::npos ||
            (!target.empty() && cmd.find(target + "/") != std::string::npos) || under(exe) ||
            under(cwd))
            out.push_back(std::string(e->d_name) + " (" + Trimmed(cmd) + ")");
    }
    closedir(d);
    return out;
}

// Waits up to seconds for the package's processes to end; answers those still there.
std::vector<std::string> Lingering(const std::string &name, const std::string &target,
                                   double seconds) {
    // Looks at once and then about every 100 ms, so a package that has already stopped costs no
    // waiting. The last look comes after the pause, so a process that ends just before the time is
    // up is not reported.
    const double until = Now() + seconds;
    std::vector<std::string> procs = PackageProcesses(name, target);
    while (!procs.empty() && Now() < until) {
        usleep(100 * 1000);
        procs = PackageProcesses(name, target);
    }
    return procs;
}

// The package log written since offset: the scripts' output of a step.
class LogMark {
  public:
    // Has to be made before the action it is to cover. When there is no log yet the mark is 0, and
    // everything written later counts.
    LogMark() {
        struct stat st;
        offset_ = stat(kPackageLog, &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
    }
    std::string since() const {
        std::string text = ReadText(kPackageLog);
        // A log shorter than the mark was emptied or replaced meanwhile: with a mark of 500 and a
        // size of 120, the whole 120 bytes are given, as the old position means nothing in it.
        if (static_cast<int64_t>(text.size()) < offset_) return Trimmed(text);
        return Trimmed(text.substr(static_cast<size_t>(offset_)));
    }

  private:
    int64_t offset_ = 0;
};

// Puts the failure in one line: the name, the code in brackets, the message and then the
// parameters as "; key=value". Parameters that are not strings are written as JSON.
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

// The message the scripts left in the message file, then gone.
std::string TakeMessage(PackageManager &mgr) {
    const std::string path = mgr.getLogFilePath();
    if (path.empty()) return "";
    std::string text = Trimmed(TAVOPackageTool::PMSReadPackageLog(path));
    // Removed after reading, so a later call does not report the same message again.
    unlink(path.c_str());
    return text;
}

// Puts the package's own message before the log. It uses the message up, so a second call with the
// same manager would give the log part alone.
std::string Output(PackageManager &mgr, const LogMark &mark) {
    std::string out;
    const std::string msg = TakeMessage(mgr);
    if (!msg.empty()) out += "message from the package: " + msg + "\n";
    const std::string log = mark.since();
    if (!log.empty()) out += log;
    return Trimmed(out);
}

bool Install(const std::string &file, const std::string &volume, const Json::Value *wizard,
             std::string &failure, std::string &output) {
    // The mark comes first, so that it covers all the install writes. The output is filled in on
    // success too, since the caller may still find a fault afterwards; the failure text is set
    // just when the install fails.
    LogMark mark;
    PackageManager mgr;
    const bool ok = mgr.install(nullptr, file, volume, false, wizard, nullptr, true);
    output = Output(mgr, mark);
    if (!ok) failure = FailureText(mgr);
    return ok;
}

bool Control(const std::string &name, bool on, std::string &failure, std::string &output) {
    LogMark mark;
    PackageManager mgr;
    // When init fails the service is not touched, and the failure text is taken from the same
    // manager.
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
    // -1 stands for a package that is not installed. Callers compare with 0, so it does not pass
    // for running.
    if (!PackageManager::getInstallPackageInfo(name, info)) return -1;
    const std::string script = TAVOPackageTool::PMSRegistryScriptPath(name, "start-stop-status");
    TAVOUtils::ProcessRunner runner(script.c_str(), "start-stop-status", "status");
    TAVOPackageTool::PMSPrepareScriptEnv(info, runner, nullptr, nullptr, TAVOPackageTool::PKG_NONE,
                                         nullptr, nullptr, nullptr, nullptr);
    // A script that does not come back to the status question must not hold up the whole try.
    runner.setTimeLimit(30);
    const int rc = runner.run(true, true);
    output = Trimmed(runner.getCapturedOutput() + runner.getCapturedOutputErr());
    return rc;
}

// Makes the simulated NAS offer what the package asks of it: the volume and the services.
void ProvideMachine(const std::string &volume, uint32_t services) {
    // Makes just a volume at the top, such as /volume1. The bare "/volume" and deeper paths like
    // /volume1/x are not made. The result of mkdir is not looked at, because the volume usually
    // exists already.
    if (volume.compare(0, 7, "/volume") == 0 && volume.find('/', 1) == std::string::npos &&
        volume.size() > 7)
        mkdir(volume.c_str(), 0755);
    // The simulated platform is told of a service's state by the presence of an empty file, one
    // for each flag.
    auto knob = [](const std::string &service, const char *flag) {
        const std::string dir = "/var/tavo/platform/services/" + service;
        TAVOPackageTool::PMSMkdirP(dir.c_str(), nullptr, 0, ~0u, ~0u, 0755);
        const std::string f = dir + "/" + flag;
        FILE *fp = fopen(f.c_str(), "w");
        if (fp) fclose(fp);
    };
    // The services are bits of one mask, so several can be asked for at once and each is tested by
    // itself.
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

std::string Join(const std::vector<std::string> &items, const char *sep) {
    std::string s;
    for (const auto &i : items) s += (s.empty() ? "" : sep) + i;
    return s;
}

// The run inside the sandbox: every step after the build.
class Inner {
  public:
    // Takes over what the outer run prepared. Its steps are added quietly, as they were printed
    // there or are to appear in this run's JSON. Values missing from the state become empty
    // strings; steps() fills in an empty name or volume.
    Inner(const Json::Value &state, bool json) : state_(state), json_(json), report_(json) {
        for (const Json::Value &s : state["steps"]) report_.addQuiet(StepFromJson(s));
        name_ = state["package"].asString();
        version_ = state["version"].asString();
        file_ = state["file"].asString();
        volume_ = state["volume"].asString();
        if (state.isMember("wizard")) {
            wizard_ = state["wizard"];
            haveWizard_ = true;
        }
    }

    int run() {
        // Has to come first: it fills in the name, the volume and the lists of what was left and
        // kept, which are all printed below.
        const bool ok = steps();
        std::vector<Change> left = left_;
        if (json_) {
            Json::Value o;
            o["ok"] = ok;
            o["package"] = name_;
            o["version"] = version_;
            o["volume"] = volume_;
            o["steps"] = report_.json();
            Json::Value l(Json::arrayValue);
            for (const Change &c : left) {
                Json::Value e;
                e["path"] = c.path;
                e["change"] = c.kind;
                l.append(e);
            }
            // Both lists come from the latest comparison. When a step fails before the first one,
            // they are empty.
            o["left_behind"] = l;
            Json::Value k(Json::arrayValue);
            for (const std::string &p : kept_) k.append(p);
            o["kept"] = k;
            for (const Step &s : report_.steps())
                if (s.outcome == "failed") {
                    o["failed_step"] = s.name;
                    break;
                }
            PrintJson(o);
        } else {
            printf("%s: %s %s %s\n", ok ? "PASS" : "FAIL", name_.c_str(), version_.c_str(),
                   ok ? "went through its whole life" : "failed (see the step above)");
        }
        return ok ? kExitOk : kExitFailed;
    }

  private:
    // Records a step and answers whether to go on. A skipped step counts as passed. It lets the
    // methods below report a failure and stop in one statement.
    bool pass(const Step &s) {
        report_.add(s);
        return s.outcome != "failed";
    }

    // The package's real target folder, for finding its processes.
    std::string target() const { return RealPath(TAVOPackageTool::PMSGetPackageTarget(name_)); }

    bool install(const std::string &step, const std::string &file, const Json::Value *wizard,
                 const std::string &what) {
        Timer t;
        std::string failure, output;
        if (!Install(file, volume_, wizard, failure, output))
            return pass(Failed(step, t, what + " failed: " + failure, output));
        PackageInfo info;
        PackageManager::getInstallPackageInfo(name_, info);
        std::string vol;
        TAVOPackageTool::PMSGetPackageVol(name_, vol);
        // A successful install may still have gone to another volume than the one asked for, so
        // the place is read back and compared. When no volume is known there is nothing to compare
        // with.
        if (!volume_.empty() && vol != volume_)
            return pass(Failed(step, t, what + " put the package on " + vol + ", not on " + volume_,
                               output));
        return pass(Done(step, t, what + ": " + name_ + " " + info.version + " on " + vol));
    }

    bool control(const std::string &step, bool on) {
        Timer t;
        std::string failure, output;
        if (!Control(name_, on, failure, output))
            return pass(Failed(step, t, std::string(on ? "start" : "stop") + " failed: " + failure,
                               output));
        return pass(Done(step, t, on ? "started" : "stopped"));
    }

    bool expectRunning(const std::string &step) {
        Timer t;
        // Set before the question, so that a failure shows just what was logged while the status
        // was asked for.
        LogMark mark;
        const int st = Status(name_);
        if (st != 0)
            return pass(Failed(
                step, t,
                "the status is " + StatusWord(st) + " (" + std::to_string(st) + "), not running",
                mark.since()));
        return pass(Done(step, t, "status says running"));
    }

    // Trusts no single sign of a stop: first the system's status, then what the control script
    // says, and last the processes, which get up to 3 seconds to end. The target is handed in
    // because the caller looks it up while the package is running.
    bool expectStopped(const std::string &step, const std::string &target) {
        Timer t;
        LogMark mark;
        const int st = Status(name_);
        if (st == 0)
            return pass(
                Failed(step, t, "the status still says running after the stop", mark.since()));
        std::string said;
        if (ScriptStatus(name_, said) == 0)
            return pass(Failed(step, t,
                               "its control script's status still says running (exit 0) after "
                               "the stop",
                               said));
        const std::vector<std::string> alive = Lingering(name_, target, 3);
        if (!alive.empty())
            return pass(Failed(step, t, "the stop left its process running: " + Join(alive, ", "),
                               mark.since()));
        return pass(Done(step, t, "status says " + StatusWord(st) + ", no process left"));
    }

    // Stops and starts the package around the system services it declares.
    bool services(uint32_t depends, uint32_t restarts) {
        if (!depends && !restarts) return pass(Skipped("services", "declares no system service"));
        Timer t;
        LogMark mark;
        PackageManager mgr;
        std::vector<std::string> done;
        if (depends) {
            // The whole mask goes in as one entry, so all the services the package depends on are
            // handled in one call, first for the stop and then for the start.
            const std::vector<uint32_t> list = {depends};
            if (!mgr.serviceControlByService(list, false, false))
                return pass(Failed("services", t,
                                   "the stop around the system service failed: " + FailureText(mgr),
                                   Output(mgr, mark)));
            if (!mgr.serviceControlByService(list, true, false))
                return pass(Failed("services", t,
                                   "the start after the system service failed: " + FailureText(mgr),
                                   Output(mgr, mark)));
            Json::Value names;
            PackageManager::parseService(depends, names);
            for (const Json::Value &n : names) done.push_back(n.asString());
        }
        if (restarts) {
            if (!mgr.RestartServicesAction(restarts))
                return pass(Failed("services", t,
                                   "restarting its system services failed: " + FailureText(mgr),
                                   Output(mgr, mark)));
            // Gives the mask in hexadecimal: 18 is shown as 0x12.
            done.push_back("restart mask 0x" + [&] {
                char b[16];
                snprintf(b, sizeof b, "%x", restarts);
                return std::string(b);
            }());
        }
        // The calls above may succeed and still leave the package stopped, so what counts is its
        // status at the end.
        const int st = Status(name_);
        if (st != 0)
            return pass(Failed(
                "services", t,
                "after the system services restarted it is " + StatusWord(st) + ", not running",
                mark.since()));
        return pass(Done("services", t, "still running after " + Join(done, ", ")));
    }

    // Upgrades from what is installed to file; the data files must survive.
    bool upgrade(const std::string &step, const std::string &file, const std::string &what,
                 bool wasRunning) {
        Timer t;
        // Has to be listed before the install, as it is the measure for what the upgrade may not
        // lose. Later just the presence of the files is checked, not their contents.
        const std::set<std::string> data = DataFiles(name_);
        std::string failure, output;
        // An upgrade passes no wizard answers, unlike the first install.
        if (!Install(file, volume_, nullptr, failure, output))
            return pass(Failed(step, t, what + " failed: " + failure, output));
        std::vector<std::string> lost;
        for (const std::string &f : data)
            if (access(f.c_str(), F_OK) != 0) lost.push_back(f);
        if (!lost.empty())
            return pass(Failed(step, t,
                               what + " lost the data file(s) " + Join(lost, ", ") +
                                   " that the old version's scripts wrote",
                               output));
        const int st = Status(name_);
        // A package that was stopped before may be stopped now; one that ran has to run again
        // without a start from here.
        if (wasRunning && st != 0)
            return pass(Failed(step, t,
                               what + ": the package ran before and is " + StatusWord(st) + " now",
                               output));
        PackageInfo info;
        PackageManager::getInstallPackageInfo(name_, info);
        return pass(Done(step, t,
                         what + ": " + info.version + ", " + std::to_string(data.size()) +
                             " data file(s) kept"));
    }

    bool uninstall(const std::string &step) {
        Timer t;
        LogMark mark;
        PackageManager mgr;
        const bool ok = mgr.init() && mgr.uninstall(name_, nullptr, nullptr,
                                                    TAVOPackageTool::PKG_UNINSTALL, false, nullptr);
        const std::string output = Output(mgr, mark);
        if (!ok) return pass(Failed(step, t, "uninstall failed: " + FailureText(mgr), output));
        const std::string registry = TAVOPackageTool::PMSRegistryDir(name_);
        // The manager's success is not enough: a registry folder that is still there fails the
        // step.
        if (access(registry.c_str(), F_OK) == 0)
            return pass(
                Failed(step, t, "the registry folder " + registry + " is still there", output));
        return pass(Done(step, t, "uninstalled"));
    }

    bool leftovers(const std::string &step, const Snapshot &before) {
        Timer t;
        // The package is gone by now, so there is no target to look for, and a process is found by
        // the registry folder in its command line.
        const std::vector<std::string> alive = Lingering(name_, "", 1);
        if (!alive.empty())
            return pass(Failed(
                step, t,
                "processes of the package still run after the uninstall: " + Join(alive, ", ")));
        // With an old version given this method runs twice, and the list must not carry entries
        // over from the first round.
        kept_.clear();
        left_ = Compare(before, TakeSnapshot(), name_, InstalledPlaces(), kept_);
        std::string keptNote;
        if (!kept_.empty())
            keptNote = "; kept by design: " + kept_.front() + (kept_.size() > 1 ? ", ..." : "");
        if (!left_.empty()) {
            std::string out;
            for (const Change &c : left_) out += c.kind + " " + c.path + "\n";
            std::string first = left_.front().path + " (" + left_.front().kind + ")";
            // Names the first entry in the message, and the full list goes into the output of the
            // step.
            return pass(Failed(step, t,
                               "the package left " + std::to_string(left_.size()) +
                                   " thing(s) behind: " + first +
                                   (left_.size() > 1 ? ", ..." : "") + keptNote,
                               Trimmed(out)));
        }
        return pass(Done(step, t, "nothing left behind" + keptNote));
    }

    // Runs the package's life in order and stops at the first step that fails, so later steps can
    // count on the state the earlier ones left. A second round, from the old version to this one,
    // follows just when the state names an old package.
    bool steps() {
        PackageInfo info;
        {
            PackageManager probe;
            probe.queryPackageFileInfo(file_, info, TAVOPackageTool::PKG_NONE, nullptr);
        }
        if (name_.empty()) name_ = info.package;
        if (volume_.empty()) {
            // Without a given volume the one with the lowest number that exists is used. If there
            // is none the name stays empty, and the check of the install place is left out.
            for (int n = 1; n <= 64 && volume_.empty(); ++n)
                if (IsDir("/volume" + std::to_string(n))) volume_ = "/volume" + std::to_string(n);
        }
        // Comes before the installs, so that the services needed to install and those needed to
        // start are there when they are asked for.
        ProvideMachine(volume_, info.install_dep_services | info.start_dep_services);
        {
            PackageManager mgr;
            mgr.init();
        }

        // The packages it needs are part of the machine it is tried on.
        int n = 0;
        Timer t;
        for (const Json::Value &w : state_["with"]) {
            const std::string file = w.asString();
            PackageInfo dep;
            {
                PackageManager probe;
                probe.queryPackageFileInfo(file, dep, TAVOPackageTool::PKG_NONE, nullptr);
            }
            ProvideMachine(volume_, dep.install_dep_services | dep.start_dep_services);
            std::string failure, output;
            // Each needed package is installed and started before the next one, so a later one can
            // build on those before it.
            if (!Install(file, volume_, nullptr, failure, output))
                return pass(
                    Failed("with", t, "installing " + file + " failed: " + failure, output));
            if (!Control(dep.package, true, failure, output))
                return pass(
                    Failed("with", t, "starting " + dep.package + " failed: " + failure, output));
            ++n;
        }
        if (n) pass(Done("with", t, std::to_string(n) + " package(s) it needs installed"));

        // Taken after the needed packages are in place, so that what they brought is not counted
        // against the package under test.
        const Snapshot before = TakeSnapshot();
        const Json::Value *wizard = haveWizard_ ? &wizard_ : nullptr;
        if (!install("install", file_, wizard,
                     haveWizard_
                         ? "installed with the answers " + TAVOPackageTool::toString(wizard_)
                         : "installed"))
            return false;
        if (!control("start", true)) return false;
        if (!expectRunning("running")) return false;
        const std::string tgt = target();
        if (!control("stop", false)) return false;
        if (!expectStopped("stopped", tgt)) return false;
        if (!control("start-again", true)) return false;
        if (!expectRunning("running-again")) return false;
        // Read from the installed package, not from the file, so the services step works with what
        // the system has recorded.
        PackageInfo now;
        PackageManager::getInstallPackageInfo(name_, now);
        if (!services(now.start_dep_services,
                      now.instuninst_restart_services | now.startstop_restart_services))
            return false;
        // The services step has ended with a check that the package runs, or was skipped right
        // after such a check, so it can be expected to run after the upgrade too.
        if (!upgrade("upgrade-self", file_, "the upgrade to the same version", true)) return false;
        if (!uninstall("uninstall")) return false;
        if (!leftovers("leftovers", before)) return false;

        if (!state_.isMember("from")) return true;
        const std::string old = state_["from"].asString();
        PackageInfo oldInfo;
        {
            PackageManager probe;
            probe.queryPackageFileInfo(old, oldInfo, TAVOPackageTool::PKG_NONE, nullptr);
        }
        // Without this check a different package would be installed and its steps judged under the
        // wrong name. When no name can be read, the install that follows is left to report the
        // trouble.
        if (!oldInfo.package.empty() && oldInfo.package != name_)
            return pass(Failed("install-old", Timer(),
                               old + " holds the package " + oldInfo.package + ", not " + name_));
        // The second round gets its own starting point, so things allowed to stay after the first
        // round are not counted again.
        const Snapshot beforeOld = TakeSnapshot();
        if (!install("install-old", old, wizard, "installed the old version")) return false;
        if (!control("start-old", true)) return false;
        // This install brings the tested file over the old version, so the data files compared are
        // those the old version's scripts wrote.
        if (!upgrade("upgrade", file_, "the upgrade from " + oldInfo.version, true)) return false;
        if (!expectRunning("running-upgraded")) return false;
        if (!uninstall("uninstall-upgraded")) return false;
        return leftovers("leftovers-upgraded", beforeOld);
    }

    Json::Value state_;
    bool json_;
    Report report_;
    std::string name_, version_, file_, volume_;
    Json::Value wizard_;
    // Kept apart from the answers, because an empty object may have been given on purpose and is
    // then still handed to the install.
    bool haveWizard_ = false;
    std::vector<Change> left_;
    std::vector<std::string> kept_;
};

}  // namespace

int CmdTry(const Args &args) {
    const char *state = getenv(kStateVar);
    // Both variables are needed for the inner run. A state file name alone, outside a sandbox,
    // must not lead to installing and removing packages on the machine itself.
    if (!state || !*state || !getenv("TAVOSIM_IN_SANDBOX")) return Outer(args);
    // Inside the sandbox the outer run started: its preparations are in the state file.
    Json::Value s;
    if (!TAVOPackageTool::fromFile(s, state) || !s.isObject())
        return ReportError(std::string("cannot read the try's state file ") + state, args.json());
    // Comes after the last use of the name, which points into the environment. With the variable
    // gone, the package's scripts do not inherit it, and a try started by them would not take this
    // state for its own.
    unsetenv(kStateVar);
    Inner inner(s, args.json());
    return inner.run();
}

}  // namespace tavocli
