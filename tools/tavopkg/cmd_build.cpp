// build: turns a package source folder into a package file.
//
// Source folder            Package file (an uncompressed tar)
//   INFO                     INFO (with checksum and extractsize filled in)
//   package/                 package.tgz (the payload, gzip tar)
//   scripts/                 scripts/ (made executable)
//   conf/                    conf/
//   WIZARD_UIFILES/          WIZARD_UIFILES/
//   PACKAGE_ICON*.PNG        the same
//   LICENSE                  LICENSE

#include <dirent.h>
#include <limits.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <tavoplatform/keyfile.h>
#include <tavoplatform/misc.h>
#include <tavoplatform/process_runner.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>

#include "tavopkg/info_file.h"
#include "tavopkg/json_util.h"
#include "tavopkg/wizard.h"
#include "tools/tavopkg/cli.h"

namespace tavocli {

namespace {

const char kTar[] = "/bin/tar";

// Members copied from the source folder as they are, when present.
const char *const kPlainMembers[] = {
    "conf",   "WIZARD_UIFILES", "PACKAGE_ICON.PNG", "PACKAGE_ICON_120.PNG", "PACKAGE_ICON_256.PNG",
    "LICENSE"};

bool Exists(const std::string &p) {
    struct stat st;
    return lstat(p.c_str(), &st) == 0;
}

bool IsDir(const std::string &p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string Absolute(const std::string &p) {
    char buf[PATH_MAX];
    if (realpath(p.c_str(), buf)) return buf;
    return p;
}

// Reads one INFO key through the platform's reader; found tells presence.
std::string InfoKey(const std::string &info, const char *key, bool &found) {
    char buf[8192] = {0};
    found = TLIBCFileGetKeyValue(info.c_str(), key, buf, sizeof buf) > 0;
    return buf;
}

// The loader's rule for package and lmxuidir names; empty when legal, else why not.
std::string IllegalName(const std::string &value, const char *illegal) {
    if (value.empty()) return "it is empty";
    if (value == "." || value == "..") return "it is \".\" or \"..\"";
    if (TAVOEAIsHiddenDir(value.c_str())) return "the name is reserved for the system's metadata";
    for (const char *c = illegal; *c; ++c)
        if (value.find(*c) != std::string::npos)
            return std::string("it contains '") + *c + "' (none of " + illegal + " is allowed)";
    if (value.size() > 491) return "it is longer than 491 bytes";
    return "";
}

// Why the folder's INFO would not load, or empty. Mirrors the loader's rules so that the
// author learns the reason; the loader itself has the last word.
std::string InfoProblem(const std::string &dir) {
    const std::string info = dir + "/INFO";
    if (!Exists(info)) return dir + " has no INFO file";
    if (access(info.c_str(), R_OK) != 0)
        return "INFO cannot be read: " + std::string(strerror(errno));
    bool found = false;
    const std::string name = InfoKey(info, "package", found);
    if (!found) return "INFO has no key \"package\"";
    const std::string why = IllegalName(name, ":/<>=");
    if (!why.empty()) return "the package name \"" + name + "\" is not allowed: " + why;
    for (const char *key : {"version", "description", "maintainer"}) {
        const std::string v = InfoKey(info, key, found);
        if (!found) return std::string("INFO has no key \"") + key + "\"";
        if (v.empty()) return std::string("the INFO key \"") + key + "\" is empty";
    }
    const std::string port = InfoKey(info, "adminport", found);
    if (found) {
        const long p = strtol(port.c_str(), nullptr, 10);
        if (p < 0 || p > 65536) return "adminport " + port + " is out of range (0 to 65536)";
    }
    const std::string uidir = InfoKey(info, "lmxuidir", found);
    if (found && !uidir.empty()) {
        const std::string w = IllegalName(uidir, ":/");
        if (!w.empty()) return "lmxuidir \"" + uidir + "\" is not allowed: " + w;
    }
    TAVOPackageTool::PackageInfo rec;
    if (!TAVOPackageTool::PMSLoadPKGInfoFile(dir, rec, nullptr))
        return "INFO does not load (the system log has the loader's reason)";
    return "";
}

// Other mistakes that would make the package fail later.
std::string MemberProblem(const std::string &dir) {
    const std::string resource = dir + "/conf/resource";
    if (Exists(resource)) {
        Json::Value v;
        if (!TAVOPackageTool::fromFile(v, resource) || !v.isObject())
            return "conf/resource is not a JSON object";
    }
    const std::string wizards = dir + "/WIZARD_UIFILES";
    if (IsDir(wizards)) {
        DIR *d = opendir(wizards.c_str());
        if (!d) return "WIZARD_UIFILES cannot be read";
        std::string problem;
        while (struct dirent *e = readdir(d)) {
            const std::string n = e->d_name;
            if (n == "." || n == ".." || (n.size() > 3 && n.compare(n.size() - 3, 3, ".sh") == 0))
                continue;
            Json::Value pages;
            if (!TAVOPackageTool::PMReadUIFileContent(wizards + "/" + n, pages)) {
                problem = "WIZARD_UIFILES/" + n +
                          " is not a wizard (a JSON array of pages, each with an \"items\" array)";
                break;
            }
        }
        closedir(d);
        if (!problem.empty()) return problem;
    }
    if (!IsDir(dir + "/package") && !Exists(dir + "/package.tgz"))
        return dir + " has neither a package/ folder nor a package.tgz";
    return "";
}

// Bytes the payload takes once unpacked (regular files and links, 4 KiB blocks).
int64_t PayloadSize(const std::string &dir, int &files) {
    int64_t total = 0;
    DIR *d = opendir(dir.c_str());
    if (!d) return 0;
    while (struct dirent *e = readdir(d)) {
        const std::string n = e->d_name;
        if (n == "." || n == "..") continue;
        const std::string p = dir + "/" + n;
        struct stat st;
        if (lstat(p.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            total += 4096 + PayloadSize(p, files);
        } else {
            ++files;
            total += (static_cast<int64_t>(st.st_size) + 4095) / 4096 * 4096;
        }
    }
    closedir(d);
    return total;
}

std::string Md5Hex(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return "";
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    if (!ctx) return "";
    std::string hex;
    if (EVP_DigestInit_ex(ctx, EVP_md5(), nullptr) == 1) {
        char buf[65536];
        bool ok = true;
        while (in) {
            in.read(buf, sizeof buf);
            if (in.gcount() > 0 &&
                EVP_DigestUpdate(ctx, buf, static_cast<size_t>(in.gcount())) != 1)
                ok = false;
        }
        unsigned char md[EVP_MAX_MD_SIZE];
        unsigned int len = 0;
        if (ok && EVP_DigestFinal_ex(ctx, md, &len) == 1) {
            static const char kHex[] = "0123456789abcdef";
            for (unsigned int i = 0; i < len; ++i) {
                hex += kHex[md[i] >> 4];
                hex += kHex[md[i] & 0xf];
            }
        }
    }
    EVP_MD_CTX_free(ctx);
    return hex;
}

bool CopyFile(const std::string &from, const std::string &to, mode_t mode) {
    std::ifstream in(from, std::ios::binary);
    std::ofstream out(to, std::ios::binary | std::ios::trunc);
    if (!in || !out) return false;
    out << in.rdbuf();
    out.close();
    return out.good() && chmod(to.c_str(), mode) == 0;
}

// Runs tar with args; false with its error output in error.
bool RunTar(const std::vector<std::string> &args, std::string &error) {
    TAVOUtils::ProcessRunner tar(kTar, kTar);
    tar.addArguments(args);
    const int rc = tar.run(true, true);
    if (rc == 0) return true;
    error = "tar failed (" + std::to_string(rc) + "): " + tar.getCapturedOutputErr();
    while (!error.empty() && error.back() == '\n') error.pop_back();
    return false;
}

// Removes the staging folder (a tree of our own making) on every path.
class Staging {
  public:
    Staging() {
        const char *tmp = getenv("TMPDIR");
        std::string base = (tmp && *tmp) ? tmp : "/tmp";
        std::string templ = base + "/tavopkg-build.XXXXXX";
        std::vector<char> buf(templ.begin(), templ.end());
        buf.push_back('\0');
        if (mkdtemp(buf.data())) path_ = buf.data();
    }
    ~Staging() {
        if (path_.empty()) return;
        TAVOUtils::ProcessRunner rm("/bin/rm", "/bin/rm", "-rf", "--", path_.c_str());
        rm.run(true, true);
    }
    const std::string &path() const { return path_; }

  private:
    std::string path_;
};

}  // namespace

int CmdBuild(const Args &args) {
    const bool json = args.json();
    const std::string src = args.positional[0];
    if (!IsDir(src)) return ReportError("not a package source folder: " + src, json);
    const std::string dir = Absolute(src);
    std::string problem = InfoProblem(dir);
    if (problem.empty()) problem = MemberProblem(dir);
    if (!problem.empty()) return ReportError("cannot build " + src + ": " + problem, json);

    TAVOPackageTool::PackageInfo info;
    TAVOPackageTool::PMSLoadPKGInfoFile(dir, info, nullptr);
    std::vector<std::string> warnings;
    for (const std::string &a : info.arch)
        if (TAVOPackageTool::PMSGetArchBit(a) == 0)
            warnings.push_back("the architecture \"" + a +
                               "\" is unknown; no machine will match it");

    Staging staging;
    if (staging.path().empty())
        return ReportError(std::string("cannot make a working folder: ") + strerror(errno), json);
    const std::string work = staging.path();
    std::string error;

    // The payload.
    int files = 0;
    int64_t extractSize = 0;
    if (IsDir(dir + "/package")) {
        extractSize = PayloadSize(dir + "/package", files);
        if (!RunTar({"czf", work + "/package.tgz", "--owner=0", "--group=0", "--numeric-owner",
                     "-C", dir + "/package", "."},
                    error))
            return ReportError("cannot pack package/: " + error, json);
    } else if (!CopyFile(dir + "/package.tgz", work + "/package.tgz", 0644)) {
        return ReportError("cannot copy package.tgz", json);
    }
    const std::string checksum = Md5Hex(work + "/package.tgz");
    if (checksum.empty()) return ReportError("cannot compute the checksum of package.tgz", json);

    // INFO with the two computed keys; the platform's writer keeps every other line.
    if (!CopyFile(dir + "/INFO", work + "/INFO", 0644))
        return ReportError("cannot copy INFO", json);
    if (TLIBCFileSetKeyValue((work + "/INFO").c_str(), "checksum", checksum.c_str(), nullptr) != 0)
        return ReportError("cannot write checksum into INFO", json);
    if (extractSize > 0 && TLIBCFileSetKeyValue((work + "/INFO").c_str(), "extractsize",
                                                std::to_string(extractSize).c_str(), nullptr) != 0)
        return ReportError("cannot write extractsize into INFO", json);

    std::vector<std::string> members = {"INFO", "package.tgz"};
    // Scripts are copied so that they reach the package executable whatever their mode here.
    if (IsDir(dir + "/scripts")) {
        if (mkdir((work + "/scripts").c_str(), 0755) != 0)
            return ReportError("cannot make the scripts folder", json);
        DIR *d = opendir((dir + "/scripts").c_str());
        if (!d) return ReportError("cannot read scripts/", json);
        bool ok = true;
        while (struct dirent *e = readdir(d)) {
            const std::string n = e->d_name;
            if (n == "." || n == "..") continue;
            if (IsDir(dir + "/scripts/" + n)) continue;
            if (!CopyFile(dir + "/scripts/" + n, work + "/scripts/" + n, 0755)) ok = false;
        }
        closedir(d);
        if (!ok) return ReportError("cannot copy the scripts", json);
        members.push_back("scripts");
    }

    std::vector<std::string> tarArgs = {"--owner=0", "--group=0", "--numeric-owner", "-C", work};
    tarArgs.insert(tarArgs.end(), members.begin(), members.end());
    std::vector<std::string> plain;
    for (const char *m : kPlainMembers)
        if (Exists(dir + "/" + m)) plain.push_back(m);
    if (!plain.empty()) {
        tarArgs.push_back("-C");
        tarArgs.push_back(dir);
        tarArgs.insert(tarArgs.end(), plain.begin(), plain.end());
        members.insert(members.end(), plain.begin(), plain.end());
    }

    std::string out = args.get("-o");
    if (out.empty()) out = info.package + "-" + info.version + ".tpk";
    std::string partial = out + ".partial";
    if (partial[0] != '/') {
        char cwd[PATH_MAX];
        if (getcwd(cwd, sizeof cwd)) partial = std::string(cwd) + "/" + partial;
    }
    tarArgs.insert(tarArgs.begin(), {"cf", partial});
    if (!RunTar(tarArgs, error)) {
        unlink(partial.c_str());
        return ReportError("cannot write " + out + ": " + error, json);
    }
    if (rename(partial.c_str(), out.c_str()) != 0) {
        unlink(partial.c_str());
        return ReportError("cannot write " + out + ": " + strerror(errno), json);
    }

    std::set<std::string> known(members.begin(), members.end());
    known.insert({"package", "INFO"});
    std::vector<std::string> ignored;
    if (DIR *d = opendir(dir.c_str())) {
        while (struct dirent *e = readdir(d)) {
            const std::string n = e->d_name;
            if (n != "." && n != ".." && !known.count(n)) ignored.push_back(n);
        }
        closedir(d);
    }

    if (json) {
        Json::Value o;
        o["ok"] = true;
        o["file"] = out;
        o["package"] = info.package;
        o["version"] = info.version;
        o["checksum"] = checksum;
        o["extractsize"] = static_cast<Json::Int64>(extractSize);
        Json::Value m(Json::arrayValue);
        for (const auto &s : members) m.append(s);
        o["members"] = m;
        Json::Value w(Json::arrayValue);
        for (const auto &s : warnings) w.append(s);
        o["warnings"] = w;
        PrintJson(o);
    } else {
        for (const auto &w : warnings) fprintf(stderr, "tavopkg build: warning: %s\n", w.c_str());
        printf("Built %s: %s %s\n", out.c_str(), info.package.c_str(), info.version.c_str());
        std::string list;
        for (const auto &s : members) list += (list.empty() ? "" : " ") + s;
        printf("  members:     %s\n", list.c_str());
        printf("  payload:     %d file(s), extractsize %lld\n", files,
               static_cast<long long>(extractSize));
        printf("  checksum:    %s\n", checksum.c_str());
        if (!ignored.empty()) {
            std::string ig;
            for (const auto &s : ignored) ig += (ig.empty() ? "" : " ") + s;
            printf("  not packed:  %s\n", ig.c_str());
        }
    }
    return kExitOk;
}

}  // namespace tavocli
