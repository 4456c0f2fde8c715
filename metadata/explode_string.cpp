/*
 * Splits text by handing it and the separators on to PMSPieces.
 */
#include "metadata/words.h"
#include "tavopkg/dependency_decl.h"

namespace TAVOPackageTool {

std::vector<std::string> PMSExplodeString(const std::string &text, const std::string &separators) {
    return PMSPieces(text, separators);
}

}  // namespace TAVOPackageTool
