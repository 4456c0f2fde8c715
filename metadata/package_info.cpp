#include "tavopkg/package_info.h"

#include "metadata/relation_text.h"
#include "util/barrier.h"

static const char kLogSource[] = "pkgtool";

namespace TAVOPackageTool {

const char *PMSRelationText(PKG_VERSION_COMPOP op) {
    switch (op) {
        case PKG_VERSION_EQ:
            return "=";
        case PKG_VERSION_GT:
            return ">";
        case PKG_VERSION_LT:
            return "<";
        case PKG_VERSION_GE:
            return ">=";
        case PKG_VERSION_LE:
            return "<=";
        default:
            return nullptr;
    }
}

bool DepPkgVector::pushDepPkg(std::string name, std::string version, PKG_VERSION_COMPOP op) try {
    // Python comes with the system; a declaration of it must never block an install.
    if (name == "Python") return false;
    PackageBasicInfo rec;
    rec.name = std::move(name);
    rec.version = std::move(version);
    rec.op = op;
    rec.hasReportUrl = false;
    push_back(std::move(rec));
    return true;
} catch (...) {
    return PKG_ESCAPED(false);
}

void DepPkgVector::toJSON(Json::Value &out) const try {
    if (empty()) {
        out = Json::Value(Json::nullValue);
        return;
    }
    out = Json::Value(Json::objectValue);
    for (const PackageBasicInfo &rec : *this) {
        const char *text = PMSRelationText(rec.op);
        if (!text) {
            out[rec.name] = "";
            continue;
        }
        Json::Value &slot = out[rec.name];
        // A name first declared without a relation holds "", which cannot take members.
        if (!slot.isObject()) slot = Json::Value(Json::objectValue);
        slot[text] = rec.version;
    }
} catch (...) {
    PKG_ESCAPED_VOID();
}

const char *parseInstallTypeToStr(PKG_INSTALLATION_TYPE type) try {
    switch (type) {
        case PKG_INSTALL:
            return "install";
        case PKG_UPGRADE:
            return "upgrade";
        case PKG_UNINSTALL:
            return "uninstall";
        case PKG_START:
            return "start";
        case PKG_STOP:
            return "stop";
        case PKG_RESTART:
            return "restart";
        default:
            return "(system) trigger";
    }
} catch (...) {
    return PKG_ESCAPED("(system) trigger");
}

}  // namespace TAVOPackageTool
