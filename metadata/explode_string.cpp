/*
 * Hands a text and its separators to PMSPieces and returns the pieces, or an empty vector when an
 * exception is caught.
 */
#include "metadata/words.h"
#include "tavopkg/dependency_decl.h"
#include "util/barrier.h"

static const char kLogSource[] = "pkgtool";

namespace TAVOPackageTool {

std::vector<std::string> PMSExplodeString(const std::string &text,
                                          const std::string &separators) try {
    return PMSPieces(text, separators);
} catch (...) {
    return PKG_ESCAPED(std::vector<std::string>());
}

}  // namespace TAVOPackageTool
