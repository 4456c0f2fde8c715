/*
 * Checks package entries of a JSON catalogue and copies them into package records. The two jobs
 * differ in strictness: PMSMapJsonToPackageInfo takes what it can read and resets a plain field
 * whose member is absent or of the wrong type, while PMSCheckCatalogueEntry stops at the first bad
 * member and describes it in words. The mapping does not call the check, so a caller that wants
 * bad entries refused has to run it itself. The check walks a table of keys and types, so a key
 * newly read by the mapping needs a row there too.
 */
#include "tavopkg/catalogue.h"

#include <cstdint>
#include <string>

#include "tavopkg/dependency_decl.h"
#include "tavopkg/info_file.h"
#include "tavopkg/json_util.h"
#include "util/barrier.h"
#include "util/log.h"

namespace TAVOPackageTool {

static const char kLogSource[] = "pkgtool";

namespace {

// A member of another type than the catalogue sends leaves the field alone:
// guessing a value from it would invent one.
void readText(const Json::Value &entry, const char *key, std::string &field) {
    // Clearing keeps a text from an earlier use of the record from passing as this entry's own.
    if (!jsonText(entry, key, field)) field.clear();
}

// An absent or mistyped flag ends as false, whatever the record held before.
void readFlag(const Json::Value &entry, const char *key, bool &field) {
    if (!jsonBool(entry, key, field)) field = false;
}

// Gives 0 for an absent or mistyped member, so a result of 0 does not prove that the entry sent
// one.
uint64_t readNumber(const Json::Value &entry, const char *key) {
    uint64_t n = 0;
    return jsonUInt64(entry, key, n) ? n : 0;
}

enum class Kind { TEXT, FLAG, NUMBER, OBJECT };

// One row of the table below. "package" and "version" have no row, because the check tests them
// separately and more strictly.
struct Member {
    const char *key;
    Kind kind;
};

// Every member the library reads from an entry, with the type it must have when present.
const Member kMembers[] = {
    {"dname", Kind::TEXT},
    {"desc", Kind::TEXT},
    {"maintainer", Kind::TEXT},
    {"maintainer_url", Kind::TEXT},
    {"distributor", Kind::TEXT},
    {"distributor_url", Kind::TEXT},
    {"silent_install", Kind::FLAG},
    {"silent_upgrade", Kind::FLAG},
    {"silent_uninstall", Kind::FLAG},
    {"support_conf_folder", Kind::FLAG},
    {"link", Kind::TEXT},
    {"size", Kind::NUMBER},
    {"type", Kind::NUMBER},
    {"md5", Kind::TEXT},
    {"depsers", Kind::TEXT},
    {"conf_conxpkgs", Kind::OBJECT},
    {"conflictpkgs", Kind::TEXT},
    {"conf_deppkgs", Kind::OBJECT},
    {"deppkgs", Kind::TEXT},
    {"beta", Kind::FLAG},
    {"auto_upgrade_from", Kind::TEXT},
};

// The words end the sentence built in PMSCheckCatalogueEntry, as in: has a "size" that is not a
// whole number from 0 to 2^64-1.
const char *kindWord(Kind kind) {
    switch (kind) {
        case Kind::TEXT:
            return "a text";
        case Kind::FLAG:
            return "true or false";
        case Kind::NUMBER:
            return "a whole number from 0 to 2^64-1";
        case Kind::OBJECT:
            return "an object";
    }
    return "";
}

// The values read are thrown away; only whether the reader accepts the member counts.
bool hasKind(const Json::Value &v, Kind kind) {
    std::string text;
    bool flag;
    uint64_t n;
    switch (kind) {
        case Kind::TEXT:
            return jsonText(v, text);
        case Kind::FLAG:
            return jsonBool(v, flag);
        case Kind::NUMBER:
            return jsonUInt64(v, n);
        case Kind::OBJECT:
            return v.isObject();
    }
    return false;
}

}  // namespace

bool PMSMapJsonToPackageInfo(const Json::Value &entry, PackageInfo &info) try {
    // Refused before any field is written, so the record stays as it was.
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

    std::string text;
    // Each name adds its bit, so a repeated name changes nothing: bits 1 and 4 together give 5.
    // Bits already in the record are kept, which is why a fresh record should be passed in.
    if (jsonText(entry, "depsers", text)) {
        for (const std::string &svc : PMSExplodeString(text, " "))
            info.install_dep_services |= PMSGetServiceBit(svc);
    }

    // The JSON form can carry operating-system ranges, so it wins over the string form.
    if (const Json::Value *conx = jsonMember(entry, "conf_conxpkgs")) {
        PMSParseDepJSON(*conx, info.install_conflict_packages);
    } else if (jsonText(entry, "conflictpkgs", text)) {
        // Reached only when "conf_conxpkgs" is absent: the presence of that member decides, not
        // what it holds, and the two lists are never merged.
        PMSExplodeDepPKGString(text.c_str(), info.install_conflict_packages);
    }
    // The same precedence as for conflicts, here for the packages this one depends on.
    if (const Json::Value *deps = jsonMember(entry, "conf_deppkgs")) {
        PMSParseDepJSON(*deps, info.install_dep_packages);
    } else if (jsonText(entry, "deppkgs", text)) {
        PMSExplodeDepPKGString(text.c_str(), info.install_dep_packages);
    }
    return true;
} catch (...) {
    return PKG_ESCAPED(false);
}

// The problem text is written only when the entry is refused for a reason found here.
bool PMSCheckCatalogueEntry(const Json::Value &entry, std::string &problem) try {
    if (!entry.isObject()) {
        problem = "an entry is not an object";
        return false;
    }
    std::string name, version;
    // The name is settled first because the later messages quote it; until it has proved legal,
    // the message does without it.
    if (!jsonText(entry, "package", name) || !PMSIsLegalPackageName(name)) {
        problem = "an entry's \"package\" is not a legal package name";
        return false;
    }
    // An empty version is refused like an absent one.
    if (!jsonText(entry, "version", version) || version.empty()) {
        problem = "the entry of " + name + " has no \"version\" text";
        return false;
    }
    // Walks the table and not the entry, so members the table does not list are ignored and absent
    // ones pass.
    for (const Member &m : kMembers) {
        const Json::Value *v = jsonMember(entry, m.key);
        // A member sent as null is a member not sent.
        if (!v || v->isNull() || hasKind(*v, m.kind)) continue;
        problem =
            "the entry of " + name + " has a \"" + m.key + "\" that is not " + kindWord(m.kind);
        return false;
    }
    return true;
} catch (...) {
    return PKG_ESCAPED(false);
}

}  // namespace TAVOPackageTool
