// The one tar reader of the library and the signing tool, against the tars that extract and list
// package files: what it reads, it reads as GNU tar lists it; what it refuses is a header
// sequence on which readers are known to part ways (GNU tar, bsdtar and Python's tarfile are
// asked where they are on this machine).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "support/support.h"
#include "support/tar_fixtures.h"
#include "tar/tar_reader.h"
#include "util/raii.h"

using TAVOPackageTool::Util::Fd;

namespace {

// Ours writes this file, and GnuTar and the Listed calls read it. Ours therefore has to run first
// for each case, or the other readers would list the archive of the case before.
const char kFile[] = "/tmp/crafted.tar";

using Header = tavotest::TarHeader;
using Magic = tavotest::TarMagic;

// Gives the header block alone. The caller appends the data, which lets a case pair a header with
// data of its own choice.
std::string Raw(const Header &m, size_t dataSize) { return tavotest::TarHeaderBlock(m, dataSize); }
// Tar data fills whole 512-byte blocks; without the padding the next header would not start where
// readers look for it.
std::string Block(const std::string &data) { return tavotest::TarPadded(data); }

std::string File(const std::string &name, const std::string &data, Magic magic = Magic::Gnu) {
    Header h;
    h.name = name;
    h.magic = magic;
    return Raw(h, data.size()) + Block(data);
}

// A member without data; size: its size field's value all the same.
std::string Entry(const std::string &name, char type, const std::string &link = "",
                  size_t size = 0) {
    Header h;
    h.name = name;
    h.type = type;
    h.link = link;
    // When a size is claimed, that many bytes really follow, so a refusal is about the size on
    // such a member and not about missing data.
    return Raw(h, size) + (size ? Block(std::string(size, 'x')) : std::string());
}

// A GNU member whose data is the long name (type 'L') or the long link target (type 'K') of the
// member after it. The size counts the closing zero byte: a name of 150 characters gives 151.
std::string Long(char type, const std::string &text) {
    Header h;
    h.name = "././@LongLink";
    h.type = type;
    return Raw(h, text.size() + 1) + Block(text + std::string(1, '\0'));
}

// An extended header whose records apply to the next member with type 'x', and to the members
// after it in general with type 'g'.
std::string Pax(const std::vector<std::string> &records, char type = 'x') {
    std::string body;
    for (const std::string &r : records) {
        const std::string line = " " + r + "\n";
        // Each record starts with its own length, and the digits of that number count too, so the
        // length is raised until it fits. For "uid=1000" the line has 10 characters with its space
        // and newline: 11 is tried first, but two digits make 12, which fits, giving "12
        // uid=1000".
        size_t len = line.size() + 1;
        while (std::to_string(len).size() + line.size() != len) ++len;
        body += std::to_string(len) + line;
    }
    Header h;
    h.name = "PaxHeaders/x";
    h.type = type;
    h.magic = Magic::Posix;
    return Raw(h, body.size()) + Block(body);
}

// The end of an archive is two zero blocks of 512 bytes.
const std::string kEnd(1024, '\0');

// The names (as tar extracts them) and links the reader answers, one line each; the refusal's
// words when it refuses.
std::string Ours(const std::string &bytes, bool &refused) {
    tavotest::WriteFile(kFile, bytes);
    Fd fd(open(kFile, O_RDONLY | O_CLOEXEC));
    tarread::FdSource src(fd.get(), 0, bytes.size());
    tarread::Reader reader(src);
    std::string out;
    // Reset on each call, so that a refusal of an earlier archive does not stick to the caller's
    // flag.
    refused = false;
    for (;;) {
        tarread::Entry e;
        const tarread::Next n = reader.next(e);
        if (n == tarread::Next::End) return out;
        // Anything but a member or the end counts as a refusal. The names gathered so far are then
        // dropped and only the reason is returned.
        if (n != tarread::Next::Member) {
            refused = true;
            return reader.why();
        }
        // The reader's own name goes in as it is, while GnuTar normalizes the names it parses.
        // Equal lists thus also show that the reader gives names in normalized form; links are
        // normalized on both sides.
        out += e.name + (e.link.empty() ? "" : " -> " + tarread::NormalizedName(e.link)) + "\n";
    }
}

// What GNU tar lists: "NAME" or "NAME -> TARGET" a line, the names as tar extracts them.
std::string GnuTar() {
    // The verbose form is needed because only it shows link targets. Numeric owners keep the owner
    // column to one word, and literal quoting leaves names unescaped.
    const tavotest::RunResult r =
        tavotest::RunProgram({"/bin/tar", "--list", "--verbose", "--numeric-owner",
                              "--quoting-style=literal", "-f", kFile});
    std::string out;
    std::istringstream in(r.out);
    std::string line;
    while (std::getline(in, line)) {
        // Lines that start with the program's name are messages, such as the one about a leading
        // "/" in member names, and not members.
        if (line.compare(0, 4, "tar:") == 0 || line.compare(0, 9, "/bin/tar:") == 0) continue;
        std::istringstream fields(line);
        std::string perms, owner, size, date, time;
        // Five columns come before the name. The rest of the line is taken whole, so a name with
        // spaces stays in one piece.
        fields >> perms >> owner >> size >> date >> time;
        std::string rest;
        std::getline(fields, rest);
        rest.erase(0, rest.find_first_not_of(' '));
        std::string name = rest, link;
        // A hard link is listed with " link to ", 9 characters, and a symbolic link with " -> ", 4
        // characters. The kind comes from the first letter of the permissions, so a plain file
        // with an arrow in its name is not split.
        const size_t arrow = rest.find(perms[0] == 'h' ? " link to " : " -> ");
        if ((perms[0] == 'l' || perms[0] == 'h') && arrow != std::string::npos) {
            name = rest.substr(0, arrow);
            link = rest.substr(arrow + (perms[0] == 'h' ? 9 : 4));
        }
        // Hard links are written with the arrow too, since Ours does not tell the two kinds of
        // link apart.
        out += tarread::NormalizedName(name) +
               (link.empty() ? "" : " -> " + tarread::NormalizedName(link)) + "\n";
    }
    return out;
}

// The names another reader lists, or empty when it is not installed.
std::string Listed(const std::vector<std::string> &argv) {
    if (access(argv[0].c_str(), X_OK) != 0) return std::string();
    return tavotest::RunProgram(argv).out;
}

struct Accepted {
    const char *label;
    std::string bytes;
};

TEST(TarReader, ReadsWhatGnuTarListsAsItListsIt) {
    Header posix;
    posix.magic = Magic::Posix;
    // The full name is the prefix, a "/" and the name field:
    // "a/prefix/of/the/posix/form/name-in-the-name-field".
    posix.name = "name-in-the-name-field";
    posix.prefix = "a/prefix/of/the/posix/form";
    // Both texts, 150 and 127 characters, are longer than the 100 bytes of a header's name and
    // link fields, so they need a long-name member or an extended record.
    const std::string longName(150, 'n');
    const std::string longLink = "target/" + std::string(120, 't');
    // Some cases hold a rule that a stricter reader would break: one long link and one long name
    // may stand before the same member, an archive may end without zero blocks, and a folder,
    // unlike a file, may be named twice.
    const Accepted cases[] = {
        {"files, folders, links and a hard link", Entry("dir/", '5') + File("dir/file", "data") +
                                                      Entry("dir/link", '2', "file") +
                                                      Entry("dir/hard", '1', "dir/file") + kEnd},
        {"names with ./ and a leading /", File("./a", "1") + File("/abs", "2") + kEnd},
        {"GNU long names and long links", Long('L', longName) + File("short", "x") +
                                              Long('K', longLink) + Long('L', longName + "2") +
                                              Entry("ignored", '2', "ignored") + kEnd},
        {"extended path, link path and harmless records",
         Pax({"path=" + longName, "mtime=1700000000.5", "uid=1000", "SCHILY.xattr.user.a=b"}) +
             File("short", "x") + Pax({"linkpath=" + longLink}) + Entry("l", '2', "t") + kEnd},
        {"the POSIX prefix", Raw(posix, 1) + Block("x") + kEnd},
        {"the old form without a format mark", File("v7", "old", Magic::V7) + kEnd},
        {"no end blocks", File("a", "1") + File("b", "2")},
        {"a global header with a comment",
         Pax({"comment=git archive"}, 'g') + File("a", "1") + kEnd},
        {"a folder named twice", Entry("d/", '5') + Entry("d", '5') + File("d/f", "x") + kEnd},
    };
    for (const Accepted &c : cases) {
        SCOPED_TRACE(c.label);
        bool refused = false;
        const std::string ours = Ours(c.bytes, refused);
        EXPECT_FALSE(refused) << ours;
        // GnuTar reads the file that the call of Ours above has just written, so the order of the
        // two matters.
        EXPECT_EQ(ours, GnuTar());
    }
}

struct Refused {
    const char *label;
    std::string bytes;
    // Only a part of the reader's reason, looked for as a substring.
    const char *why;
    bool readersDiffer;  // GNU tar, bsdtar and Python do not all list the same names
};

TEST(TarReader, RefusesWhatReadersReadDifferently) {
    Header base256;
    base256.name = "big";
    // The high bit of the first byte marks a binary number instead of octal digits. The value is
    // 1, which matches the data, so it is the encoding itself that is refused. The length 12 is
    // given because the zero bytes would otherwise end the string.
    base256.sizeField = std::string("\x80\0\0\0\0\0\0\0\0\0\0\x01", 12);
    Header v7prefix;
    v7prefix.name = "name";
    v7prefix.magic = Magic::V7;
    // A reader that honours the prefix sees "pre/name", one that goes by the old form sees "name".
    v7prefix.prefix = "pre";
    Header mark;
    mark.name = "a";
    // Differs from the GNU mark in one letter, the capital R. The length 8 keeps the closing zero
    // byte.
    mark.mark = std::string("ustaR  \0", 8);
    Header junk;
    junk.name = "PaxHeaders/x";
    junk.type = 'x';
    // Each archive should break one rule only, so that the expected reason is the one met first.
    // The cuts are counted in blocks: 300 bytes end inside the first header, and 1024 leave one
    // data block of the 2000 bytes promised. The checksum case changes the name's first letter
    // after the sum was made, so the sum is off by one.
    const Refused cases[] = {
        {"a GNU long name, then an extended path",
         Long('L', "fromGnu") + Pax({"path=fromPax"}) + File("short", "x") + kEnd,
         "both an extended path and a GNU long name", true},
        {"an extended path, then a GNU long name",
         Pax({"path=fromPax"}) + Long('L', "fromGnu") + File("short", "x") + kEnd,
         "both an extended path and a GNU long name", false},
        {"an extended link path beside a GNU long link",
         Pax({"linkpath=a"}) + Long('K', "b") + Entry("l", '2', "c") + kEnd,
         "both an extended link path and a GNU long link", false},
        {"two GNU long names for one member",
         Long('L', "first") + Long('L', "second") + File("short", "x") + kEnd, "two GNU long names",
         true},
        {"two extended headers for one member",
         Pax({"path=a"}) + Pax({"path=b"}) + File("short", "x") + kEnd, "two extended headers",
         false},
        {"a key given twice in an extended header",
         Pax({"path=a", "path=b"}) + File("short", "x") + kEnd, "gives \"path\" twice", false},
        {"an extended header that sets the size", Pax({"size=0"}) + File("a", "data") + kEnd,
         "sets \"size\"", false},
        {"a sparse map", Pax({"GNU.sparse.size=9"}) + File("a", "data") + kEnd,
         "sets \"GNU.sparse.size\"", false},
        {"a global header that names members", Pax({"path=all"}, 'g') + File("a", "1") + kEnd,
         "sets \"path\"", false},
        {"a size in base-256", Raw(base256, 1) + Block("x") + kEnd, "base-256", false},
        {"a sparse member", Entry("a", 'S') + kEnd, "unsupported type 'S'", false},
        {"a member named twice", File("f", "one") + File("./f", "two") + kEnd, "twice", false},
        {"a prefix in the old form", Raw(v7prefix, 1) + Block("x") + kEnd,
         "old-style header fills the prefix", true},
        {"a file named as a folder", File("reg/", "") + kEnd, "named as a directory", false},
        {"a link with a size", Entry("l", '2', "t", 1) + kEnd, "has a size", false},
        {"a member after a lone zero block",
         File("a", "1") + std::string(512, '\0') + File("b", "2") + kEnd, "data follows the end",
         false},
        {"bytes after the end", File("a", "1") + kEnd + "junk", "data follows the end", false},
        {"a header cut short", File("a", "1").substr(0, 300), "cut short", false},
        {"data cut short", File("a", std::string(2000, 'd')).substr(0, 1024), "cut short", false},
        {"a wrong checksum", File("a", "1").replace(0, 1, "b") + kEnd, "checksum", false},
        {"an extended header that does not parse", Raw(junk, 5) + Block("junk\n") + kEnd,
         "does not parse", false},
        {"an unknown format mark", Raw(mark, 1) + Block("1") + kEnd, "unknown format mark", false},
        {"a long link on a file", Long('K', "t") + File("a", "1") + kEnd, "no link has a long link",
         false},
        {"an unsupported kind", Entry("a", 'V') + kEnd, "unsupported type 'V'", false},
    };
    for (const Refused &c : cases) {
        SCOPED_TRACE(c.label);
        bool refused = false;
        const std::string why = Ours(c.bytes, refused);
        // If the archive was accepted after all, the text printed here is the list of names that
        // the reader gave.
        EXPECT_TRUE(refused) << why;
        // A refusal for another reason fails too, so a case cannot pass because of an unrelated
        // mistake in its bytes.
        EXPECT_NE(why.find(c.why), std::string::npos) << why;
        if (!c.readersDiffer) continue;
        // Why it must be refused: the readers of this machine list it differently.
        const std::string gnu = Listed({"/bin/tar", "tf", kFile});
        const std::string bsd = Listed({"/usr/bin/bsdtar", "tf", kFile});
        const std::string py = Listed(
            {"/usr/bin/python3", "-c",
             "import sys, tarfile\nfor m in tarfile.open(sys.argv[1]): print(m.name)", kFile});
        EXPECT_TRUE(gnu != bsd || gnu != py) << gnu << "|" << bsd << "|" << py;
    }
}

}  // namespace
