// Key-value and sectioned files as the NAS keeps its configuration.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <tavoplatform/file.h>
#include <tavoplatform/keyfile.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "support/support.h"

using tavotest::ReadFile;
using tavotest::WriteFile;

namespace {

// Some tests compare a listing of this directory as a whole, so a file left there by another test
// would make them fail.
const char kFile[] = "/tmp/kv/test.conf";

struct ReadCase {
    const char *name;
    const char *content;
    const char *key;
    // 1 if the key was found, even with an empty value, and 0 if not.
    int answer;
    const char *value;
};

void PrintTo(const ReadCase &c, std::ostream *os) { *os << c.name; }

class KeyValueRead : public testing::TestWithParam<ReadCase> {};

TEST_P(KeyValueRead, AnswersAndValue) {
    const ReadCase &c = GetParam();
    WriteFile(kFile, c.content);
    char buf[64];
    // Leaves no terminator anywhere in the buffer, so the call has to write one itself, also when
    // the key is missing.
    memset(buf, 'x', sizeof(buf));
    EXPECT_EQ(c.answer, TLIBCFileGetKeyValue(kFile, c.key, buf, sizeof(buf)));
    EXPECT_STREQ(c.value, buf);
}

// A line is split at its first '=', and one pair of quotes around the value is removed. Nothing is
// trimmed, so the key of "a = spaced " is "a " with its blank. In the last case the 70 digits are
// cut to 63, which leaves room for the NUL in the buffer of 64.
INSTANTIATE_TEST_SUITE_P(
    Cases, KeyValueRead,
    testing::Values(
        ReadCase{"quoted", "a=\"hello world\"\n", "a", 1, "hello world"},
        ReadCase{"bare", "a=plain\n", "a", 1, "plain"},
        ReadCase{"last_duplicate_wins", "a=\"1\"\nb=2\na=\"3\"\n", "a", 1, "3"},
        ReadCase{"empty_value_found", "a=\"\"\n", "a", 1, ""},
        ReadCase{"empty_bare_value_found", "a=\n", "a", 1, ""},
        ReadCase{"missing_key", "a=1\n", "b", 0, ""},
        ReadCase{"comment_is_not_a_key", "#a=1\n", "#a", 0, ""},
        ReadCase{"blank_lines_skipped", "\n\na=1\n\n", "a", 1, "1"},
        ReadCase{"equals_inside_value", "url=\"http://h/?x=1\"\n", "url", 1, "http://h/?x=1"},
        ReadCase{"lone_quote_kept", "a=\"open\n", "a", 1, "\"open"},
        ReadCase{"no_trimming", "a = spaced \n", "a ", 1, " spaced "},
        ReadCase{"prefix_is_not_key", "abc=1\n", "ab", 0, ""},
        ReadCase{"no_final_newline", "a=\"tail\"", "a", 1, "tail"},
        ReadCase{"cut_to_buffer",
                 "a=\"0123456789012345678901234567890123456789012345678901234567890123456789\"\n",
                 "a", 1, "012345678901234567890123456789012345678901234567890123456789012"}),
    [](const testing::TestParamInfo<ReadCase> &i) { return std::string(i.param.name); });

TEST(KeyValueFile, MissingFileIsMissingKeyAndUnreadableIsFailure) {
    // Filled beforehand, so that an empty string afterwards shows that the call cleared the
    // buffer.
    char buf[16] = "junk";
    EXPECT_EQ(0, TLIBCFileGetKeyValue("/tmp/kv/none.conf", "a", buf, sizeof(buf)));
    EXPECT_STREQ("", buf);
    // A path that runs through a regular file cannot exist and counts as missing, not as a
    // failure.
    EXPECT_EQ(0, TLIBCFileGetKeyValue("/etc/passwd/not-a-dir", "a", buf, sizeof(buf)));

    tavotest::MakeDirs("/tmp/kv/dir.conf");  // a directory cannot be read as a file
    EXPECT_LT(TLIBCFileGetKeyValue("/tmp/kv/dir.conf", "a", buf, sizeof(buf)), 0);
    EXPECT_NE(0, TLIBCErrGet());
}

TEST(KeyValueFile, SetReplacesInPlaceAndKeepsTheRest) {
    WriteFile(kFile, "# header\nfirst=\"1\"\nkey=\"old\"\nother=x\nkey=\"older\"\n");
    // A null format stands for the usual line, the key followed by the value in quotes.
    ASSERT_EQ(0, TLIBCFileSetKeyValue(kFile, "key", "new", nullptr));
    // The first line takes the value; the later repeat would have shadowed it and is dropped.
    EXPECT_EQ("# header\nfirst=\"1\"\nkey=\"new\"\nother=x\n", ReadFile(kFile));

    ASSERT_EQ(0, TLIBCFileSetKeyValue(kFile, "added", "v", nullptr));
    EXPECT_EQ("# header\nfirst=\"1\"\nkey=\"new\"\nother=x\nadded=\"v\"\n", ReadFile(kFile));

    char buf[16];
    EXPECT_EQ(1, TLIBCFileGetKeyValue(kFile, "key", buf, sizeof(buf)));
    EXPECT_STREQ("new", buf);
}

TEST(KeyValueFile, SetCreatesFileAndHonoursLineFormat) {
    const char *f = "/tmp/kv/new/INFO";
    tavotest::MakeDirs("/tmp/kv/new");
    ASSERT_EQ(0, TLIBCFileSetKeyValue(f, "icon", "QUJD", "%s=\"%s\"\n"));
    // The format receives the key and then the value, and it applies to this line only: the quoted
    // line written before stays as it is.
    ASSERT_EQ(0, TLIBCFileSetKeyValue(f, "bare", "1", "%s=%s\n"));
    // A value with format characters is data, never a format.
    ASSERT_EQ(0, TLIBCFileSetKeyValue(f, "pct", "%s%n%d", nullptr));
    EXPECT_EQ("icon=\"QUJD\"\nbare=1\npct=\"%s%n%d\"\n", ReadFile(f));
}

TEST(KeyValueFile, SetAppendsAfterUnterminatedLastLine) {
    WriteFile(kFile, "a=1");
    // The missing newline has to be added first, or the new key would run into the old value as
    // "a=1b=".
    ASSERT_EQ(0, TLIBCFileSetKeyValue(kFile, "b", "2", nullptr));
    EXPECT_EQ("a=1\nb=\"2\"\n", ReadFile(kFile));
}

TEST(KeyValueFile, SetRefusesLineBreaksAndBadKeysWithoutTouchingTheFile) {
    WriteFile(kFile, "a=\"1\"\n");
    // Written as it is, this value would start a second line, and "injected" would read back as a
    // key of its own.
    EXPECT_EQ(-1, TLIBCFileSetKeyValue(kFile, "a", "x\ninjected=1", nullptr));
    // Lines are split at the first '=', so this key would read back as "k".
    EXPECT_EQ(-1, TLIBCFileSetKeyValue(kFile, "k=v", "1", nullptr));
    EXPECT_EQ(-1, TLIBCFileSetKeyValue(kFile, "", "1", nullptr));
    EXPECT_EQ("a=\"1\"\n", ReadFile(kFile));
}

TEST(KeyValueFile, WriteIsAtomicAndKeepsModeAndLinks) {
    WriteFile("/tmp/kv/real.conf", "a=\"1\"\n", 0600);
    ASSERT_EQ(0, symlink("/tmp/kv/real.conf", "/tmp/kv/link.conf"));
    struct stat before;
    ASSERT_EQ(0, stat("/tmp/kv/real.conf", &before));

    // Written through the link on purpose: a rename onto the link's own path would replace the
    // link and leave the real file old.
    ASSERT_EQ(0, TLIBCFileSetKeyValue("/tmp/kv/link.conf", "a", "2", nullptr));
    EXPECT_EQ("/tmp/kv/real.conf", tavotest::ReadLink("/tmp/kv/link.conf"));
    EXPECT_EQ("a=\"2\"\n", ReadFile("/tmp/kv/real.conf"));
    EXPECT_EQ(0600, tavotest::FileMode("/tmp/kv/real.conf"));
    struct stat after;
    ASSERT_EQ(0, stat("/tmp/kv/real.conf", &after));
    EXPECT_NE(before.st_ino, after.st_ino) << "replaced by rename, not rewritten in place";

    // No temporary files are left beside it.
    tavotest::RunResult ls = tavotest::RunProgram({"/bin/ls", "-A", "/tmp/kv"});
    // Comparing the whole listing catches a leftover temporary file whatever its name is.
    EXPECT_EQ("link.conf\nreal.conf\n", ls.out);
}

// A file written piece by piece appears whole at commit and not before; an abort leaves the old
// one, and neither leaves a temporary file beside it.
TEST(KeyValueFile, PiecewiseAtomicWriteShowsNothingUntilCommitted) {
    WriteFile("/tmp/kv/big.bin", "old");
    TLIBC_ATOMIC_FILE *f = TLIBCFileAtomicOpen("/tmp/kv/big.bin", 0640);
    ASSERT_NE(nullptr, f);
    // The pieces are passed with a length and need no terminator.
    ASSERT_EQ(0, TLIBCFileAtomicWrite(f, "new ", 4));
    EXPECT_EQ("old", ReadFile("/tmp/kv/big.bin")) << "visible before the commit";
    ASSERT_EQ(0, TLIBCFileAtomicWrite(f, "text", 4));
    // Commit ends the use of the handle, as abort does, so the next write opens a new one.
    ASSERT_EQ(0, TLIBCFileAtomicCommit(f));
    EXPECT_EQ("new text", ReadFile("/tmp/kv/big.bin"));
    // The mode is the one given when opening.
    EXPECT_EQ(0640, tavotest::FileMode("/tmp/kv/big.bin"));

    f = TLIBCFileAtomicOpen("/tmp/kv/big.bin", 0640);
    ASSERT_NE(nullptr, f);
    ASSERT_EQ(0, TLIBCFileAtomicWrite(f, "half", 4));
    TLIBCFileAtomicAbort(f);
    EXPECT_EQ("new text", ReadFile("/tmp/kv/big.bin"));

    tavotest::RunResult ls = tavotest::RunProgram({"/bin/ls", "-A", "/tmp/kv"});
    EXPECT_EQ("big.bin\n", ls.out);
    // A missing directory is reported when opening, before any content has been handed over.
    EXPECT_EQ(nullptr, TLIBCFileAtomicOpen("/tmp/kv/no-such-dir/x", 0644));
}

TEST(KeyValueFile, InfoFileSetAndRemove) {
    WriteFile(TAVO_INFO_FILE, "language=\"enu\"\npkg_autoupdate_all=\"yes\"\n");
    ASSERT_EQ(0, TLIBCINFOSetKeyValue("pkg_def_intall_vol", "/volume1"));
    ASSERT_EQ(0, TLIBCINFORemoveKey("pkg_autoupdate_all"));
    // Removing a key that is not there succeeds and leaves the other lines alone.
    EXPECT_EQ(0, TLIBCINFORemoveKey("never_there"));
    EXPECT_EQ("language=\"enu\"\npkg_def_intall_vol=\"/volume1\"\n", ReadFile(TAVO_INFO_FILE));
}

TEST(KeyValueFile, GetKeysReadsOnlyTheAskedKeys) {
    WriteFile(kFile,
              "package=\"foo\"\nversion=\"1.0-1\"\nunasked=\"x\"\nversion=\"2.0-1\"\nempty=\"\"\n");
    PTLIBSZLIST keys = TLIBCSzListAlloc(4);
    PTLIBSZHASH hash = TLIBCSzHashAlloc(2);
    for (const char *k : {"package", "version", "empty", "absent"}) TLIBCSzListPush(&keys, k);

    // Counts the asked keys that were found: the repeated version counts once, the empty value
    // counts, and the absent key does not.
    EXPECT_EQ(3, TLIBCFileGetKeys(kFile, keys, &hash, "="));
    EXPECT_STREQ("foo", TLIBCSzHashGetValue(hash, "package"));
    // The last of the repeated lines wins, as with reading a single key.
    EXPECT_STREQ("2.0-1", TLIBCSzHashGetValue(hash, "version"));
    EXPECT_STREQ("", TLIBCSzHashGetValue(hash, "empty"));
    EXPECT_EQ(nullptr, TLIBCSzHashGetValue(hash, "unasked"));
    EXPECT_EQ(nullptr, TLIBCSzHashGetValue(hash, "absent"));

    // A missing file finds no keys and is not a failure.
    EXPECT_EQ(0, TLIBCFileGetKeys("/tmp/kv/none", keys, &hash, "="));
    TLIBCSzListFree(keys);
    TLIBCSzHashFree(hash);
}

// A file longer than a first guess is read whole, and a value ends at a NUL
// byte as C strings do.
TEST(KeyValueFile, GetKeysReadsLongValuesWholeAndStopsAValueAtNul) {
    PTLIBSZLIST keys = TLIBCSzListAlloc(2);
    PTLIBSZHASH hash = TLIBCSzHashAlloc(2);
    for (const char *k : {"package", "version"}) TLIBCSzListPush(&keys, k);
    const std::string icon(100000, 'A');
    WriteFile(kFile, std::string("version=\"3.0\"\npackage=\"") + icon + "\"\n");
    // The keys are found in the order asked although the file has them the other way round, with
    // the long value at its end.
    EXPECT_EQ(2, TLIBCFileGetKeys(kFile, keys, &hash, "="));
    EXPECT_EQ(icon, TLIBCSzHashGetValue(hash, "package"));
    EXPECT_STREQ("3.0", TLIBCSzHashGetValue(hash, "version"));

    // The length 15 takes in the NUL and the closing quote but not the newline. The value is cut
    // at the NUL, so its closing quote is never reached, and the opening one still has to be
    // removed.
    WriteFile(kFile, std::string("package=\"ab\0cd\"\n", 15));
    // The count covers this read alone; the version from the first file is not counted again.
    EXPECT_EQ(1, TLIBCFileGetKeys(kFile, keys, &hash, "="));
    EXPECT_STREQ("ab", TLIBCSzHashGetValue(hash, "package"));
    TLIBCSzListFree(keys);
    TLIBCSzHashFree(hash);
}

// A hash filled from a file is an ordinary hash afterwards: each of its values
// can be replaced or removed, it can be emptied and filled again, and a second
// file read into it adds to what it holds. Its keys come in the order asked,
// whatever the file's order, and every key is found from wherever the last
// lookup left off.
TEST(KeyValueFile, GetKeysFillsAHashThatStaysEditable) {
    PTLIBSZLIST keys = TLIBCSzListAlloc(1);
    PTLIBSZHASH hash = TLIBCSzHashAlloc(1);
    for (const char *k : {"package", "version", "icon", "arch"}) TLIBCSzListPush(&keys, k);
    const std::string icon(5000, 'B');
    WriteFile(kFile, "version=\"1\"\npackage=\"foo\"\nversion=\"2\"\nicon=\"" + icon + "\"\n");
    // The second round repeats everything on a hash that was filled, edited and emptied, so a
    // leftover of the first round would show.
    for (int round = 0; round < 2; ++round) {
        // Four keys are asked for and "arch" is not in the file, so three are found.
        ASSERT_EQ(3, TLIBCFileGetKeys(kFile, keys, &hash, "=")) << round;
        EXPECT_STREQ("2", TLIBCSzHashGetValue(hash, "version"));
        EXPECT_EQ(icon, TLIBCSzHashGetValue(hash, "icon"));
        PTLIBSZLIST names = TLIBCSzListAlloc(1);
        ASSERT_EQ(3, TLIBCSzHashEnumKey(hash, &names));
        EXPECT_STREQ("package", TLIBCSzListGet(names, 0));  // in the order asked
        EXPECT_STREQ("version", TLIBCSzListGet(names, 1));
        EXPECT_STREQ("icon", TLIBCSzListGet(names, 2));
        TLIBCSzListFree(names);
        ASSERT_EQ(0, TLIBCSzHashSetValue(&hash, "version", "3"));
        EXPECT_STREQ("3", TLIBCSzHashGetValue(hash, "version"));
        // Changes one value, removes another and then adds many, so values from the file and
        // values set by hand have to live side by side.
        ASSERT_EQ(0, TLIBCSzHashSetValue(&hash, "package", "bar"));
        EXPECT_EQ(1, TLIBCSzHashRemoveKey(hash, "icon"));
        for (int i = 0; i < 40; ++i)  // grows the hash past the file's keys
            ASSERT_EQ(0, TLIBCSzHashSetValue(&hash, ("k" + std::to_string(i)).c_str(), "v"));
        // The lookups jump from the last key to the first and back, so none can rely on the keys
        // being asked in order.
        EXPECT_STREQ("v", TLIBCSzHashGetValue(hash, "k39"));
        EXPECT_STREQ("bar", TLIBCSzHashGetValue(hash, "package"));
        EXPECT_EQ(nullptr, TLIBCSzHashGetValue(hash, "icon"));
        EXPECT_STREQ("v", TLIBCSzHashGetValue(hash, "k0"));
        // Emptied after the first round only; what the second round leaves is needed by the read
        // that follows the loop.
        if (round == 0) TLIBCHashRemoveAll(hash);
    }
    WriteFile(kFile, "arch=\"x86_64\"\nversion=\"4\"\n");
    // The file replaces "version" and adds "arch". "package" is asked for but not in the file, so
    // it keeps the "bar" set by hand.
    EXPECT_EQ(2, TLIBCFileGetKeys(kFile, keys, &hash, "="));
    EXPECT_STREQ("4", TLIBCSzHashGetValue(hash, "version"));
    EXPECT_STREQ("x86_64", TLIBCSzHashGetValue(hash, "arch"));
    EXPECT_STREQ("bar", TLIBCSzHashGetValue(hash, "package"));
    EXPECT_STREQ("v", TLIBCSzHashGetValue(hash, "k0"));

    // Emptied, it reads a larger file and then a smaller one whole.
    const std::string big(100000, 'C');
    for (const std::string &value : {big, std::string("small")}) {
        // Without this the "version" from the earlier reads would still be there, and the check
        // for its absence would fail.
        TLIBCHashRemoveAll(hash);
        WriteFile(kFile, "icon=\"" + value + "\"\n");
        ASSERT_EQ(1, TLIBCFileGetKeys(kFile, keys, &hash, "="));
        EXPECT_EQ(value, TLIBCSzHashGetValue(hash, "icon"));
        EXPECT_EQ(nullptr, TLIBCSzHashGetValue(hash, "version"));
        // Replaces a value that came from the file, first a very long one and then a short one.
        ASSERT_EQ(0, TLIBCSzHashSetValue(&hash, "icon", "set"));
        EXPECT_STREQ("set", TLIBCSzHashGetValue(hash, "icon"));
    }
    TLIBCSzListFree(keys);
    TLIBCSzHashFree(hash);
}

// Many keys asked at once (more than a listing asks of an INFO) are each
// found, and the hash holds them in the order asked.
TEST(KeyValueFile, GetKeysReadsManyKeys) {
    std::string text;
    // Written from k149 down to k0, the reverse of the order asked, so a hash that followed the
    // file would fail the check by index.
    for (int i = 149; i >= 0; --i)
        text += "k" + std::to_string(i) + "=\"v" + std::to_string(i) + "\"\n";
    WriteFile(kFile, text);
    PTLIBSZLIST keys = TLIBCSzListAlloc(1);
    PTLIBSZHASH hash = TLIBCSzHashAlloc(1);
    // The last ten, k150 to k159, are not in the file; they must take no place in the hash.
    for (int i = 0; i < 160; ++i) TLIBCSzListPush(&keys, ("k" + std::to_string(i)).c_str());
    ASSERT_EQ(150, TLIBCFileGetKeys(kFile, keys, &hash, "="));
    ASSERT_EQ(150, hash->nItem);
    for (int i = 0; i < 150; ++i) {
        // Reads the key array directly, since a lookup by name would not show the order.
        EXPECT_STREQ(("k" + std::to_string(i)).c_str(), hash->ppszKey[i]);
        EXPECT_STREQ(("v" + std::to_string(i)).c_str(),
                     TLIBCSzHashGetValue(hash, ("k" + std::to_string(i)).c_str()));
    }
    EXPECT_EQ(nullptr, TLIBCSzHashGetValue(hash, "k150"));
    TLIBCSzListFree(keys);
    TLIBCSzHashFree(hash);
}

// Only a regular file is read: a fifo (which would block a reader with no
// writer) and a directory fail at once, and a missing file reads as no key.
TEST(KeyValueFile, GetKeysReadsOnlyRegularFiles) {
    PTLIBSZLIST keys = TLIBCSzListAlloc(1);
    PTLIBSZHASH hash = TLIBCSzHashAlloc(1);
    TLIBCSzListPush(&keys, "package");
    WriteFile(kFile, "package=\"foo\"\n");
    const std::string fifo = std::string(kFile) + ".fifo", dir = std::string(kFile) + ".d";
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0644));
    ASSERT_EQ(0, mkdir(dir.c_str(), 0755));
    for (const std::string &path : {fifo, dir})
        EXPECT_LT(TLIBCFileGetKeys(path.c_str(), keys, &hash, "="), 0) << path;
    EXPECT_EQ(0, TLIBCFileGetKeys("/tmp/kv/none", keys, &hash, "="));
    // A path below a regular file cannot exist and therefore reads as missing, as it does for a
    // single key.
    EXPECT_EQ(0, TLIBCFileGetKeys((std::string(kFile) + "/below").c_str(), keys, &hash, "="));
    // The same list and hash still work after the failed reads.
    EXPECT_EQ(1, TLIBCFileGetKeys(kFile, keys, &hash, "="));
    TLIBCSzListFree(keys);
    TLIBCSzHashFree(hash);
}

TEST(SectionedFile, SectionsKeysAndValues) {
    WriteFile(
        kFile,
        "top=\"ignored\"\n[common]\nsite_host=\"Web Station\"\nsame=\"c\"\n\n[pkgmgr]\nsame=\"p\"\n"
        "# note=1\n[common]\nlate=\"2\"\n");
    PTLIBSZLIST list = TLIBCSzListAlloc(1);
    // "common" opens twice in the file but is listed once, in the place where it first appeared.
    ASSERT_EQ(2, TLIBCFileEnumSection(kFile, &list));
    EXPECT_STREQ("common", TLIBCSzListGet(list, 0));
    EXPECT_STREQ("pkgmgr", TLIBCSzListGet(list, 1));

    PTLIBSZHASH hash = TLIBCSzHashAlloc(1);
    // Both parts of the section are merged: "site_host" and "same" from the first, "late" from the
    // second. "top" stands before any section and belongs to none.
    EXPECT_EQ(3, TLIBCFileGetSection(kFile, "common", &hash));
    EXPECT_STREQ("Web Station", TLIBCSzHashGetValue(hash, "site_host"));
    EXPECT_STREQ("c", TLIBCSzHashGetValue(hash, "same"));
    EXPECT_STREQ("2", TLIBCSzHashGetValue(hash, "late"));
    EXPECT_EQ(nullptr, TLIBCSzHashGetValue(hash, "top"));
    TLIBCHashRemoveAll(hash);
    EXPECT_EQ(0, TLIBCFileGetSection(kFile, "absent", &hash));

    char buf[128];
    EXPECT_EQ(1, TLIBCFileGetSectionValue(kFile, "pkgmgr", "same", buf, sizeof(buf)));
    EXPECT_STREQ("p", buf);
    // The key exists in "common" only; a lookup does not go on to other sections.
    EXPECT_EQ(0, TLIBCFileGetSectionValue(kFile, "pkgmgr", "site_host", buf, sizeof(buf)));
    EXPECT_EQ(0, TLIBCFileGetSectionValue("/tmp/kv/none", "common", "a", buf, sizeof(buf)));

    tavotest::MakeDirs("/tmp/kv/dir");
    // A directory gives a negative answer from both calls, which keeps a failed read apart from an
    // absent section.
    EXPECT_LT(TLIBCFileEnumSection("/tmp/kv/dir", &list), 0);
    EXPECT_LT(TLIBCFileGetSection("/tmp/kv/dir", "common", &hash), 0);
    TLIBCSzListFree(list);
    TLIBCSzHashFree(hash);
}

TEST(KeyValueFile, ReplaceSubStr) {
    WriteFile(kFile, "/VolumePrefix/a rw,\n/VolumePrefix/b r,\n");
    // Answers the number of replacements made, here one on each line. The new text is shorter than
    // the old, so the rest of the file has to move up.
    EXPECT_EQ(2, TLIBCFileReplaceSubStr(kFile, "VolumePrefix", "volume2"));
    EXPECT_EQ("/volume2/a rw,\n/volume2/b r,\n", ReadFile(kFile));
    EXPECT_EQ(0, TLIBCFileReplaceSubStr(kFile, "VolumePrefix", "volume2"));
    // Unlike the calls that read keys, this one treats a missing file as a failure.
    EXPECT_EQ(-1, TLIBCFileReplaceSubStr("/tmp/kv/none", "a", "b"));
}

}  // namespace
