/*
 * Turns one JSON entry of a package catalogue into a package record. Scalar members are read by
 * type through small helpers, so a wrong type gives an empty or zero value instead of an
 * exception. Services, conflicts and dependencies are added to what the record already holds,
 * which means a caller should pass a fresh one.
 */
#include "tavopkg/catalogue.h"

#include "tavopkg/dependency_decl.h"
#include "tavopkg/info_file.h"
#include "util/log.h"

namespace TAVOPackageTool {

static const char kLogSource[] = "pkgtool";

namespace {

// A member of another type than the catalogue sends leaves the field alone:
// guessing a value from it would invent one.
void readText(const Json::Value &entry, const char *key, std::string &field) {
    // The lookup is on a const value, so a missing key gives null and adds nothing to entry. The
    // field is assigned in both cases: null or a number makes it empty.
    const Json::Value &v = entry[key];
    field = v.isString() ? v.asString() : std::string();
}

void readFlag(const Json::Value &entry, const char *key, bool &field) {
    const Json::Value &v = entry[key];
    field = v.isBool() ? v.asBool() : false;
}

uint64_t readNumber(const Json::Value &entry, const char *key) {
    const Json::Value &v = entry[key];
    // Negative numbers, fractions and numbers sent as text all give 0.
    return v.isUInt64() ? v.asUInt64() : 0;
}

}  // namespace

bool PMSMapJsonToPackageInfo(const Json::Value &entry, PackageInfo &info) {
    // The lookups below need an object; jsoncpp raises an error for a key asked of a string or
    // number.
    if (!entry.isObject()) {
        PKG_LOG("%s:%d Format Error: jsData is not json object");
        return false;
    }
    readText(entry, "package", info.package);
    readText(entry, "version", info.version);
    readText(entry, "dname", info.displayname);
    readText(entry, "desc", info.description);
    readText(entry, "maintainer", info.maintainer);
    readText(entry, "maintainer_url", info.maintainer_url);
    readText(entry, "distributor", info.distributor);
    readText(entry, "distributor_url", info.distributor_url);
    readFlag(entry, "silent_install", info.silent_install);
    readFlag(entry, "silent_upgrade", info.silent_upgrade);
    readFlag(entry, "silent_uninstall", info.silent_uninstall);
    readFlag(entry, "support_conf_folder", info.support_conf_folder);
    readText(entry, "link", info.link);
    info.size = readNumber(entry, "size");
    info.type = static_cast<uint32_t>(readNumber(entry, "type"));
    readText(entry, "md5", info.md5);

    const Json::Value &depsers = entry["depsers"];
    if (depsers.isString()) {
        for (const std::string &svc : PMSExplodeString(depsers.asString(), " "))
            info.install_dep_services |= PMSGetServiceBit(svc);
    }

    // The JSON form can carry operating-system ranges, so it wins over the string form.
    if (entry.isMember("conf_conxpkgs")) {
        PMSParseDepJSON(entry["conf_conxpkgs"], info.install_conflict_packages);
    } else if (entry["conflictpkgs"].isString()) {
        PMSExplodeDepPKGString(entry["conflictpkgs"].asCString(), info.install_conflict_packages);
    }
    // Presence alone decides, as for the conflicts: an empty conf_deppkgs object means no
    // dependencies, even when deppkgs names some.
    if (entry.isMember("conf_deppkgs")) {
        PMSParseDepJSON(entry["conf_deppkgs"], info.install_dep_packages);
    } else if (entry["deppkgs"].isString()) {
        PMSExplodeDepPKGString(entry["deppkgs"].asCString(), info.install_dep_packages);
    }
    return true;
}

}  // namespace TAVOPackageTool
