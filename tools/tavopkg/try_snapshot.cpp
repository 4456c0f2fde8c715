// try: what is in the places a package can touch, before and after, and what of the
// difference the package is to blame for.

#include <dirent.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "tavopkg/package_manager.h"
#include "tavopkg/registry_paths.h"
#include "tools/tavopkg/try.h"

namespace tavocli {
namespace trying {

namespace {

// The system's own records and places, which change with any package: not left behind.
bool SystemPlace(const std::string &p, const std::string &name) {
    const std::string registry = TAVOPackageTool::PMSRegistryRoot();
    const std::string rootTmp = TAVOPackageTool::PMSRootTmpDir();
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
        const size_t slash = p.find('/', 1);
        if (slash != std::string::npos) {
            const std::string vol = p.substr(0, slash);
            const std::string tmp = TAVOPackageTool::PMSVolumeTmpDir(vol);
            if (p == TAVOPackageTool::PMSVolumeAppStoreDir(vol) || p == tmp ||
                p.compare(0, tmp.size() + 1, tmp + "/") == 0 || p.substr(slash) == "/@tavometa")
                return true;
        }
    }
    (void)name;
    return false;
}

}  // namespace

bool Under(const std::string &p, const std::string &dir) {
    return !dir.empty() && (p == dir || p.compare(0, dir.size() + 1, dir + "/") == 0);
}

namespace {

// The places an uninstall may keep by design: the package's configuration folder, and the
// plug-in event folders below /usr/local/libexec (shared by packages; only links go).
bool KeptByDesign(const std::string &p, const std::string &sig, const std::string &name) {
    if (Under(p, "/usr/tavo/etc/packages/" + name)) return true;
    return Under(p, "/usr/local/libexec") && sig.compare(0, 4, "dir ") == 0;
}

// The places of the other installed packages (those the try installed first): they run on.
bool OtherPackagePlace(const std::string &p, const std::vector<std::string> &places) {
    for (const std::string &d : places)
        if (Under(p, d)) return true;
    return false;
}

}  // namespace

void Walk(const std::string &dir, Snapshot &out, int depth) {
    if (depth > 32) return;
    DIR *d = opendir(dir.c_str());
    if (!d) return;
    std::vector<std::string> names;
    while (struct dirent *e = readdir(d)) {
        const std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(n);
    }
    closedir(d);
    for (const std::string &n : names) {
        const std::string p = (dir == "/" ? "" : dir) + "/" + n;
        struct stat st;
        if (lstat(p.c_str(), &st) != 0) continue;
        char sig[128];
        if (S_ISDIR(st.st_mode)) {
            snprintf(sig, sizeof sig, "dir %o", static_cast<unsigned>(st.st_mode & 07777));
        } else if (S_ISLNK(st.st_mode)) {
            char target[PATH_MAX];
            const ssize_t len = readlink(p.c_str(), target, sizeof target - 1);
            target[len > 0 ? len : 0] = '\0';
            snprintf(sig, sizeof sig, "link %.100s", target);
        } else {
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
        if (lstat(r, &st) == 0 && S_ISDIR(st.st_mode)) Walk(r, s, 0);
    }
    for (int n = 1; n <= 64; ++n) {
        const std::string v = "/volume" + std::to_string(n);
        if (IsDir(v)) Walk(v, s, 0);
    }
    return s;
}

std::vector<Change> Compare(const Snapshot &before, const Snapshot &after, const std::string &name,
                            const std::vector<std::string> &others,
                            std::vector<std::string> &kept) {
    std::vector<Change> out;
    for (const auto &kv : after) {
        const auto it = before.find(kv.first);
        const bool added = it == before.end();
        if (!added && it->second == kv.second) continue;
        if (SystemPlace(kv.first, name) || OtherPackagePlace(kv.first, others)) continue;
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
        const std::string t = RealPath(TAVOPackageTool::PMSGetPackageTarget(n));
        if (!t.empty()) out.push_back(t);
    }
    return out;
}

// The regular files under the package's data places (its configuration folder).
std::set<std::string> DataFiles(const std::string &name) {
    Snapshot s;
    Walk("/usr/tavo/etc/packages/" + name, s, 0);
    std::set<std::string> out;
    for (const auto &kv : s)
        if (kv.second.compare(0, 5, "file ") == 0) out.insert(kv.first);
    return out;
}

}  // namespace trying
}  // namespace tavocli
