// The one place that spells out the registry, volume, temporary, cache and download paths.

#include "tavopkg/registry_paths.h"

#include <string>

#include "util/barrier.h"

static const char kLogSource[] = "pkgtool";

namespace TAVOPackageTool {

namespace {

const char kRegistryRoot[] = "/var/packages";
// Same text as kPrivate, but this directory lies in the registry, while kPrivate goes under a
// temporary directory.
const char kJournalDir[] = "@tavopkg";
const char kAsidePrefix[] = "@tavopkg-aside.";
// ':' is not allowed in a package name, and a file is never listed as a package.
const char kListingIndex[] = "@tavopkg:listing";
const char kAppStore[] = "@appstore";
const char kTmp[] = "@tmp";
const char kPrivate[] = "@tavopkg";
const char kDownload[] = "@download";
const char kListName[] = "pkglist.tmp";

// Gives "/" both for an entry directly under the root and for a path without a slash. A trailing
// slash is not skipped: "/a/b/" has the parent "/a/b" and, in baseOf(), an empty base.
std::string parentOf(const std::string &path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos || slash == 0 ? std::string("/") : path.substr(0, slash);
}

std::string baseOf(const std::string &path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string inRegistry(const std::string &name, const char *entry) {
    return PMSJoinPath(PMSRegistryDir(name), entry);
}

}  // namespace

std::string PMSJoinPath(const std::string &a, const std::string &b) try {
    if (a.empty()) return b;
    if (b.empty()) return a;
    size_t end = a.size();
    while (end > 1 && a[end - 1] == '/') --end;
    size_t begin = 0;
    while (begin < b.size() && b[begin] == '/') ++begin;
    // One allocation: every record of a listing joins its directory's path.
    std::string out;
    out.reserve(end + 1 + (b.size() - begin));
    out.append(a, 0, end);
    if (out != "/") out += '/';
    out.append(b, begin, std::string::npos);
    return out;
} catch (...) {
    return PKG_ESCAPED(std::string());
}

std::string PMSRegistryRoot() try { return kRegistryRoot; } catch (...) {
    return PKG_ESCAPED(std::string());
}
std::string PMSRegistryDir(const std::string &name) try {
    return PMSJoinPath(kRegistryRoot, name);
} catch (...) {
    return PKG_ESCAPED(std::string());
}
std::string PMSRegistryInfoPath(const std::string &name) try {
    return inRegistry(name, "INFO");
} catch (...) {
    return PKG_ESCAPED(std::string());
}
std::string PMSRegistryScriptsDir(const std::string &name) try {
    return inRegistry(name, "scripts");
} catch (...) {
    return PKG_ESCAPED(std::string());
}
std::string PMSRegistryScriptPath(const std::string &name, const std::string &script) try {
    return PMSJoinPath(PMSRegistryScriptsDir(name), script);
} catch (...) {
    return PKG_ESCAPED(std::string());
}
std::string PMSRegistryConfDir(const std::string &name) try {
    return inRegistry(name, "conf");
} catch (...) {
    return PKG_ESCAPED(std::string());
}
std::string PMSRegistryWizardDir(const std::string &name) try {
    return inRegistry(name, "WIZARD_UIFILES");
} catch (...) {
    return PKG_ESCAPED(std::string());
}
std::string PMSRegistryTargetLink(const std::string &name) try {
    return inRegistry(name, "target");
} catch (...) {
    return PKG_ESCAPED(std::string());
}
std::string PMSRegistryEtcLink(const std::string &name) try {
    return inRegistry(name, "etc");
} catch (...) {
    return PKG_ESCAPED(std::string());
}
std::string PMSRegistryEnabledPath(const std::string &name) try {
    return inRegistry(name, "enabled");
} catch (...) {
    return PKG_ESCAPED(std::string());
}
// Beside the journals: a listing finds them all with the one reading of that directory.
std::string PMSRegistryConfigFailedPath(const std::string &name) try {
    return PMSJoinPath(PMSJournalDir(), "config_failed." + name + ".json");
} catch (...) {
    return PKG_ESCAPED(std::string());
}

std::string PMSJournalDir() try { return PMSJoinPath(kRegistryRoot, kJournalDir); } catch (...) {
    return PKG_ESCAPED(std::string());
}
std::string PMSRegistryAsidePath(const std::string &name) try {
    return PMSJoinPath(PMSJournalDir(), kAsidePrefix + name);
} catch (...) {
    return PKG_ESCAPED(std::string());
}
std::string PMSRegistryListingIndexPath() try {
    return PMSJoinPath(kRegistryRoot, kListingIndex);
} catch (...) {
    return PKG_ESCAPED(std::string());
}
std::string PMSTargetAsidePath(const std::string &target) try {
    return PMSJoinPath(parentOf(target), kAsidePrefix + baseOf(target));
} catch (...) {
    return PKG_ESCAPED(std::string());
}

std::string PMSVolumeAppStoreDir(const std::string &vol) try {
    return PMSJoinPath(vol, kAppStore);
} catch (...) {
    return PKG_ESCAPED(std::string());
}
std::string PMSVolumePackageDir(const std::string &vol, const std::string &name) try {
    return PMSJoinPath(PMSVolumeAppStoreDir(vol), name);
} catch (...) {
    return PKG_ESCAPED(std::string());
}
std::string PMSVolumeTmpDir(const std::string &vol) try {
    return PMSJoinPath(vol, kTmp);
} catch (...) {
    return PKG_ESCAPED(std::string());
}
std::string PMSSystemTmpDir() try { return PMSJoinPath("/tmp", kTmp); } catch (...) {
    return PKG_ESCAPED(std::string());
}
std::string PMSRootTmpDir() try { return PMSJoinPath("/var", kTmp); } catch (...) {
    return PKG_ESCAPED(std::string());
}

std::string PMSPrivateTmpDir(const std::string &tmpDir) try {
    return PMSJoinPath(tmpDir, kPrivate);
} catch (...) {
    return PKG_ESCAPED(std::string());
}
std::string PMSDownloadRootDir(const std::string &tmpDir) try {
    return PMSJoinPath(PMSPrivateTmpDir(tmpDir), kDownload);
} catch (...) {
    return PKG_ESCAPED(std::string());
}
std::string PMSDownloadDir(const std::string &tmpDir, const std::string &name) try {
    return PMSJoinPath(PMSDownloadRootDir(tmpDir), name);
} catch (...) {
    return PKG_ESCAPED(std::string());
}
bool PMSIsDownloadPath(const std::string &path) try {
    const std::string marker = std::string("/") + kPrivate + "/" + kDownload + "/";
    const size_t at = path.find(marker);
    if (at == std::string::npos || at + marker.size() == path.size()) return false;
    // No ".." anywhere: the path must not climb back out of the download place.
    for (size_t begin = 0; begin <= path.size();) {
        size_t end = path.find('/', begin);
        if (end == std::string::npos) end = path.size();
        if (path.compare(begin, end - begin, "..") == 0) return false;
        begin = end + 1;
    }
    return true;
} catch (...) {
    return PKG_ESCAPED(false);
}

std::string PMSListLink() try { return PMSJoinPath("/tmp", kListName); } catch (...) {
    return PKG_ESCAPED(std::string());
}
std::string PMSListDir(const std::string &tmpDir) try {
    return PMSJoinPath(tmpDir, kListName) + "/";
} catch (...) {
    return PKG_ESCAPED(std::string());
}
std::string PMSImageCacheDir(const std::string &cacheDir, const std::string &category,
                             const std::string &name) try {
    // No cache directory: no path, rather than one relative to wherever the caller stands.
    if (cacheDir.empty()) return std::string();
    return PMSJoinPath(cacheDir, "icon", category, name);
} catch (...) {
    return PKG_ESCAPED(std::string());
}

}  // namespace TAVOPackageTool
