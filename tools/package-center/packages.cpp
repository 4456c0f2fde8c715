// What the page shows of the packages: the installed ones, the package server's catalogue,
// the dependants of a package, icons and the package log. The callers hold the center's lock
// of the library's queries.

#include <tavoplatform/keyfile.h>
#include <tavoplatform/misc.h>
#include <time.h>

#include <cctype>
#include <cstring>

#include "tavopkg/catalogue.h"
#include "tavopkg/errcode.h"
#include "tavopkg/info_file.h"
#include "tavopkg/package_image.h"
#include "tavopkg/package_log.h"
#include "tavopkg/package_manager.h"
#include "tavopkg/package_server.h"
#include "tavopkg/recovery.h"
#include "tavopkg/registry_paths.h"
#include "tools/package-center/center_internal.h"

namespace tavocenter {

namespace {

using TAVOPackageTool::PackageInfo;
using TAVOPackageTool::PackageManager;

const size_t kLogEntries = 200;  // the newest are enough for a page

// A path for the address of a package's page: from its root, with only the characters an
// address path and query take as they are, so that no browser reads another host into it
// ("//host", "/\host", a tab or a line break that it drops).
bool SafePath(const std::string &path) {
    // Refuses an empty path, so OpenLink puts in "/" before it calls this. The leading slash
    // matters because the path is appended straight after the host and port.
    if (path.empty() || path[0] != '/' || path.size() > 2048) return false;
    static const char kAllowed[] = "-._~!$&'()*+,;=:@/?#%";
    bool inPath = true;
    for (size_t i = 0; i < path.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(path[i]);
        if (!isalnum(c) && !strchr(kAllowed, c)) return false;
        // A percent sign needs two hex digits after it within the text. In "/a%2" the sign is at
        // index 2 and 2 + 2 reaches the size of 4, so it is refused before an index past the end
        // is read.
        if (c == '%' &&
            (i + 2 >= path.size() || !isxdigit(static_cast<unsigned char>(path[i + 1])) ||
             !isxdigit(static_cast<unsigned char>(path[i + 2]))))
            return false;
        // Doubled slashes count only in the path itself. "/a//b" is refused, while "/a?u=//b"
        // passes because the question mark has already cleared inPath.
        if (c == '?' || c == '#') inPath = false;
        if (inPath && c == '/' && i + 1 < path.size() && path[i + 1] == '/') return false;
    }
    return true;
}

// Reads one key straight from the package's registry info file, for values that the callers do not
// take from PackageInfo. A missing key, an empty value and a failed read all come back as "".
std::string InfoKey(const std::string &name, const char *key) {
    char buf[8192] = {0};
    const std::string info = TAVOPackageTool::PMSRegistryInfoPath(name);
    return TLIBCFileGetKeyValue(info.c_str(), key, buf, sizeof buf) > 0 ? buf : "";
}

// Accepts both shapes of a catalogue: a bare list, or an object with the list under "packages".
// The result is a reference into the argument, so the catalogue must outlive its use; the fallback
// is static for the same reason. The isObject test comes first because a lookup by name is valid
// only on an object or null.
const Json::Value &Entries(const Json::Value &catalogue) {
    static const Json::Value kNone(Json::arrayValue);
    if (catalogue.isArray()) return catalogue;
    if (catalogue.isObject() && catalogue["packages"].isArray()) return catalogue["packages"];
    return kNone;
}

// The first text of a catalogue member that is a text or a list of texts.
std::string FirstText(const Json::Value &v) {
    if (v.isString()) return v.asString();
    // The empty test has to precede v[0]. A list whose first element is not a text gives "", even
    // when a later one is.
    if (v.isArray() && !v.empty() && v[0].isString()) return v[0].asString();
    return "";
}

const int64_t kRetryIcon = 600;  // seconds before a failed icon fetch is tried again

// The monotonic clock does not jump when the wall clock is set, so the wait after a failed icon
// fetch keeps its length. The values are good only for comparison within one boot.
int64_t MonotonicSeconds() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec);
}

// The type of an image that the page may show as one: PNG or JPEG, by its first bytes; "" for
// anything else.
std::string ImageType(const std::string &data) {
    // The size must exceed the signature, so a file holding nothing but the 8 signature bytes is
    // not taken for an image. The type is judged by content alone, whatever name or type the
    // source gave.
    if (data.size() > 8 && data.compare(0, 8, "\x89PNG\r\n\x1a\n") == 0) return "image/png";
    if (data.size() > 3 && data.compare(0, 3, "\xff\xd8\xff") == 0) return "image/jpeg";
    return "";
}

}  // namespace

std::string OpenLink(const std::string &host, const std::vector<std::string> &protocols, int port,
                     const std::string &adminurl) {
    if (adminurl.empty() && port <= 0) return "";  // the package names no page of its own
    std::string protocol;
    // The first of the package's protocols that is exactly "http" or "https" wins. If there is
    // none, protocol stays empty and the link is refused below, so no other scheme can reach the
    // page.
    for (const auto &p : protocols)
        if (p == "http" || p == "https") {
            protocol = p;
            break;
        }
    const std::string path = adminurl.empty() ? "/" : adminurl;
    if (protocol.empty() || !SafePath(path) || port > 65535) return "";
    // Reached only with a non-empty adminurl, since the first line returned when both were
    // missing. The port then follows the chosen protocol.
    if (port <= 0) {  // served by the NAS's own web server
        const TavoConf::Info conf;
        port = protocol == "https" ? conf.secure_admin_port : conf.admin_port;
    }
    // A port from the configuration may itself be out of range. It is then left out of the
    // address, and the browser falls back to the protocol's default port.
    return protocol + "://" + host + (port > 0 && port <= 65535 ? ":" + std::to_string(port) : "") +
           path;
}

// One row for each package in the library's map; the caller must hold libMutex_ throughout. The
// host is the one the browser used, so that links to package pages lead back to the same name.
Json::Value InstalledPackages(const std::string &host) {
    Json::Value list(Json::arrayValue);
    for (const auto &entry : PackageManager::enumPackageMap()) {
        const std::string &name = entry.first;
        PackageInfo info;
        // The result is not checked: a package whose info stays empty still gets its row, with the
        // name standing in for the display name.
        PackageManager::getInstallPackageInfo(name, info);
        PackageManager probe;
        const int st = probe.getPkgStatus(name);
        Json::Value one;
        one["name"] = name;
        one["displayname"] = info.displayname.empty() ? name : info.displayname;
        one["version"] = info.version;
        one["description"] = info.description;
        one["status"] = StatusText(st);
        one["startable"] = info.startable;
        one["maintainer"] = info.maintainer;
        one["maintainer_url"] = info.maintainer_url;
        one["size"] = static_cast<Json::Int64>(info.extractsize);
        // The version is part of the address, so an upgrade changes it and a browser that cached
        // the old icon asks for the new one. "icon" is left out when the package has none.
        if (!info.package_icon.empty())
            one["icon"] = "/api/icon?name=" + name +
                          "&v=" + httplib::detail::encode_query_param(info.version);
        const std::string open = OpenLink(host, info.adminprotocol, info.adminport, info.adminurl);
        // The member is absent, not empty, when there is no page to open.
        if (!open.empty()) one["open"] = open;
        // A failed configuration is a state of its own: installed, not started until finished.
        Json::Value failed;
        if (TAVOPackageTool::PMSGetConfigurationFailure(name, failed)) {
            one["configured"] = false;
            one["problem"] = "not configured: its " + failed["step"].asString() + " failed (" +
                             failed["reason"].asString() +
                             "); finish it with \"tavopkg configure " + name +
                             "\" or install the package again";
        }
        list.append(one);
    }
    return list;
}

// Gives an empty object when the package's info cannot be had, which the details route turns into
// a 404. Callers must therefore test for empty before they use the members.
Json::Value PackageDetails(const std::string &name) {
    Json::Value out(Json::objectValue);
    PackageInfo info;
    if (!PackageManager::getInstallPackageInfo(name, info)) return out;
    out["name"] = name;
    out["maintainer"] = info.maintainer;
    out["maintainer_url"] = info.maintainer_url;
    out["distributor"] = info.distributor;
    out["license"] = info.license;
    out["changelog"] = InfoKey(name, "changelog");
    out["size"] = static_cast<Json::Int64>(info.extractsize);
    out["dependants"] = Dependants(name);
    return out;
}

// Fills maker with the server's reply. On failure it returns false with a sentence in why, which
// the catalogue route sends with status 502. The result code is fetched by a separate call that
// names no query, so the caller keeps serverMutex_ locked over the whole function.
bool QueryCatalogue(bool refresh, const std::string &lang, Json::Value &maker, std::string &why) {
    if (TAVOPackageServer::PMSQueryTavoPkgServer(refresh, lang.c_str(), maker)) return true;
    const int code = TAVOPackageServer::getResult();
    const char *text =
        code != TAVOPackageTool::PKG_ERR_NONE ? TAVOPackageTool::PMSGetResultText(code) : nullptr;
    // A server that cannot be reached leaves no result code, only the reply's key.
    const bool unreached = maker.isObject() && maker["key"].isString() &&
                           maker["key"].asString() == "fail_connect_server";
    // The reasons are tried from the most exact to the least: the library's text for its result
    // code, then the reply's key for an unreachable server, then a general phrase.
    why = std::string("the package server could not be asked: ") +
          (text        ? text
           : unreached ? "no connection to it (is package_server set and the server up?)"
                       : "it answered no catalogue");
    return false;
}

// Joins the server's offers with the installed packages. It does no query of the server itself, so
// it needs only libMutex_, and the slow network part is over before that lock is taken.
Json::Value CatalogueView(const Json::Value &maker) {
    const auto installed = PackageManager::enumPackageMap();
    Json::Value list(Json::arrayValue);
    for (const auto &e : Entries(maker)) {
        PackageInfo info;
        // Entries that cannot be mapped or whose name is not legal are skipped, and the rest are
        // still shown. The name check also matters below, where the name goes into the icon
        // address without encoding.
        if (!TAVOPackageTool::PMSMapJsonToPackageInfo(e, info) ||
            !TAVOPackageTool::PMSIsLegalPackageName(info.package))
            continue;
        Json::Value one;
        one["name"] = info.package;
        one["version"] = info.version;
        one["displayname"] = info.displayname.empty() ? info.package : info.displayname;
        one["description"] = info.description;
        one["maintainer"] = info.maintainer;
        one["maintainer_url"] = info.maintainer_url;
        one["size"] = static_cast<Json::UInt64>(info.size);
        one["changelog"] = FirstText(e["changelog"]);
        one["category"] = FirstText(e["category"]);
        // The same test of the thumbnail decides in OfferIcons::remember whether a source is
        // stored, so an icon address is offered only where the center has something to fetch.
        if (!FirstText(e["thumbnail"]).empty())
            one["icon"] = "/api/icon?offer=" + info.package +
                          "&v=" + httplib::detail::encode_query_param(info.version);
        auto it = installed.find(info.package);
        one["installed_version"] = it == installed.end() ? "" : it->second.version;
        one["upgradable"] = false;
        // An upgrade exists only if the installed version is lower than the offered one: 1.0
        // against 1.1 gives true, 1.1 against 1.1 gives false. Both sides get the same name first,
        // so that only the versions differ in the comparison.
        if (it != installed.end()) {
            TAVOPackageTool::PackageBasicInfo have = it->second, offer;
            have.name = offer.name = info.package;
            offer.version = info.version;
            one["upgradable"] = have.compare(offer, TAVOPackageTool::PKG_VERSION_LT);
        }
        list.append(one);
    }
    Json::Value out(Json::objectValue);
    out["packages"] = list;
    return out;
}

// Gives two lists: "installed" from the library's dependency check and "running" from its
// dependency order. Center::action refuses an uninstall as long as "installed" is not empty. The
// caller holds libMutex_.
Json::Value Dependants(const std::string &name) {
    Json::Value out(Json::objectValue);
    std::vector<std::string> installed;
    PackageManager::arePackagesDepended(name, nullptr, installed);
    std::vector<std::string> order;
    PackageManager probe;
    probe.getDependencyOrder(name.c_str(), order, false);
    Json::Value all(Json::arrayValue), running(Json::arrayValue);
    for (const auto &n : installed) all.append(n);
    for (const auto &n : order)
        if (n != name) running.append(n);
    out["installed"] = all;
    out["running"] = running;
    return out;
}

// The legal-name test stands first, so the && keeps a bad name from reaching the lookup. Only PNG
// passes, because the icon route sends this image with the fixed type "image/png".
bool Icon(const std::string &name, std::string &png) {
    return TAVOPackageTool::PMSIsLegalPackageName(name) &&
           TAVOPackageTool::PMSGetInstallImageByName(TAVOPackageTool::PKG_INFO_PACKAGE_ICON,
                                                     name.c_str(), png) &&
           ImageType(png) == "image/png";
}

// Takes over where each offered icon can be fetched, without fetching anything. Packages absent
// from this catalogue keep their earlier entry. The catalogue route calls it before it answers, so
// that the icon requests that follow find their sources.
void OfferIcons::remember(const Json::Value &maker) {
    std::lock_guard<std::mutex> g(mutex_);
    for (const auto &e : Entries(maker)) {
        if (!e.isObject() || !e["package"].isString() || !e["version"].isString()) continue;
        const std::string name = e["package"].asString();
        Source s;
        s.version = e["version"].asString();
        s.where = FirstText(e["thumbnail"]);
        auto it = sources_.find(name);
        if (it != sources_.end() && it->second.version == s.version && it->second.where == s.where)
            continue;  // keeps what it knows of a failed fetch
        // A new version or address replaces the whole entry, and with it the record of a failure,
        // so the new source does not inherit the old one's wait. An offer that lost its thumbnail
        // loses its entry.
        if (s.where.empty() || !TAVOPackageTool::PMSIsLegalPackageName(name))
            sources_.erase(name);
        else
            sources_[name] = s;
    }
}

// Works in three steps: copy the source under mutex_, fetch under fetchMutex_, and on failure lock
// mutex_ again to note the time. The two locks are never held together, so a slow fetch blocks
// other fetches but neither remember nor the lookup of a source. On false, image may hold data
// that must not be used.
bool OfferIcons::get(const std::string &name, std::string &image, std::string &type) {
    Source s;
    {
        std::lock_guard<std::mutex> g(mutex_);
        auto it = sources_.find(name);
        if (it == sources_.end()) return false;
        // A negative failedAt means no failure is recorded. After a failure at second 1000
        // requests are refused up to second 1599, and at 1600 the fetch is tried again.
        if (it->second.failedAt >= 0 && MonotonicSeconds() - it->second.failedAt < kRetryIcon)
            return false;
        s = it->second;
    }
    bool ok;
    {
        std::lock_guard<std::mutex> g(fetchMutex_);
        char path[4096] = {0};
        uint64_t size = 0;
        // The && order matters: path is filled by the first call and read by the second.
        ok = TAVOPackageTool::PMSGetServerImage("center", name.c_str(), s.version.c_str(),
                                                "icon.png", s.where.c_str(), path, sizeof path) &&
             TAVOPackageTool::PMReadFile(path, int64_t{2} * 1024 * 1024, image, &size);
    }
    // A file that arrives but is neither PNG nor JPEG counts as a failure too, and waits like one.
    type = ok ? ImageType(image) : "";
    if (!type.empty()) return true;
    std::lock_guard<std::mutex> g(mutex_);
    // The entry is looked up again because remember may have changed or erased it during the
    // fetch. Only the source that was really tried is marked; a newer one stays free to be
    // fetched.
    auto it = sources_.find(name);
    if (it != sources_.end() && it->second.version == s.version && it->second.where == s.where)
        it->second.failedAt = MonotonicSeconds();
    return false;
}

// Turns the package log into rows for the page. The log route passes an empty name when the
// request names no package.
Json::Value LogEntries(const std::string &name) {
    std::vector<TAVOPackageTool::PackageLogEntry> entries;
    TAVOPackageTool::PMSReadPackageLogEntries(name, entries);
    Json::Value list(Json::arrayValue);
    // With 250 entries this starts at index 50 and looks at the last 200. Entries with a command
    // are dropped after the cut, so fewer than 200 rows may come out.
    const size_t from = entries.size() > kLogEntries ? entries.size() - kLogEntries : 0;
    for (size_t i = from; i < entries.size(); ++i) {
        const auto &e = entries[i];
        if (!e.command.empty()) continue;  // file commands and script runs: see the failure
        Json::Value one;
        one["time"] = e.time;
        one["user"] = e.user;
        one["action"] = e.action;
        one["name"] = e.name;
        std::string versions;
        // Two versions read "1.0 -> 1.1"; a single one stands alone.
        for (const auto &v : e.versions) versions += (versions.empty() ? "" : " -> ") + v;
        one["version"] = versions;
        one["outcome"] = e.outcome;
        one["text"] = e.text;
        list.append(one);
    }
    return list;
}

}  // namespace tavocenter
