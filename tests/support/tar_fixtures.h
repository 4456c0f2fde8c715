#pragma once

// Tar header blocks as tar writers make them, and as no writer should: for the tests of the
// readers of package files (the library's, the signing tool's).

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

namespace tavotest {

enum class TarMagic { Gnu, Posix, V7 };

struct TarHeader {
    std::string name;
    char type = '0';
    std::string sizeField;  // the size field as written; empty: the data's size in octal
    std::string link;
    TarMagic magic = TarMagic::Gnu;
    std::string prefix;  // the POSIX prefix field
    std::string mark;    // the format mark as written, when not magic's
};

// One header block for dataSize bytes of data, its checksum right.
inline std::string TarHeaderBlock(const TarHeader &m, size_t dataSize) {
    char h[512];
    memset(h, 0, sizeof h);
    memcpy(h, m.name.data(), std::min<size_t>(m.name.size(), 100));
    snprintf(h + 100, 8, "%07o", 0644);
    snprintf(h + 108, 8, "%07o", 0);
    snprintf(h + 116, 8, "%07o", 0);
    if (m.sizeField.empty())
        snprintf(h + 124, 12, "%011llo",
                 static_cast<unsigned long long>(dataSize) & 077777777777ULL);
    else
        memcpy(h + 124, m.sizeField.data(), std::min<size_t>(m.sizeField.size(), 12));
    snprintf(h + 136, 12, "%011o", 0);
    h[156] = m.type;
    memcpy(h + 157, m.link.data(), std::min<size_t>(m.link.size(), 100));
    if (m.magic == TarMagic::Gnu) memcpy(h + 257, "ustar  ", 8);
    if (m.magic == TarMagic::Posix) memcpy(h + 257, "ustar\00000", 8);
    if (!m.mark.empty()) memcpy(h + 257, m.mark.data(), std::min<size_t>(m.mark.size(), 8));
    memcpy(h + 345, m.prefix.data(), std::min<size_t>(m.prefix.size(), 155));
    memset(h + 148, ' ', 8);
    unsigned sum = 0;
    for (unsigned char c : std::string(h, sizeof h)) sum += c;
    snprintf(h + 148, 8, "%06o", sum);
    h[155] = ' ';
    return std::string(h, sizeof h);
}

// data with the zeros that fill its last block.
inline std::string TarPadded(const std::string &data) {
    return data + std::string((512 - data.size() % 512) % 512, '\0');
}

}  // namespace tavotest
