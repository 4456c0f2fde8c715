// The "sdk-plugins" worker: while a package runs, each plug-in it declares
// is a link /usr/local/libexec/<event>/<package> to one of its own files.

#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <tavoplatform/tavoplatform.h>
#include <unistd.h>

#include <string>

#include "tavopkg/json_util.h"
#include "tavopkg/resource.h"
#include "util/barrier.h"
#include "util/log.h"

namespace TAVOPackageTool {
namespace Resource {

static const char kLogSource[] = "sdk_plugin";

namespace {

const char kPluginRoot[] = "/usr/local/libexec/";
const char kPlugins[] = "plugins";
const size_t kPathMax = 4096;

// An existing directory is fine; anything else in the way is a failure, so
// that no other file's mode is touched.
bool makeDir(const std::string &dir) {
    if (mkdir(dir.c_str(), 0755) != 0) {
        struct stat st;
        if (errno != EEXIST || stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            if (errno == EEXIST) {
                errno = ENOTDIR;
            }
            PKG_LOG("%s:%d Failed to create %s (%m)", dir.c_str());
            PKG_SET_ERR(0x3c00);
            return false;
        }
    }
    (void)chmod(dir.c_str(), 0755);  // made 0755 above: this only undoes a narrower umask
    return true;
}

// Creates every directory of the event from the left, the event's own last.
bool makeEventDirs(const std::string &event) {
    const std::string cut = event.substr(0, kPathMax - 1);
    for (size_t pos = cut.find('/'); pos != std::string::npos; pos = cut.find('/', pos + 1)) {
        if (!makeDir(kPluginRoot + cut.substr(0, pos))) {
            return false;
        }
    }
    return makeDir(kPluginRoot + cut);
}

}  // namespace

int SDKPlugin::Acquire(const RuntimeInfo &info, const Json::Value * /*wizard*/,
                       const Json::Value &decl, Json::Value &record) try {
    Json::Value plugins(Json::objectValue);
    if (decl.isObject() && decl.isMember(kPlugins)) {
        plugins = decl[kPlugins];
    }
    if (!plugins.isObject()) {
        PKG_SET_ERR(0x4000);
        return 1;
    }
    if (!record.isObject()) {
        record = Json::Value(Json::objectValue);
    }
    record[kPlugins] = Json::Value(Json::arrayValue);

    for (const std::string &event : plugins.getMemberNames()) {
        const Json::Value &value = plugins[event];
        if (event.find_first_not_of('/') == std::string::npos) {
            // It would name the plug-in root itself.
            PKG_LOG("%s:%d Illegal event \"%s\": it names no directory, ignore it", event.c_str());
            continue;
        }
        if (event.find('.') != std::string::npos) {
            PKG_LOG("%s:%d Illegal event %s, ignore it", event.c_str());
            continue;
        }
        // Only text names a file; other JSON types are refused like a bad path.
        const bool text = value.isString() || value.isNull();
        const std::string rel = value.isString() ? value.asString() : std::string();
        std::string resolved;
        if (!text) {
            errno = EINVAL;
        }
        if (!text || !Util::ResolveRelPath(info.target, rel, resolved)) {
            PKG_LOG("%s:%d Illegal path %s (%m), ignore it",
                    text ? rel.c_str() : toString(value).c_str());
            continue;
        }
        if (!makeEventDirs(event)) {
            return 1;
        }
        const std::string link = kPluginRoot + event.substr(0, kPathMax - 1) + "/" + info.name;
        unlink(link.c_str());
        if (symlink(resolved.c_str(), link.c_str()) != 0) {
            PKG_LOG("%s:%d Failed to symlink %s to %s (%m)", link.c_str(), resolved.c_str());
            PKG_SET_ERR(0x0c00);
            return 1;
        }
        (void)chmod(resolved.c_str(), 0555);  // the link is made; the mode is a courtesy
        record[kPlugins].append(link);
    }
    return 0;
} catch (...) {
    return PKG_ESCAPED(1);
}

int SDKPlugin::Release(const RuntimeInfo & /*info*/, const Json::Value * /*wizard*/,
                       Json::Value &record) try {
    Json::Value list(Json::arrayValue);
    if (record.isObject() && record.isMember(kPlugins)) {
        list = record[kPlugins];
    }
    if (!list.isArray()) {
        PKG_SET_ERR(0x4000);
        return 1;
    }
    for (const Json::Value &item : list) {
        if (!item.isString()) {
            continue;
        }
        const std::string path = item.asString();
        if (unlink(path.c_str()) != 0) {
            PKG_LOG("%s:%d Failed to unlink %s (%m)", path.c_str());
            PKG_SET_ERR(0x3900);
        }
    }
    if (record.isObject()) {
        record.removeMember(kPlugins);
    }
    return 0;
} catch (...) {
    return PKG_ESCAPED(1);
}

int SDKPlugin::Rollback(const RuntimeInfo &info, const Json::Value *wizard,
                        Json::Value &record) try {
    return Release(info, wizard, record);
} catch (...) {
    return PKG_ESCAPED(1);
}

}  // namespace Resource
}  // namespace TAVOPackageTool
