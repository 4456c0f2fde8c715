#include "tavopkg/dependency_decl.h"

namespace TAVOPackageTool {

void PMSExplodeDepPKGString(const char *text, DepPkgVector &out) {
    if (!text) return;
    // Two-character relations first, so that ">=" is not read as ">".
    static const struct {
        const char *text;
        PKG_VERSION_COMPOP op;
    } kRelations[] = {
        {"<=", PKG_VERSION_LE}, {">=", PKG_VERSION_GE}, {"<", PKG_VERSION_LT},
        {">", PKG_VERSION_GT},  {"=", PKG_VERSION_EQ},
    };
    for (const std::string &item : PMSExplodeString(text, ":")) {
        bool found = false;
        for (const auto &rel : kRelations) {
            const size_t at = item.rfind(rel.text);
            if (at == std::string::npos) continue;
            found = true;
            const size_t after = at + std::char_traits<char>::length(rel.text);
            if (after < item.size()) out.pushDepPkg(item.substr(0, at), item.substr(after), rel.op);
            break;
        }
        if (!found) out.pushDepPkg(item, "0", PKG_VERSION_ANY);
    }
}

}  // namespace TAVOPackageTool
