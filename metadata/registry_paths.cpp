// The one place that spells out the registry, volume, temporary, cache and download paths.

#include "tavopkg/registry_paths.h"

#include <string>

namespace TAVOPackageTool {

namespace {

const char kRegistryRoot[] = "/var/packages";
const char kJournalDir[] = "@tavopkg";
const char kAsidePrefix[] = "@tavopkg-aside.";
// ':' is not allowed in a package name, and a file is never listed as a package.
const char kListingIndex[] = "@tavopkg:listing";
const char kAppStore[] = "@appstore";
const char kTmp[] = "@tmp";
const char kPrivate[] = "@tavopkg";
const char kDownload[] = "@download";
const char kListName[] = "pkglist.tmp";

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

std::string PMSJoinPath(const std::string &a, const std::string &b) {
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
}

std::string PMSRegistryRoot() { return kRegistryRoot; }
std::string PMSRegistryDir(const std::string &name) { return PMSJoinPath(kRegistryRoot, name); }
std::string PMSRegistryInfoPath(const std::string &name) { return inRegistry(name, "INFO"); }
std::string PMSRegistryScriptsDir(const std::string &name) { return inRegistry(name, "scripts"); }
std::string PMSRegistryScriptPath(const std::string &name, const std::string &script) {
    return PMSJoinPath(PMSRegistryScriptsDir(name), script);
}
std::string PMSRegistryConfDir(const std::string &name) { return inRegistry(name, "conf"); }
std::string PMSRegistryWizardDir(const std::string &name) {
    return inRegistry(name, "WIZARD_UIFILES");
}
std::string PMSRegistryTargetLink(const std::string &name) { return inRegistry(name, "target"); }
std::string PMSRegistryEtcLink(const std::string &name) { return inRegistry(name, "etc"); }
std::string PMSRegistryEnabledPath(const std::string &name) { return inRegistry(name, "enabled"); }
// Beside the journals: a listing finds them all with the one reading of that directory.
std::string PMSRegistryConfigFailedPath(const std::string &name) {
    return PMSJoinPath(PMSJournalDir(), "config_failed." + name + ".json");
}

std::string PMSJournalDir() { return PMSJoinPath(kRegistryRoot, kJournalDir); }
std::string PMSRegistryAsidePath(const std::string &name) {
    return PMSJoinPath(PMSJournalDir(), kAsidePrefix + name);
}
std::string PMSRegistryListingIndexPath() { return PMSJoinPath(kRegistryRoot, kListingIndex); }
std::string PMSTargetAsidePath(const std::string &target) {
    return PMSJoinPath(parentOf(target), kAsidePrefix + baseOf(target));
}

std::string PMSVolumeAppStoreDir(const std::string &vol) { return PMSJoinPath(vol, kAppStore); }
std::string PMSVolumePackageDir(const std::string &vol, const std::string &name) {
    return PMSJoinPath(PMSVolumeAppStoreDir(vol), name);
}
std::string PMSVolumeTmpDir(const std::string &vol) { return PMSJoinPath(vol, kTmp); }
std::string PMSSystemTmpDir() { return PMSJoinPath("/tmp", kTmp); }
std::string PMSRootTmpDir() { return PMSJoinPath("/var", kTmp); }

std::string PMSPrivateTmpDir(const std::string &tmpDir) { return PMSJoinPath(tmpDir, kPrivate); }
std::string PMSDownloadRootDir(const std::string &tmpDir) {
    return PMSJoinPath(PMSPrivateTmpDir(tmpDir), kDownload);
}
std::string PMSDownloadDir(const std::string &tmpDir, const std::string &name) {
    return PMSJoinPath(PMSDownloadRootDir(tmpDir), name);
}
bool PMSIsDownloadPath(const std::string &path) {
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
}

std::string PMSListLink() { return PMSJoinPath("/tmp", kListName); }
std::string PMSListDir(const std::string &tmpDir) { return PMSJoinPath(tmpDir, kListName) + "/"; }
std::string PMSImageCacheDir(const std::string &cacheDir, const std::string &category,
                             const std::string &name) {
    // No cache directory: no path, rather than one relative to wherever the caller stands.
    if (cacheDir.empty()) return std::string();
    return PMSJoinPath(cacheDir, "icon", category, name);
}

}  // namespace TAVOPackageTool
