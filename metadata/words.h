#pragma once

// Pieces of a text between separator characters, without copying the text:
// every INFO of a listing has a few blank-separated lists. The one splitter
// behind PMSExplodeString.

#include <string>
#include <string_view>
#include <vector>

namespace TAVOPackageTool {

// Calls f(piece) for every piece of text between any of the characters of
// seps, empty pieces dropped.
template <typename F>
void PMSForEachPiece(std::string_view all, std::string_view seps, F f) {
    size_t start = 0;
    while (start < all.size()) {
        size_t end = all.find_first_of(seps, start);
        if (end == std::string_view::npos) end = all.size();
        if (end > start) f(all.substr(start, end - start));
        start = end + 1;
    }
}

// The pieces as strings.
inline std::vector<std::string> PMSPieces(std::string_view text, std::string_view seps) {
    std::vector<std::string> out;
    PMSForEachPiece(text, seps, [&out](std::string_view piece) { out.emplace_back(piece); });
    return out;
}

}  // namespace TAVOPackageTool
