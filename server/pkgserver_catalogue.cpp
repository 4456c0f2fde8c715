// Catalogue queries: the system identity on every request, the maker's
// catalogue and the merged feed catalogue with their caches, feed keyrings,
// recommendations and package details.

#include <dirent.h>
#include <sys/stat.h>
#include <tavoplatform/keyfile.h>
#include <tavoplatform/misc.h>
#include <tavoplatform/proc.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <unordered_map>
#include <unordered_set>

#include "server/server_internal.h"
#include "tavopkg/catalogue.h"
#include "tavopkg/curl_tool.h"
#include "tavopkg/info_file.h"
#include "tavopkg/json_util.h"
#include "tavopkg/package_server.h"
#include "tavopkg/registry_paths.h"
#include "util/barrier.h"
#include "util/log.h"
#include "util/raii.h"

// Gathers the language, update channel, caller's extra values and system identity into one hash,
// sends it to a package server and parses the JSON reply. The official catalogue and the merged
// feed catalogue each have a cache file per language, and a usable cache ends the query before any
// request. The feed merge first obtains the official catalogue, because official names take
// precedence over feed entries. Single-package lookups report their failure reason through one
// shared result value, which other sources can also set.
static const char kLogSource[] = "pkgserver";

namespace TAVOPackageServer {

using namespace TAVOPackageTool;

namespace {

const char kInfoFile[] = "/etc/tavoinfo.conf";
const char kDefInfoFile[] = "/etc.defaults/tavoinfo.conf";
const char kVersionFile[] = "/etc.defaults/VERSION";
// Also serves as a timestamp: the merged catalogue's cache is used only while it is newer than
// this file.
const char kFeedsFile[] = "/usr/tavo/etc/packages/feeds";
const char kPhp[] = "/usr/bin/php";
const char kCodesign[] = "/usr/tavo/bin/codesign.php";
const int kValueSize = 4096;
// In seconds, one short of an hour; applied in both directions by IsCacheFresh.
const time_t kCacheAge = 3599;

// One value for the whole process. A successful lookup here does not reset it, so it describes a
// call only after that call has failed.
PKG_ERRCODE g_serverResult = PKG_ERR_NONE;

// A return of zero from the library counts as failure just like a negative one, and out is then
// left unchanged.
bool readConfig(const char *file, const char *key, std::string &out) {
    char buf[kValueSize] = {0};
    if (TLIBCFileGetKeyValue(file, key, buf, sizeof buf) <= 0) {
        PKG_LOG("%s:%d Failed to get value of [%s] from [%s]", key, file);
        return false;
    }
    out = buf;
    return true;
}

bool setParam(PTLIBSZHASH *hash, const char *key, const std::string &value) {
    if (TLIBCSzHashSetValue(hash, key, value.c_str()) < 0) {
        PKG_LOG("%s:%d Fail to set key (%s)[0x%04X %s:%d]", key, PKG_ERR_ARGS);
        return false;
    }
    return true;
}

// The parameter name and the configuration key are separate because they can differ: "major" is
// filled from "majorversion". A missing key fails the call, and with it the request being built.
bool setConfigParam(PTLIBSZHASH *hash, const char *param, const char *file, const char *key) {
    std::string value;
    return readConfig(file, key, value) && setParam(hash, param, value);
}

// Nanosecond modification times: an edit in the same second still counts as newer.
bool isNewer(const struct stat &a, const struct stat &b) {
    // Nanoseconds decide only when the seconds are equal: 100 s + 7 ns is newer than 100 s + 2 ns.
    // Equal times give false, so a cache stamped exactly like the feeds file is not used.
    if (a.st_mtim.tv_sec != b.st_mtim.tv_sec) return a.st_mtim.tv_sec > b.st_mtim.tv_sec;
    return a.st_mtim.tv_nsec > b.st_mtim.tv_nsec;
}

// A language code names a cache file: only a short plain word may (no "/", no "..").
bool isPlainWord(const char *text) {
    const size_t len = strlen(text);
    if (len == 0 || len > 16) return false;
    for (size_t i = 0; i < len; ++i) {
        const char c = text[i];
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-'))
            return false;
    }
    return true;
}

// Everything a catalogue reply depends on: the server asked, the language and every
// identity value the query sends (not the time stamp and token). Empty when one is missing:
// the query fails then, and nothing may be cached.
std::string replyIdentity(const char *lang) {
    std::string url;
    if (!Internal::GetServerBaseUrl(url)) return std::string();
    std::string text = url + '\n' + lang;
    const struct {
        const char *file;
        const char *key;
    } keys[] = {{kInfoFile, "package_update_channel"},
                {kInfoFile, "timezone"},
                {kDefInfoFile, "unique"},
                {kVersionFile, "majorversion"},
                {kVersionFile, "minorversion"},
                {kVersionFile, "buildnumber"}};
    for (const auto &k : keys) {
        char buf[kValueSize] = {0};
        if (TLIBCFileGetKeyValue(k.file, k.key, buf, sizeof buf) <= 0) return std::string();
        text += '\n';
        text += buf;
    }
    return text + '\n' + PMSGetSystemArchString();
}

// 64-bit FNV-1a as 16 hex digits: a name for the identity, stable across builds.
std::string digestOf(const std::string &text) {
    uint64_t h = 1469598103934665603ULL;
    for (const unsigned char c : text) {
        h ^= c;
        h *= 1099511628211ULL;
    }
    char hex[17];
    snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(h));
    return hex;
}

// The cache file of a catalogue: "PREFIX.LANG.DIGEST", the digest that of all the reply
// depends on, so that another server, channel or firmware never finds this one's list.
std::string cachePath(const char *prefix, const char *lang, const std::string &identity) {
    std::string dir;
    if (identity.empty() || !isPlainWord(lang) || !PMSGetListTmpDir(dir)) return std::string();
    return dir + prefix + lang + "." + digestOf(identity);
}

// Removes the other caches of prefix and language: each is another identity's, stale now.
void dropOtherCaches(const std::string &keep) {
    const size_t slash = keep.rfind('/');
    const size_t dot = keep.rfind('.');
    if (slash == std::string::npos || dot == std::string::npos || dot < slash) return;
    const std::string dir = keep.substr(0, slash);
    const std::string stem = keep.substr(slash + 1, dot - slash);  // "PREFIX.LANG."
    const std::string mine = keep.substr(slash + 1);
    Util::Dir d(opendir(dir.c_str()));
    if (!d) return;
    while (const struct dirent *e = readdir(d.get())) {
        const std::string name = e->d_name;
        if (name != mine && name.compare(0, stem.size(), stem) == 0 &&
            name.size() == stem.size() + 16)
            unlinkat(dirfd(d.get()), name.c_str(), 0);
    }
}

void saveCache(const Json::Value &value, const std::string &cache) {
    if (cache.empty()) return;
    if (!toFile(value, cache)) {
        PKG_LOG("%s:%d Fail to save %s, %m", cache.c_str());
        return;
    }
    dropOtherCaches(cache);
}

void logParseFailure(const std::string &errs, const std::string &reply) {
    PKG_LOG("%s:%d %s", errs.c_str());
    PKG_LOG("%s:%d %s", reply.c_str());
}

}  // namespace

namespace Internal {

void SetServerResult(PKG_ERRCODE code) { g_serverResult = code; }

const Json::Value *Member(const Json::Value &v, const char *key) { return jsonMember(v, key); }

std::string MemberText(const Json::Value &v, const char *key) { return jsonTextOf(v, key); }

bool MemberBool(const Json::Value &v, const char *key) { return jsonFlagOf(v, key); }

const Json::Value &Entries(const Json::Value &catalogue) {
    static const Json::Value kNone(Json::arrayValue);
    if (catalogue.isArray()) return catalogue;
    const Json::Value *p = jsonMember(catalogue, "packages");
    return p && p->isArray() ? *p : kNone;
}

bool CleanCatalogue(Json::Value &catalogue, const std::string &source) {
    Json::Value *list = &catalogue;
    if (catalogue.isObject()) {
        const Json::Value *p = jsonMember(catalogue, "packages");
        if (!p) return true;  // an object without packages offers none
        if (!p->isArray()) {
            PKG_LOG("%s:%d Format error: \"packages\" of the catalogue of %s is not an array",
                    source.c_str());
            return false;
        }
        list = &catalogue["packages"];
    } else if (!catalogue.isArray()) {
        PKG_LOG("%s:%d Format error: the catalogue of %s is neither an array nor an object",
                source.c_str());
        return false;
    }
    Json::Value kept(Json::arrayValue);
    std::unordered_map<std::string, Json::ArrayIndex> placed;
    size_t refused = 0, again = 0;
    std::string first;
    for (Json::Value &entry : *list) {
        std::string problem;
        if (!PMSCheckCatalogueEntry(entry, problem)) {
            if (refused++ == 0) first = problem;
            continue;
        }
        const std::string name = jsonTextOf(entry, "package");
        const auto at = placed.find(name);
        if (at == placed.end()) {
            placed.emplace(name, kept.size());
            kept.append(std::move(entry));  // moved, not copied: thousands of entries
            continue;
        }
        ++again;
        Json::Value &have = kept[at->second];
        PackageBasicInfo offered, listed;
        offered.name = listed.name = name;
        offered.version = jsonTextOf(entry, "version");
        listed.version = jsonTextOf(have, "version");
        if (offered.compare(listed, PKG_VERSION_GT)) have.swap(entry);
    }
    if (refused)
        PKG_LOG(
            "%s:%d Left out %zu entries of the catalogue of %s that are not well-formed; the "
            "first: %s",
            refused, source.c_str(), first.c_str());
    if (again)
        PKG_LOG(
            "%s:%d %zu entries of the catalogue of %s list a package again; each package is "
            "offered once, in its highest version",
            again, source.c_str());
    list->swap(kept);
    return true;
}

// Parses into a local value and swaps it in only on success, so the caller's value survives a bad
// reply. errs is cleared first and holds the reason after a failure.
bool ParseJson(const std::string &text, Json::Value &value, std::string &errs) {
    Json::CharReaderBuilder builder;
    builder["collectComments"] = true;
    builder["allowComments"] = true;
    // Bounded nesting keeps a hostile reply from exhausting the stack.
    builder["stackLimit"] = 1000;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value parsed;
    errs.clear();
    try {
        // jsoncpp throws rather than returning false when the nesting exceeds stackLimit; the
        // handler turns that into an ordinary parse failure.
        if (!reader->parse(text.data(), text.data() + text.size(), &parsed, &errs)) return false;
    } catch (const std::exception &e) {
        errs = e.what();
        return false;
    }
    value.swap(parsed);
    return true;
}

bool GetServerBaseUrl(std::string &out) {
    TAVOMYHBSERVERCONFIG cfg;
    memset(&cfg, 0, sizeof cfg);
    if (TAVOMYHBServerConfigGet(&cfg) < 0) {
        PKG_LOG("%s:%d Failed to get package_server in %s.", kDefInfoFile);
        return false;
    }
    // Forces a terminator into the last byte so that the conversion to a string cannot run past
    // the array.
    cfg.szServerUrl[sizeof cfg.szServerUrl - 1] = '\0';
    out = cfg.szServerUrl;
    return true;
}

// A cache dated 10:00:00 is fresh until 10:59:59 (3599 s) and stale at 11:00:00. The lower bound
// rejects files dated more than 3599 s ahead, so a clock that was set back cannot keep an old
// cache valid for long. out is filled once a regular file is found, even if its age then makes the
// answer false.
bool IsCacheFresh(const std::string &path, time_t now, struct stat *out) {
    struct stat st;
    if (path.empty() || stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    if (out) *out = st;
    const time_t diff = now - st.st_mtime;
    return diff >= -kCacheAge && diff <= kCacheAge;
}

// Adds the identity values to the hash; false means a required one could not be read or stored and
// the request should not be sent. Callers that pass false for withArchAndZone leave out timezone
// and arch. Values stored before a failure stay in the hash.
bool AddSystemParams(PTLIBSZHASH *hash, bool withArchAndZone) {
    if (withArchAndZone && !setConfigParam(hash, "timezone", kInfoFile, "timezone")) return false;
    if (!setConfigParam(hash, "unique", kDefInfoFile, "unique")) return false;
    if (withArchAndZone) {
        std::string arch = PMSGetSystemArchString();
        if (arch.empty()) {
            PKG_LOG("%s:%d Failed to get arch");
            return false;
        }
        if (!setParam(hash, "arch", arch)) return false;
    }
    if (!setConfigParam(hash, "major", kVersionFile, "majorversion") ||
        !setConfigParam(hash, "minor", kVersionFile, "minorversion") ||
        !setConfigParam(hash, "build", kVersionFile, "buildnumber"))
        return false;

    char flag[kValueSize] = {0};
    // Without a tavopkg_server value the identity is complete here, and neither hb_time nor
    // hb_token is sent.
    if (TLIBCFileGetKeyValue(kDefInfoFile, "tavopkg_server", flag, sizeof flag) <= 0 || !flag[0])
        return true;

    char now[32];
    snprintf(now, sizeof now, "%lld", static_cast<long long>(time(nullptr)));
    if (!setParam(hash, "hb_time", now)) return false;

    // On the heap because the calls below take the address of both the pointer and the size. The
    // buffer goes in holding the same time text as hb_time and comes out holding the token, so the
    // two parameters belong together.
    char *token = static_cast<char *>(calloc(1, 1024));
    int size = token ? 1024 : 0;
    if (!token) {
        PKG_LOG("%s:%d Fail to allocate");
        return true;
    }
    // A token that cannot be built is only logged, and the request goes out with hb_time alone.
    // Failing to store a finished token in the hash does fail the call.
    if (TLIBCStrCat(&token, &size, now) < 0) {
        PKG_LOG("%s:%d Fail to concat string");
    } else if (TAVOHbtokenGenerateToken(&token, &size) < 0) {
        PKG_LOG("%s:%d TAVOHbtokenGenerateToken Failed, err=[0x%04X %s:%d]", PKG_ERR_ARGS);
    } else if (!setParam(hash, "hb_token", token)) {
        free(token);
        return false;
    }
    free(token);
    return true;
}

}  // namespace Internal

PKG_ERRCODE getResult() try { return g_serverResult; } catch (...) {
    return PKG_ESCAPED(PKG_ERR_FAILED);
}

// NOLINTNEXTLINE(performance-unnecessary-value-param): the interface takes it by value
bool PMSQueryPkgServer(std::string lang, std::string &reply, const char *url, bool post,
                       const Json::Value &extra) try {
    Util::SzHash hash(1024);
    if (!hash) {
        PKG_LOG("%s:%d Out of memory!!");
        return false;
    }
    if (!setParam(hash.addr(), "language", lang)) return false;
    if (!setConfigParam(hash.addr(), "package_update_channel", kInfoFile, "package_update_channel"))
        return false;
    if (extra.isObject()) {
        for (const std::string &name : extra.getMemberNames()) {
            if (!setParam(hash.addr(), name.c_str(), toString(extra[name]))) return false;
        }
    }
    if (!Internal::AddSystemParams(hash.addr(), true)) return false;

    std::string target;
    if (url) {
        char buf[kValueSize] = {0};
        snprintf(buf, sizeof buf, "%s", url);
        target = buf;
    } else {
        if (!Internal::GetServerBaseUrl(target)) return false;
        target += "/api/getPackageList.php";
        post = false;
    }
    reply.clear();
    return PMSDownloadSendRequest(target.c_str(), post, reply, hash.get());
} catch (...) {
    return PKG_ESCAPED(false);
}

bool PMSQueryTavoPkgServer(bool force, const char *lang, Json::Value &result) try {
    if (!lang) return false;
    const time_t now = time(nullptr);
    const std::string cache = cachePath("tavoserver.", lang, replyIdentity(lang));

    if (!force && !cache.empty() && Internal::IsCacheFresh(cache, now)) {
        Json::Value cached;
        // What another version of the library cached is checked as a reply is.
        if (fromFile(cached, cache) && Internal::CleanCatalogue(cached, cache)) {
            result.swap(cached);  // handed over, not copied: thousands of entries
            return true;
        }
    }

    std::string reply;
    bool ok = PMSQueryPkgServer(lang, reply, nullptr, false, Json::Value(Json::objectValue));
    if (!ok && reply.empty()) {
        if (!result.isObject()) result = Json::Value(Json::objectValue);
        result["sec"] = "pkgmgr";
        result["key"] = "fail_connect_server";
        return false;
    }
    Json::Value parsed;
    std::string errs;
    if (!Internal::ParseJson(reply, parsed, errs)) {
        logParseFailure(errs, reply);
        return false;
    }
    std::string().swap(reply);  // a big catalogue is held once, parsed
    const Json::Value *success = Internal::Member(parsed, "success");
    if (success && !(success->isBool() && success->asBool())) {
        if (!result.isObject()) result = Json::Value(Json::objectValue);
        result["sec"] = Internal::MemberText(parsed, "sec");
        result["key"] = Internal::MemberText(parsed, "key");
        return false;
    }
    if (!ok) return false;
    if (!Internal::CleanCatalogue(parsed, "the maker's server")) {
        Internal::SetServerResult(PKG_ERR_SERVER);
        return false;
    }
    saveCache(parsed, cache);
    result.swap(parsed);
    return true;
} catch (...) {
    return PKG_ESCAPED(false);
}

// NOLINTNEXTLINE(performance-unnecessary-value-param): the interface takes it by value
bool PMSUpdatePkgServerKey(const std::string &url, Json::Value keyrings) try {
    if (keyrings.isArray() && !keyrings.empty()) {
        // mkstemp: a predictable name in /tmp could be planted by another user.
        char path[] = "/tmp/pkgkeyrings.XXXXXX";
        int fd = mkstemp(path);
        bool saved = false;
        if (fd >= 0) {
            const std::string text = toString(keyrings);
            saved = write(fd, text.data(), text.size()) == (ssize_t)text.size();
            saved = (close(fd) == 0) && saved;
            if (!saved) unlink(path);
        }
        if (!saved) {
            PKG_LOG("%s:%d Failed to save keyrings");
            return false;
        }
        const char *argv[] = {kPhp, "-dopen_basedir=/", kCodesign, "--addserver",
                              path, url.c_str(),        nullptr};
        TLIBCExecv(kPhp, argv, 1);
        unlink(path);
    } else {
        TLIBCExec(kPhp, "-dopen_basedir=/", kCodesign, "--delserver", url.c_str(),
                  (const char *)nullptr);
    }
    return true;
} catch (...) {
    return PKG_ESCAPED(false);
}

bool PMSQueryOtherPkgServer(bool force, const char *lang, Json::Value &result) try {
    result = Json::Value(Json::arrayValue);
    if (!lang) return false;

    struct stat feedsSt;
    if (stat(kFeedsFile, &feedsSt) != 0) return errno == ENOENT;
    if (feedsSt.st_size == 0) return true;
    Json::Value feeds;
    if (!fromFile(feeds, kFeedsFile) || !feeds.isArray()) {
        PKG_LOG("%s:%d Fail to load %s, %m", kFeedsFile);
        return false;
    }
    if (feeds.empty()) return true;

    // The merged list depends on the feeds asked and on the maker's catalogue it leaves out.
    const std::string identity = replyIdentity(lang);
    const std::string cache = cachePath(
        "otherserver.", lang, identity.empty() ? identity : identity + '\n' + toString(feeds));
    struct stat cacheSt;
    if (!force && !cache.empty() && Internal::IsCacheFresh(cache, time(nullptr), &cacheSt) &&
        isNewer(cacheSt, feedsSt)) {
        Json::Value cached;
        if (fromFile(cached, cache) && cached.isArray() &&
            Internal::CleanCatalogue(cached, cache) && !cached.empty()) {
            result.swap(cached);  // handed over, not copied
            return true;
        }
    }

    std::unordered_set<std::string> officialNames;
    {
        Json::Value official;
        if (!PMSQueryTavoPkgServer(false, lang, official)) return false;
        if (official.isObject() && !Internal::Member(official, "packages")) return false;
        for (const Json::Value &e : Internal::Entries(official))
            officialNames.insert(Internal::MemberText(e, "package"));
    }

    // Where each package stands in the result: a lookup, not a walk of the result per entry.
    std::unordered_map<std::string, Json::ArrayIndex> placed;
    for (const Json::Value &feed : feeds) {
        std::string url;
        if (!jsonText(feed, "feed", url) || url.empty()) continue;

        std::string reply, errs;
        Json::Value parsed;
        bool got =
            PMSQueryPkgServer(lang, reply, url.c_str(), false, Json::Value(Json::objectValue)) &&
            Internal::ParseJson(reply, parsed, errs);
        if (!got) {
            got =
                PMSQueryPkgServer(lang, reply, url.c_str(), true, Json::Value(Json::objectValue)) &&
                Internal::ParseJson(reply, parsed, errs);
        }
        std::string().swap(reply);
        if (!got || !(parsed.isArray() || parsed.isObject())) continue;

        Json::Value keyrings;
        if (parsed.isObject()) {
            const Json::Value *p = Internal::Member(parsed, "packages");
            if (!p || !p->isArray()) continue;
            const Json::Value *k = Internal::Member(parsed, "keyrings");
            if (k && k->isArray() && !k->empty()) keyrings = *k;
        }
        if (!Internal::CleanCatalogue(parsed, url)) continue;
        PMSUpdatePkgServerKey(url, keyrings);

        Json::Value &list = parsed.isArray() ? parsed : parsed["packages"];
        for (Json::Value &pkg : list) {
            const std::string name = Internal::MemberText(pkg, "package");
            if (officialNames.count(name)) continue;
            const auto at = placed.find(name);
            if (at == placed.end()) {
                placed.emplace(name, result.size());
                result.append(std::move(pkg));
                continue;
            }
            Json::Value &have = result[at->second];
            PackageBasicInfo offered, existing;
            offered.name = existing.name = name;
            offered.version = Internal::MemberText(pkg, "version");
            existing.version = Internal::MemberText(have, "version");
            if (offered.compare(existing, PKG_VERSION_GT)) have.swap(pkg);
        }
    }

    saveCache(result, cache);
    return true;
} catch (...) {
    return PKG_ESCAPED(false);
}

bool PMSGetRecommendPkgList(const char *lang, const char *script, Json::Value &result) try {
    if (!lang || !script) {
        PKG_LOG("%s:%d Bad Parameter, szLang and szPhpName can not be null");
        return false;
    }
    std::string url;
    if (!Internal::GetServerBaseUrl(url)) return false;
    url += "/api/";
    url += script;
    std::string reply;
    if (!PMSQueryPkgServer(lang, reply, url.c_str(), false, Json::Value(Json::objectValue))) {
        PKG_LOG("%s:%d Failed to query pacakge server [%s]", url.c_str());
        return false;
    }
    std::string errs;
    if (!Internal::ParseJson(reply, result, errs)) {
        logParseFailure(errs, reply);
        return false;
    }
    return true;
} catch (...) {
    return PKG_ESCAPED(false);
}

bool PMSGetPkgListFromServer(const char *lang, const std::vector<PackageInfo> &wanted,
                             std::vector<PackageInfo> &found) try {
    if (!lang) {
        PKG_LOG("%s:%d szLang can not be NULL");
        return false;
    }
    std::string url;
    if (!Internal::GetServerBaseUrl(url)) return false;
    url += "/api/getPackages.php";

    Json::Value list(Json::arrayValue);
    for (const PackageInfo &p : wanted) {
        Json::Value item;
        item["id"] = p.package;
        item["version"] = p.version;
        list.append(item);
    }
    Json::Value extra(Json::objectValue);
    extra["pkg_list"] = list;

    std::string reply;
    if (!PMSQueryPkgServer(lang, reply, url.c_str(), false, extra)) {
        PKG_LOG("%s:%d Failed to query pacakge server [%s]", url.c_str());
        return false;
    }
    Json::Value data;
    std::string errs;
    if (!Internal::ParseJson(reply, data, errs)) {
        logParseFailure(errs, reply);
        return false;
    }
    const Json::Value *pkgs = Internal::Member(data, "packages");
    if (!pkgs) {
        PKG_LOG("%s:%d Format error: jsData has no packages member");
        return false;
    }
    if (!pkgs->isArray()) {
        PKG_LOG("%s:%d Format Error: jsData is not json array");
        return false;
    }
    found.clear();
    size_t refused = 0;
    for (const Json::Value &e : *pkgs) {
        std::string problem;
        if (!PMSCheckCatalogueEntry(e, problem)) {
            if (refused++ == 0)
                PKG_LOG("%s:%d Skipped a package record of %s: %s", url.c_str(), problem.c_str());
            continue;
        }
        PackageInfo info;
        PMSMapJsonToPackageInfo(e, info);
        found.push_back(info);
    }
    return true;
} catch (...) {
    return PKG_ESCAPED(false);
}

bool PMSGetPkgFromServer(const char *lang, PackageInfo &pkg) try {
    if (!lang) {
        PKG_LOG("%s:%d szLang can not be NULL");
        g_serverResult = PKG_ERR_FAILED;
        return false;
    }
    if (pkg.package.empty()) {
        PKG_LOG("%s:%d Package name is empty");
        g_serverResult = PKG_ERR_FAILED;
        return false;
    }
    std::vector<PackageInfo> found;
    if (!PMSGetPkgListFromServer(lang, std::vector<PackageInfo>{pkg}, found)) {
        g_serverResult = PKG_ERR_SERVER;
        return false;
    }
    if (found.size() != 1) {
        g_serverResult = PKG_ERR_NOT_INSTALLED;
        return false;
    }
    pkg = found[0];
    return true;
} catch (...) {
    return PKG_ESCAPED(false);
}

}  // namespace TAVOPackageServer
