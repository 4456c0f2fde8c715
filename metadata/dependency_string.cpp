/*
 * Splits a colon-separated list into packages with an optional version relation and appends them
 * to the caller's vector. For example, "a>=1.2:b" gives a with GE 1.2 and b with any version.
 */
#include <string_view>

#include "metadata/words.h"
#include "tavopkg/dependency_decl.h"
#include "util/barrier.h"

static const char kLogSource[] = "pkgtool";

namespace TAVOPackageTool {

void PMSExplodeDepPKGString(const char *text, DepPkgVector &out) try {
    if (!text) return;
    // Two-character relations first, so that ">=" is not read as ">".
    static const struct {
        std::string_view text;
        PKG_VERSION_COMPOP op;
    } kRelations[] = {
        {"<=", PKG_VERSION_LE}, {">=", PKG_VERSION_GE}, {"<", PKG_VERSION_LT},
        {">", PKG_VERSION_GT},  {"=", PKG_VERSION_EQ},
    };
    PMSForEachPiece(text, ":", [&out](std::string_view item) {
        for (const auto &rel : kRelations) {
            const size_t at = item.rfind(rel.text);
            if (at == std::string_view::npos) continue;
            const size_t after = at + rel.text.size();
            // An item that ends at its relation, such as "a>=", pushes nothing.
            if (after < item.size())
                out.pushDepPkg(std::string(item.substr(0, at)), std::string(item.substr(after)),
                               rel.op);
            // Leaves only the lambda, so the next item is still handled; without it ">=" would
            // match again as ">" and "=".
            return;
        }
        out.pushDepPkg(std::string(item), "0", PKG_VERSION_ANY);
    });
} catch (...) {
    PKG_ESCAPED_VOID();
}

}  // namespace TAVOPackageTool
