// A small program on the library's public interface alone:
//   tavopkg-example list          the installed packages and whether they run
//   tavopkg-example install FILE  checks, then installs and starts a package file,
//                                 showing each step, and prints its package-log entries
// It must run as root on the NAS (or in the simulated NAS: tools/sandbox -- ...).

#include <tavopkg/tavopkg.h>

#include <cstdio>
#include <string>
#include <vector>

using namespace TAVOPackageTool;

namespace {

// "PKG_ERR_DEPENDED (268): installed packages depend on it"
std::string Describe(int code) {
    const char *name = PMSGetResultName(code);
    const char *text = PMSGetResultText(code);
    return std::string(name ? name : "script status") + " (" + std::to_string(code) +
           "): " + (text ? text : "answered by the package's script");
}

int List() {
    PackageManager mgr;
    std::vector<PackageInfo> pkgs;
    mgr.enumPackageInfo(pkgs);
    for (const PackageInfo &p : pkgs) {
        PackageManager probe;
        const int status = probe.getPkgStatus(p.package);
        std::printf("%s %s %s\n", p.package.c_str(), p.version.c_str(),
                    status == 0 ? "running" : "not running");
    }
    std::printf("%zu package(s)\n", pkgs.size());
    return 0;
}

int Install(const std::string &file) {
    PackageInfo offered;
    {
        PackageManager reader;
        if (!reader.queryPackageFileInfo(file, offered, PKG_NONE)) {
            std::printf("not a package file: %s\n", file.c_str());
            return 1;
        }
    }
    PackageManager checks;
    if (!checks.checkBeforeInstall(offered, nullptr)) {
        std::printf("refused: %s\n", Describe(checks.getResult()).c_str());
        return 1;
    }
    InstallOptions options;
    options.start = true;
    options.progress = [](const InstallProgress &p) {
        std::printf("step %s %.0f%%\n", p.step.c_str(), p.fraction * 100);
    };
    PackageManager mgr;
    if (!mgr.install(file, options)) {
        std::printf("failed at %s: %s\n", mgr.getLastStep().c_str(),
                    Describe(mgr.getResult()).c_str());
        return 1;
    }
    PackageManager probe;
    std::printf("installed %s %s, %s\n", offered.package.c_str(), offered.version.c_str(),
                probe.getPkgStatus(offered.package) == 0 ? "running" : "not running");
    std::vector<PackageLogEntry> log;
    PMSReadPackageLogEntries(offered.package, log);
    for (const PackageLogEntry &e : log)
        if (e.command.empty())
            std::printf("log: %s %s %s\n", e.action.c_str(), e.name.c_str(), e.outcome.c_str());
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    const std::string cmd = argc > 1 ? argv[1] : "";
    if (cmd == "list" && argc == 2) return List();
    if (cmd == "install" && argc == 3) return Install(argv[2]);
    std::fprintf(stderr, "usage: tavopkg-example list | install FILE\n");
    return 2;
}
