// Package icons: a per-package image cache filled from INFO icons (base64)
// or from catalogue entries (base64 or an http/https address).

#include <dirent.h>
#include <strings.h>
#include <sys/stat.h>
#include <tavoplatform/file.h>
#include <tavoplatform/misc.h>
#include <tavoplatform/proc.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "registry/registry_private.h"
#include "server/curl_transfer.h"
#include "tavopkg/curl_tool.h"
#include "tavopkg/info_file.h"
#include "tavopkg/package_image.h"
#include "tavopkg/package_manager.h"
#include "tavopkg/registry_paths.h"
#include "util/barrier.h"
#include "util/log.h"
#include "util/raii.h"

// Serves package icons either as decoded bytes or as files in a cache directory kept per category,
// package and version. The two file-returning functions share one path: formatImagePath checks the
// names, creates the version's directory and drops other versions, then isUsableImage decides
// whether the cached file will do. If not, the file is removed and filled again, from the
// installed package's record or from the source passed in. Merely asking for a path therefore
// changes the disk.
static const char kLogSource[] = "pkgimagetool";

namespace TAVOPackageTool {

namespace {

// Both limits are inclusive byte counts; the upper one is one byte short of 2 MiB (2 * 1024 * 1024
// = 2097152).
const off_t kMinImage = 11;
const off_t kMaxImage = 2097151;
const int kDownloadTimeout = 30;
const int kOwnOutSize = 4096;

// A range test, so it depends on the icon types standing next to each other in the enum; a new
// icon type has to be placed between these two ends.
bool isImageType(PKG_INFO_TYPE type) {
    return type >= PKG_INFO_PACKAGE_ICON && type <= PKG_INFO_PACKAGE_ICON_256;
}

const std::string &iconField(const PackageInfo &info, PKG_INFO_TYPE type) {
    switch (type) {
        case PKG_INFO_PACKAGE_ICON_120:
            return info.package_icon_120;
        case PKG_INFO_PACKAGE_ICON_256:
            return info.package_icon_256;
        default:
            return info.package_icon;
    }
}

// One path component from a caller or a catalogue: no separators, no way up.
bool isSafeComponent(const char *s) {
    return s && strchr(s, '/') == nullptr && strcmp(s, ".") != 0 && strcmp(s, "..") != 0;
}

// Image caches are root's alone, below a private list directory.
bool mkdirs(const std::string &path) {
    if (PMSMkdirP(path.c_str(), nullptr, 1, (uint32_t)-1, (uint32_t)-1, 0700) == 0) return true;
    // A full disk fails without a log line; other errors are logged with the errno text.
    if (errno != ENOSPC) PKG_LOG("%s:%d Failed to mkdir %s, %m", path.c_str());
    return false;
}

// Judges by file kind and size alone; the content is not looked at. A missing file fails at stat,
// so callers need no separate existence test.
bool isUsableImage(const char *path) {
    struct stat st;
    return path && *path && stat(path, &st) == 0 && S_ISREG(st.st_mode) &&
           st.st_size >= kMinImage && st.st_size <= kMaxImage;
}

void removeFile(const char *path) {
    if (path && *path) unlink(path);
}

// Keeps only the directory of version in the package directory pkgDir.
void cleanOtherVersions(const std::string &pkgDir, const char *version) {
    if (pkgDir.empty()) return;
    Util::Dir dir(opendir(pkgDir.c_str()));
    if (!dir) return;
    // Names are gathered first and deleted after the directory is closed, because changing a
    // directory while readdir walks it gives unspecified results.
    std::vector<std::string> doomed;
    while (struct dirent *e = readdir(dir.get())) {
        unsigned char type = e->d_type;
        if (type == DT_UNKNOWN) {
            struct stat st;
            std::string p = pkgDir + "/" + e->d_name;
            // Some file systems do not report d_type. lstat rather than stat keeps a symbolic link
            // from being taken for the file or directory it points to, so links are left alone in
            // either case.
            if (lstat(p.c_str(), &st) != 0) continue;
            type = S_ISREG(st.st_mode) ? DT_REG : S_ISDIR(st.st_mode) ? DT_DIR : DT_UNKNOWN;
        }
        if (type != DT_REG && type != DT_DIR) continue;
        if (TAVOEAIsHiddenFile(e->d_name)) continue;
        if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
        // A regular file that happens to bear the version's name is still removed. With a null or
        // empty version no directory matches, and every one that is not hidden goes.
        if (version && type == DT_DIR && !strcmp(e->d_name, version)) continue;
        doomed.emplace_back(e->d_name);
    }
    dir.reset();
    for (const std::string &name : doomed) {
        char path[4096];
        snprintf(path, sizeof path, "%s/%s", pkgDir.c_str(), name.c_str());
        int rc = TLIBCExecl("/bin/rm", 187, "-rf", path, (const char *)nullptr);
        if (rc != 0) {
            // Logs bits 8 to 15 of the result, where a wait status carries the exit code: 256 is
            // logged as 1. The first failure ends the clean-up and leaves the remaining names in
            // place.
            PKG_LOG("%s:%d Failed to rm %s, err=%d", path, (rc >> 8) & 0xff);
            return;
        }
    }
}

bool decodeBase64(const std::string &text, std::string &out) {
    // Base64 turns four characters into at most three bytes, so a buffer as long as the text is
    // enough; the extra byte keeps it from being empty.
    std::vector<unsigned char> buf(text.size() + 1, 0);
    int len = (int)buf.size();
    if (!TAVOEncodingBase64Decode(text.c_str(), (int)text.size(), buf.data(), &len)) return false;
    // len went in as the capacity and comes back as the decoded length, so it is checked against
    // the buffer before it is used as a count.
    if (len < 0 || len > (int)buf.size()) return false;
    out.assign(reinterpret_cast<const char *>(buf.data()), len);
    return true;
}

bool writeBase64(const std::string &text, const char *path) {
    if (!path) return false;
    std::string bytes;
    if (!decodeBase64(text, bytes)) return false;
    bool ok = false;
    {
        // Whole or not at all: a cut image of the right size would pass as cached.
        Server::FileLock lock(PMSLockFile(path, true));
        ok = TLIBCFileWriteAtomic(path, bytes.data(), bytes.size(), 0644) == 0;
    }
    if (!ok) {
        PKG_LOG("%s:%d failed to save data");
        return false;
    }
    return true;
}

bool hasUrlScheme(const char *s) {
    return strncasecmp(s, "http://", 7) == 0 || strncasecmp(s, "https://", 8) == 0;
}

// An empty type passes and leaves the decision to the file extension. The whole text is compared,
// so "image/png; charset=x" would not match.
bool isAcceptedType(const std::string &type) {
    return type.empty() || strcasecmp(type.c_str(), "image/jpeg") == 0 ||
           strcasecmp(type.c_str(), "image/png") == 0;
}

bool isAcceptedExtension(const std::string &fileName) {
    // Only the part after the last dot counts: "a.png.gif" is refused, and so is "a.jpeg", since
    // just jpg and png are listed.
    size_t dot = fileName.rfind('.');
    if (dot == std::string::npos) return false;
    const char *ext = fileName.c_str() + dot + 1;
    return strcasecmp(ext, "jpg") == 0 || strcasecmp(ext, "png") == 0;
}

bool formatImagePath(const char *category, const char *name, const char *version, const char *file,
                     char *out, int size) {
    std::string dir;
    // The file name is tested first, so that a bad one is refused before PMSGetImageTmpPath
    // creates or deletes anything.
    if (!isSafeComponent(file) || !PMSGetImageTmpPath(category, name, version, dir)) return false;
    snprintf(out, size, "%s/%s", dir.c_str(), file);
    return true;
}

}  // namespace

bool PMSGetImageTmpPath(const char *category, const char *name, const char *version,
                        std::string &out) try {
    if (!category || !*category || !name || !*name) return false;
    if (!isSafeComponent(category) || !isSafeComponent(name) ||
        (version && *version && !isSafeComponent(version)))
        return false;
    if (!PMSGetListTmpDir(out)) {
        out = PMSFallbackCacheDir();
        // In /tmp: a directory of anyone else's at that name is not used.
        if (!PMSPrepareDir(out, 0700)) return false;
    }
    const std::string pkgDir = PMSImageCacheDir(out, category, name);
    out = pkgDir + "/" + (version ? version : "");
    if (!mkdirs(out)) return false;
    cleanOtherVersions(pkgDir, version);
    return true;
} catch (...) {
    return PKG_ESCAPED(false);
}

bool PMSGetImageByPath(PKG_INFO_TYPE type, const char *path, std::string &out) try {
    if (!path) {
        PKG_LOG("%s:%d Bad Parameters (szPath is null)");
        return false;
    }
    if (!isImageType(type)) {
        PKG_LOG("%s:%d Wrong image type");
        return false;
    }
    PackageInfo info;
    if (!PackageManager::getPackageInfoByPath(path, info, nullptr)) {
        PKG_LOG("%s:%d Failed to get package info from [%s]", path);
        return false;
    }
    const std::string &icon = iconField(info, type);
    if (icon.empty()) return false;
    if (!decodeBase64(icon, out)) {
        PKG_LOG("%s:%d Failed to decode base64");
        return false;
    }
    return true;
} catch (...) {
    return PKG_ESCAPED(false);
}

bool PMSGetInstallImageByName(PKG_INFO_TYPE type, const char *name, std::string &out) try {
    if (!name) {
        PKG_LOG("%s:%d Bad Parameters (szPkgName is null)");
        return false;
    }
    if (!PMSIsLegalPackageName(name)) {
        PKG_LOG("%s:%d Illegal package name [%s]", name);
        return false;
    }
    return PMSGetImageByPath(type, PMSRegistryDir(name).c_str(), out);
} catch (...) {
    return PKG_ESCAPED(false);
}

bool PMSGetInstallImage(PKG_INFO_TYPE type, const char *category, const char *name,
                        const char *version, const char *file, char *out, int size) try {
    if (!out || size <= 0) return false;
    memset(out, 0, size);
    if (!version || !name || !file || !isImageType(type)) return false;
    if (!formatImagePath(category, name, version, file, out, size)) return false;
    if (isUsableImage(out)) return true;

    removeFile(out);
    PackageInfo info;
    if (PackageManager::getInstallPackageInfo(name, info, nullptr)) {
        const std::string &icon = iconField(info, type);
        if (!icon.empty() && writeBase64(icon, out)) return true;
    }
    removeFile(out);
    return false;
} catch (...) {
    return PKG_ESCAPED(false);
}

bool PMSGetServerImage(const char *category, const char *name, const char *version,
                       const char *file, const char *source, char *out, int size) try {
    if (!version || !name || !file) return false;
    char own[kOwnOutSize];
    if (!out) {
        out = own;
        size = sizeof own;
    }
    if (size <= 0) return false;
    if (!formatImagePath(category, name, version, file, out, size)) return false;
    if (isUsableImage(out)) return true;
    removeFile(out);

    bool ok = false;
    if (source) {
        if (!hasUrlScheme(source)) {
            ok = writeBase64(source, out);
        } else {
            std::string type, finalUrl, fileName;
            int timeout = kDownloadTimeout;
            if (PMSDownloadFile(source, out, &type, &finalUrl, &timeout)) {
                PMSParseUrlToFileName(finalUrl, fileName);
                if (!isAcceptedType(type)) {
                    PKG_LOG("%s:%d Wrong content type %s in %s", type.c_str(), finalUrl.c_str());
                } else if (!isAcceptedExtension(fileName)) {
                    PKG_LOG("%s:%d Wrong file type %s in %s", fileName.c_str(), finalUrl.c_str());
                } else {
                    ok = true;
                }
            }
        }
    }
    if (ok && isUsableImage(out)) return true;
    // No refused, partial or oversized image may stay in the cache.
    removeFile(out);
    return false;
} catch (...) {
    return PKG_ESCAPED(false);
}

}  // namespace TAVOPackageTool
