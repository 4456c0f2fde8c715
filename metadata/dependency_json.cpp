/*
 * Turns a JSON object, keyed by package name, into version relations appended to the caller's
 * vector. Text is parsed first and the resulting value goes through the same walk that callers
 * with a parsed value enter directly. Each declaration is tested against the system version, then
 * tried for every relation in turn, and falls back to any version when none was pushed.
 */
#include <memory>

#include "tavopkg/dependency_decl.h"
#include "util/barrier.h"
#include "util/log.h"

namespace TAVOPackageTool {

static const char kLogSource[] = "pkgdependence";

namespace {

// Text of a scalar member; false for arrays and objects, which carry no version.
bool scalarText(const Json::Value &v, std::string &out) {
    if (v.isString() || v.isNumeric() || v.isBool()) {
        out = v.asString();
        return true;
    }
    return false;
}

// Whether the system lies outside the range a declaration names.
bool outsideSystemRange(const Json::Value &decl) {
    std::string text;
    int maj, min, build;
    if (decl.isMember("lmx_min_ver") && scalarText(decl["lmx_min_ver"], text)) {
        PMSParseSystemVersion(text.c_str(), &maj, &min, &build);
        if (PMSCompareSystemVersion(maj, min, build) == -1) return true;
    }
    if (decl.isMember("lmx_max_ver") && scalarText(decl["lmx_max_ver"], text)) {
        PMSParseSystemVersion(text.c_str(), &maj, &min, &build);
        if (PMSCompareSystemVersion(maj, min, build) == 1) return true;
    }
    return false;
}

// Pushes the relation member key (or fallback when key is not given); true when it pushed,
// the refusal of a "Python" declaration counting as pushed.
bool pushRelation(const std::string &name, const Json::Value &decl, const char *key,
                  const char *fallback, PKG_VERSION_COMPOP op, DepPkgVector &out) {
    const char *use = nullptr;
    // Null, [] and {} count as empty, so {"pkg_min_ver": null, ">=": "2"} takes the 2 from ">=".
    if (decl.isMember(key) && !decl[key].empty()) {
        use = key;
    } else if (fallback && decl.isMember(fallback) && !decl[fallback].empty()) {
        use = fallback;
    }
    if (!use) return false;
    std::string version;
    // The key is already chosen here: a filled array under pkg_min_ver ends the attempt, and ">="
    // is not tried.
    if (!scalarText(decl[use], version)) return false;
    out.pushDepPkg(name, version, op);
    return true;
}

}  // namespace

int PMSParseDepJSON(const Json::Value &deps, DepPkgVector &out) try {
    if (!deps.isObject() || deps.empty()) return 0;
    int count = 0;
    for (const std::string &name : deps.getMemberNames()) {
        const Json::Value &decl = deps[name];
        // In {"a": "1.2"} the value names no relation, so its text is not read and any version of
        // a will do.
        if (!decl.isObject() || decl.empty()) {
            out.pushDepPkg(name, "0", PKG_VERSION_ANY);
            ++count;
            continue;
        }
        if (outsideSystemRange(decl)) continue;
        // Counted once per package in range, however many relations it has: {"a": {">=": "1", "<":
        // "3"}} pushes two entries but counts 1.
        ++count;
        bool pushed = false;
        // The |= operator does not short-circuit, so later relations are still pushed after an
        // earlier one succeeded.
        pushed |= pushRelation(name, decl, "pkg_min_ver", ">=", PKG_VERSION_GE, out);
        pushed |= pushRelation(name, decl, "pkg_max_ver", "<=", PKG_VERSION_LE, out);
        pushed |= pushRelation(name, decl, "<", nullptr, PKG_VERSION_LT, out);
        pushed |= pushRelation(name, decl, ">", nullptr, PKG_VERSION_GT, out);
        pushed |= pushRelation(name, decl, "=", nullptr, PKG_VERSION_EQ, out);
        if (!pushed) out.pushDepPkg(name, "0", PKG_VERSION_ANY);
    }
    return count;
} catch (...) {
    return PKG_ESCAPED(-1);
}

int PMSParseDepJSONString(const std::string &text, DepPkgVector &out) try {
    if (text.empty()) return 0;
    Json::CharReaderBuilder builder;
    builder["allowComments"] = true;
    builder["collectComments"] = false;
    // Hostile nesting must not exhaust the stack.
    builder["stackLimit"] = 1000;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value deps;
    std::string errs;
    bool ok = false;
    // JsonCpp throws when nesting exceeds stackLimit; caught here, that ends in the same log line
    // and -1 as a syntax error.
    try {
        ok = reader->parse(text.data(), text.data() + text.size(), &deps, &errs);
    } catch (const std::exception &e) {
        errs = e.what();
    }
    if (!ok) {
        PKG_LOG("%s:%d %s", errs.c_str());
        return -1;
    }
    return PMSParseDepJSON(deps, out);
} catch (...) {
    return PKG_ESCAPED(-1);
}

}  // namespace TAVOPackageTool
