#include "tavopkg/dependency_decl.h"

namespace TAVOPackageTool {

std::vector<std::string> PMSExplodeString(const std::string &text, const std::string &separators) {
    std::vector<std::string> out;
    size_t start = 0;
    const size_t n = text.size();
    while (start < n) {
        size_t end = text.find_first_of(separators, start);
        if (end == std::string::npos) end = n;
        if (end > start) out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

}  // namespace TAVOPackageTool
