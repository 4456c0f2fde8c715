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
#include <fcntl.h>
#include <limits.h>
#include <md5.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <tavoplatform/file.h>
#include <tavoplatform/keyfile.h>
#include <tavoplatform/misc.h>
#include <tavoplatform/process_runner.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>

#include "tavopkg/info_file.h"
#include "tavopkg/json_util.h"
#include "tavopkg/wizard.h"
#include "tools/tavopkg/cli.h"
#include "tools/tavopkg/lint.h"

namespace tavocli {

namespace {

// Lints a package source folder, stages the payload, INFO and the scripts in a temporary folder,
// and packs them with the folder's other members into one tar. The tar options are worked out once
// and serve both the payload and the outer archive, so both carry the same member time. INFO is
// finished only after the payload is packed, because it holds the MD5 of the packed bytes. The
// result grows under a partial name, is signed there when a key is given, and is renamed last, so
// a failed pack or signing leaves an earlier output file as it was.
const char kTar[] = "/bin/tar";
// gzip without the name and time of its input, so that the payload is reproducible.
const char kGzip[] = "/bin/gzip -n";

// Members copied from the source folder as they are, when present.
const char *const kPlainMembers[] = {
    "conf",   "WIZARD_UIFILES", "PACKAGE_ICON.PNG", "PACKAGE_ICON_120.PNG", "PACKAGE_ICON_256.PNG",
    "LICENSE"};

// lstat looks at the link itself, so a link whose target is gone still counts as present.
bool Exists(const std::string &p) {
    struct stat st;
    return lstat(p.c_str(), &st) == 0;
}

// stat follows links, so a link to a folder counts as a folder here, unlike in PayloadSize and
// NewestTime, which use lstat.
bool IsDir(const std::string &p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Bytes the payload takes once unpacked (regular files and links, 4 KiB blocks).
int64_t PayloadSize(const std::string &dir, int &files) {
    int64_t total = 0;
    DIR *d = opendir(dir.c_str());
    // A folder that cannot be opened counts as 0 bytes; the packing that follows is what reports
    // trouble.
    if (!d) return 0;
    while (struct dirent *e = readdir(d)) {
        const std::string n = e->d_name;
        if (n == "." || n == "..") continue;
        const std::string p = dir + "/" + n;
        struct stat st;
        if (lstat(p.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            // One block for the subfolder itself plus its contents. The top folder adds no block,
            // since only the caller of a recursion counts one.
            total += 4096 + PayloadSize(p, files);
        } else {
            // Adds to the caller's counter through the whole recursion, so the caller must set it
            // to 0 first. Folders are not counted.
            ++files;
            // Rounds up to whole blocks: 1 byte gives 4096, 4096 bytes stay 4096, 4097 bytes give
            // 8192, and an empty file gives 0.
            total += (static_cast<int64_t>(st.st_size) + 4095) / 4096 * 4096;
        }
    }
    closedir(d);
    return total;
}

std::string Md5Hex(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return "";
    MD5_CTX ctx;
    MD5Init(&ctx);
    char buf[65536];
    while (in) {
        in.read(buf, sizeof buf);
        if (in.gcount() > 0)
            MD5Update(&ctx, reinterpret_cast<const uint8_t *>(buf),
                      static_cast<size_t>(in.gcount()));
    }
    if (in.bad()) return "";
    char hex[MD5_DIGEST_STRING_LENGTH];
    return MD5End(&ctx, hex);
}

// Copies the file name of the folder dir to our own file to, through no link: the folder may
// be someone else's, who could put a link to a file of the caller's at the name at any time.
// False with why in error.
bool CopyFromFolder(int dir, const std::string &name, const std::string &to, mode_t mode,
                    std::string &error) {
    const int in = openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat st;
    if (in < 0 || fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
        error = name + (in < 0 && errno == ELOOP ? " is a link: put the file itself in the folder"
                        : in < 0                 ? std::string(": ") + strerror(errno)
                                                 : " is not a regular file");
        if (in >= 0) close(in);
        return false;
    }
    std::ofstream out(to, std::ios::binary | std::ios::trunc);
    char buf[1 << 16];
    ssize_t n = 0;
    while (out && (n = read(in, buf, sizeof buf)) != 0) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        out.write(buf, n);
    }
    close(in);
    out.close();
    if (n < 0 || !out.good() || chmod(to.c_str(), mode) != 0) {
        error = "cannot copy " + name + ": " + strerror(errno);
        return false;
    }
    return true;
}

// The folder name below dir, opened through no link (-1 with errno ELOOP for one).
int OpenSubfolder(int dir, const char *name) {
    return openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// A folder opened once: what build reads of it is read there, whatever its name leads to
// afterwards. Programs it runs reach it as /proc/PID/fd/N.
class OpenFolder {
  public:
    explicit OpenFolder(int fd) : fd_(fd) {}
    ~OpenFolder() {
        if (fd_ >= 0) close(fd_);
    }
    OpenFolder(const OpenFolder &) = delete;
    OpenFolder &operator=(const OpenFolder &) = delete;
    int fd() const { return fd_; }
    std::string path() const {
        return "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(fd_);
    }

  private:
    int fd_;
};

// Writes the file from as to, through the atomic writer (a new file of ours, 0644); false with
// why in error, to as it was.
bool WriteOutput(const std::string &from, const std::string &to, std::string &error) {
    std::ifstream in(from, std::ios::binary);
    TLIBC_ATOMIC_FILE *f = in ? TLIBCFileAtomicOpen(to.c_str(), 0644) : nullptr;
    if (!f) {
        error = strerror(errno);
        return false;
    }
    std::vector<char> buf(1 << 20);
    for (;;) {
        in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
        const size_t n = static_cast<size_t>(in.gcount());
        if (n == 0) break;
        if (TLIBCFileAtomicWrite(f, buf.data(), n) != 0) {
            error = strerror(errno);
            TLIBCFileAtomicAbort(f);
            return false;
        }
    }
    if (in.bad()) {
        error = "cannot read the built file";
        TLIBCFileAtomicAbort(f);
        return false;
    }
    if (TLIBCFileAtomicCommit(f) != 0) {
        error = strerror(errno);
        return false;
    }
    return true;
}

// Runs tar with args; false with its error output in error.
bool RunTar(const std::vector<std::string> &args, std::string &error) {
    TAVOUtils::ProcessRunner tar(kTar, kTar);
    tar.addArguments(args);
    const int rc = tar.run(true, true);
    if (rc == 0) return true;
    // Callers append this text to their own message, hence the trimming of trailing newlines.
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
        // mkdtemp replaces the XXXXXX in place, so it needs a writable buffer that ends in a NUL.
        std::vector<char> buf(templ.begin(), templ.end());
        buf.push_back('\0');
        if (mkdtemp(buf.data())) path_ = buf.data();
    }
    ~Staging() {
        // Without a folder there is nothing to remove, and rm must not run with an empty path.
        if (path_.empty()) return;
        TAVOUtils::ProcessRunner rm("/bin/rm", "/bin/rm", "-rf", "--", path_.c_str());
        rm.run(true, true);
    }
    const std::string &path() const { return path_; }

  private:
    // Empty when mkdtemp failed; the user of the class has to check this before building paths
    // from it.
    std::string path_;
};

// The newest modification time in the folder, for builds without SOURCE_DATE_EPOCH:
// a folder that did not change builds to the same bytes.
int64_t NewestTime(const std::string &dir) {
    // Stays 0 for a folder without entries. The time of the top folder itself is not looked at,
    // only the times of what lies in it.
    int64_t newest = 0;
    for (const std::string &n : SortedEntries(dir)) {
        const std::string p = dir + "/" + n;
        struct stat st;
        if (lstat(p.c_str(), &st) != 0) continue;
        newest = std::max<int64_t>(newest, st.st_mtime);
        // A subfolder counts twice over: its own time, taken above, changes when a name in it is
        // added or removed, and the recursion finds edited files.
        if (S_ISDIR(st.st_mode)) newest = std::max(newest, NewestTime(p));
    }
    return newest;
}

// Options that make tar's output depend only on the folder's names, contents and modes:
// members sorted, owner and group root, one time for every member, no extended attributes.
std::vector<std::string> ReproducibleTarOptions(const std::string &dir) {
    // -1 stands for "no usable time yet", because 0 is a valid SOURCE_DATE_EPOCH.
    int64_t when = -1;
    const char *epoch = getenv("SOURCE_DATE_EPOCH");
    if (epoch && *epoch) {
        char *end = nullptr;
        errno = 0;
        const long long v = strtoll(epoch, &end, 10);
        // errno catches a value too large for long long, and *end catches trailing text, so "12x"
        // is turned down and not read as 12.
        if (errno == 0 && *end == '\0' && v >= 0)
            when = v;
        else
            fprintf(stderr,
                    "tavopkg build: warning: SOURCE_DATE_EPOCH \"%s\" is not a number of seconds; "
                    "it is not used\n",
                    epoch);
    }
    if (when < 0) when = NewestTime(dir);
    // CmdBuild finds the time again by searching this list for the "--mtime=@" prefix, so a change
    // to that option's form must be made there too.
    return {"--sort=name",
            "--owner=0",
            "--group=0",
            "--numeric-owner",
            "--mtime=@" + std::to_string(when),
            "--format=gnu",
            "--no-acls",
            "--no-xattrs",
            "--no-selinux"};
}

}  // namespace

int CmdBuild(const Args &args) {
    const bool json = args.json();
    const std::string src = args.positional[0];
    if (!IsDir(src)) return ReportError("not a package source folder: " + src, json);
    // Read through one descriptor from the lint to the last copy: someone who may change the
    // folder cannot have the lint see one folder and the build pack another, nor lead a read
    // through a link of theirs to a file of the caller's.
    const OpenFolder top(open(src.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (top.fd() < 0)
        return ReportError("cannot open " + src + ": " + std::string(strerror(errno)), json);
    const std::string dir = top.path();
    const std::vector<LintFinding> findings = LintPackageFolder(dir);
    const bool strict = args.has("--strict");
    PrintLint(findings, src);
    if (LintStops(findings, strict)) {
        int errors = 0;
        for (const auto &f : findings) errors += f.error ? 1 : 0;
        const std::string why =
            errors ? std::to_string(errors) + " error(s) in the folder"
                   : std::to_string(findings.size()) + " warning(s) in the folder (--strict)";
        if (json) {
            Json::Value f = CodeFailure(TAVOPackageTool::PKG_ERR_FAILED);
            f["message"] = "cannot build " + src + ": " + why;
            Json::Value list(Json::arrayValue);
            for (const auto &finding : findings) list.append(LintJson(finding));
            f["params"]["lint"] = list;
            Json::Value o;
            o["error"] = ErrorObject("build " + src, f);
            PrintJson(o);
        }
        fprintf(stderr, "tavopkg: cannot build %s: %s\n", src.c_str(), why.c_str());
        return kExitFailed;
    }

    const std::vector<std::string> stamp = ReproducibleTarOptions(dir);

    Staging staging;
    if (staging.path().empty())
        return ReportError(std::string("cannot make a working folder: ") + strerror(errno), json);
    const std::string &work = staging.path();
    std::string error;

    // The payload.
    int files = 0;
    int64_t extractSize = 0;
    struct stat payload;
    if (fstatat(top.fd(), "package", &payload, AT_SYMLINK_NOFOLLOW) == 0 &&
        !S_ISREG(payload.st_mode)) {
        const OpenFolder pkg(OpenSubfolder(top.fd(), "package"));
        if (pkg.fd() < 0)
            return ReportError("cannot pack package/: " +
                                   std::string(errno == ELOOP ? "it is a link: put the folder "
                                                                "itself in the folder"
                                                              : strerror(errno)),
                               json);
        extractSize = PayloadSize(pkg.path(), files);
        std::vector<std::string> tgz = {"-cf", work + "/package.tgz", "-I", kGzip};
        tgz.insert(tgz.end(), stamp.begin(), stamp.end());
        tgz.insert(tgz.end(), {"-C", pkg.path(), "."});
        if (!RunTar(tgz, error)) return ReportError("cannot pack package/: " + error, json);
    } else if (!CopyFromFolder(top.fd(), "package.tgz", work + "/package.tgz", 0644, error)) {
        return ReportError("cannot copy package.tgz: " + error, json);
    }
    const std::string checksum = Md5Hex(work + "/package.tgz");
    if (checksum.empty()) return ReportError("cannot compute the checksum of package.tgz", json);

    // INFO with the two computed keys; the platform's writer keeps every other line.
    if (!CopyFromFolder(top.fd(), "INFO", work + "/INFO", 0644, error))
        return ReportError("cannot copy INFO: " + error, json);
    if (TLIBCFileSetKeyValue((work + "/INFO").c_str(), "checksum", checksum.c_str(), nullptr) != 0)
        return ReportError("cannot write checksum into INFO", json);
    if (extractSize > 0 && TLIBCFileSetKeyValue((work + "/INFO").c_str(), "extractsize",
                                                std::to_string(extractSize).c_str(), nullptr) != 0)
        return ReportError("cannot write extractsize into INFO", json);

    std::vector<std::string> members = {"INFO", "package.tgz"};
    // Scripts are copied so that they reach the package executable whatever their mode here.
    struct stat scripts;
    if (fstatat(top.fd(), "scripts", &scripts, AT_SYMLINK_NOFOLLOW) == 0) {
        const OpenFolder from(OpenSubfolder(top.fd(), "scripts"));
        if (from.fd() < 0)
            return ReportError("cannot read scripts/: " +
                                   std::string(errno == ELOOP ? "it is a link: put the folder "
                                                                "itself in the folder"
                                                              : strerror(errno)),
                               json);
        if (mkdir((work + "/scripts").c_str(), 0755) != 0)
            return ReportError("cannot make the scripts folder", json);
        DIR *d = opendir(from.path().c_str());
        if (!d) return ReportError("cannot read scripts/", json);
        std::string why;
        while (struct dirent *e = readdir(d)) {
            const std::string n = e->d_name;
            struct stat st;
            if (n == "." || n == "..") continue;
            if (fstatat(from.fd(), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode))
                continue;
            if (!CopyFromFolder(from.fd(), n, work + "/scripts/" + n, 0755, error) && why.empty())
                why = "scripts/" + error;
        }
        closedir(d);
        if (!why.empty()) return ReportError("cannot copy the scripts: " + why, json);
        members.push_back("scripts");
    }

    std::vector<std::string> tarArgs = stamp;
    tarArgs.insert(tarArgs.end(), {"-C", work});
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

    // What is said and named is the INFO that is packed, read from our copy: the folder's own
    // may have changed since.
    TAVOPackageTool::PackageInfo info;
    TAVOPackageTool::PMSLoadPKGInfoFile(work, info, nullptr);
    std::string out = args.get("-o");
    if (out.empty()) {
        const std::string name = info.package + "-" + info.version + ".tpk";
        if (info.package.empty() || info.version.empty() || name.find('/') != std::string::npos ||
            name[0] == '.' || name[0] == '-')
            return ReportError("cannot name the package file after INFO's package \"" +
                                   info.package + "\" and version \"" + info.version +
                                   "\": give it with -o",
                               json);
        out = name;
    }
    // Made and signed in the private working folder, then written through the atomic writer:
    // no name beside the output can be guessed, and whatever stands at the output (a link, a
    // file of someone else's) is replaced, never written through or kept.
    const std::string built = work + "/built.tpk";
    tarArgs.insert(tarArgs.begin(), {"cf", built});
    if (!RunTar(tarArgs, error)) return ReportError("cannot write " + out + ": " + error, json);
    const std::string signer = args.get("--sign");
    int64_t signedAt = -1;
    for (const std::string &o : stamp)
        if (o.compare(0, 9, "--mtime=@") == 0) signedAt = strtoll(o.c_str() + 9, nullptr, 10);
    if (!signer.empty() && !SignPackageFile(built, signer, signedAt, error))
        return ReportError("cannot sign " + out + " with " + signer + ": " + error, json);
    if (!WriteOutput(built, out, error))
        return ReportError("cannot write " + out + ": " + error, json);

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
        o["name"] = info.package;
        o["version"] = info.version;
        if (!signer.empty()) o["signed_by"] = signer;
        o["checksum"] = checksum;
        o["extractsize"] = static_cast<Json::Int64>(extractSize);
        Json::Value m(Json::arrayValue);
        for (const auto &s : members) m.append(s);
        o["members"] = m;
        Json::Value w(Json::arrayValue);
        for (const auto &f : findings) w.append(LintJson(f));
        o["warnings"] = w;
        PrintJson(o);
    } else {
        printf("Built %s: %s %s\n", out.c_str(), info.package.c_str(), info.version.c_str());
        std::string list;
        for (const auto &s : members) list += (list.empty() ? "" : " ") + s;
        printf("  members:     %s\n", list.c_str());
        printf("  payload:     %d file(s), extractsize %lld\n", files,
               static_cast<long long>(extractSize));
        printf("  checksum:    %s\n", checksum.c_str());
        if (!signer.empty()) printf("  signed by:   %s\n", signer.c_str());
        if (!ignored.empty()) {
            std::string ig;
            for (const auto &s : ignored) ig += (ig.empty() ? "" : " ") + s;
            printf("  not packed:  %s\n", ig.c_str());
        }
    }
    return kExitOk;
}

}  // namespace tavocli
