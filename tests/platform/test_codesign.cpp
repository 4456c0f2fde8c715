// The signing tool: its key store's permissions and the archives it refuses.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "support/codesign_fixtures.h"
#include "support/support.h"
#include "support/tar_fixtures.h"

using namespace tavotest;

namespace {

// Builds small tar archives in memory, signs or damages them, and checks the exit status with
// which the signing tool accepts or refuses them. A table drives the archive cases, one file per
// row, while separate tests cover signing again, the store's permissions and key handling. The
// tests share kFile and the key store on disk, so a key has to be made before anything is signed
// with it. In the results 0 passes, 1 is a signature by a key not the system's, 3 is no signature,
// 5 a broken or altered archive, and 6 a refused store.
const char kFile[] = "/tmp/pkg.tpk";

// One tar header block; size is written as given unless sizeField is set.
std::string header(const std::string &name, char type, uint64_t size,
                   const std::string &sizeField = "") {
    TarHeader h;
    h.name = name;
    h.type = type;
    h.sizeField = sizeField;
    return TarHeaderBlock(h, static_cast<size_t>(size));
}

std::string padded(const std::string &data) { return TarPadded(data); }

// One whole member, a 512-byte header block and then the content filled up to full blocks. The 24
// bytes of INFO below thus take 512 + 512 = 1024 bytes, which the offsets used in the table depend
// on.
std::string member(const std::string &name, const std::string &content, char type = '0') {
    return header(name, type, content.size()) + padded(content);
}

// An extended header record starts with its own length in decimal, and that length counts its own
// digits too.
std::string pax(const std::string &record) {
    const std::string body = " " + record + "\n";
    // Starts with room for one digit and grows until the number fits itself. For "size=0" the body
    // is 8 bytes and 9 fits at once; for "path=long/name" it is 16, so 17 fails (2 + 16 = 18) and
    // 18 fits.
    size_t len = body.size() + 1;
    while (std::to_string(len).size() + body.size() != len) ++len;
    return member("././@PaxHeader", std::to_string(len) + body, 'x');
}

// Two zero blocks of 512 bytes, the regular end of a tar archive.
const std::string kEnd(1024, '\0');
const std::string kInfo = member("INFO", "package=\"p\"\nversion=\"1\"\n");

// Makes the system's key, and with it the store. Once the store exists an unsigned archive no
// longer passes, so this call changes what verification answers.
void systemKey() { MustCodesign({"--newkey", "lmx", "--system"}); }

struct ArchiveCase {
    // Also becomes part of the test's name, so it must be unique and hold only letters, digits and
    // underscores.
    const char *name;
    std::function<void()> make;  // leaves kFile; the store holds "lmx" (the system's)
    int status;
};

// Lets a failing test print the row's name instead of the raw bytes of the struct.
void PrintTo(const ArchiveCase &c, std::ostream *os) { *os << c.name; }

// Needs the key "lmx" to exist already. Rows that expect a failure either damage the file after
// this call or skip it and write their bytes directly.
void writeSigned(const std::string &bytes) {
    WriteFile(kFile, bytes);
    MustCodesign({"--sign", kFile, "lmx"});
}

const ArchiveCase kArchives[] = {
    {"Signed", [] { writeSigned(kInfo + kEnd); }, 0},
    {"NameThatClimbsIsOnlyHashed",
     [] { writeSigned(kInfo + member("../../etc/codesign-was-here", "x") + kEnd); }, 0},
    {"ExtendedHeaderWithPath", [] { writeSigned(pax("path=long/name") + kInfo + kEnd); }, 0},
    {"NoEndBlocks", [] { writeSigned(kInfo); }, 0},
    {"MemberAppendedAfterSigning",
     [] {
         writeSigned(kInfo + kEnd);
         // tar writes the new member over the end blocks, so it lands behind SIGNATURE, where the
         // signature does not cover it.
         Sh(std::string("cd /tmp && echo extra > extra && tar rf ") + kFile + " extra");
     },
     5},
    {"DataAfterTheEnd",
     [] {
         writeSigned(kInfo + kEnd);
         AppendFile(kFile, "junk");
     },
     5},
    {"MemberAfterALoneZeroBlock",
     [] { WriteFile(kFile, kInfo + std::string(512, '\0') + member("late", "x") + kEnd); }, 5},
    {"HeaderChecksumWrong",
     [] {
         writeSigned(kInfo + kEnd);
         // The name is part of what the header's checksum covers, so changing it makes the stored
         // sum wrong.
         ChangeByteAt(kFile, "INFO");
     },
     5},
    {"Truncated",
     [] {
         writeSigned(kInfo + member("data", std::string(3000, 'd')) + kEnd);
         std::string data = ReadFile(kFile);
         // INFO fills the first 1024 bytes and the header of "data" runs to 1536, so a cut at 1500
         // falls inside that header.
         WriteFile(kFile, data.substr(0, 1500));
     },
     5},
    {"SizeBeyondTheFile",
     [] { WriteFile(kFile, kInfo + header("big", '0', 0, "77777777777") + kEnd); }, 5},
    {"DirectoryWithASize",
     [] { WriteFile(kFile, kInfo + header("d/", '5', 512) + padded("x") + kEnd); }, 5},
    {"UnsupportedType", [] { WriteFile(kFile, kInfo + member("sparse", "x", 'S') + kEnd); }, 5},
    {"ExtendedHeaderOverridingTheSize", [] { WriteFile(kFile, pax("size=0") + kInfo + kEnd); }, 5},
    {"SignatureNotLast",
     [] {
         writeSigned(kInfo + kEnd);
         std::string data = ReadFile(kFile);
         // A header block begins with the member's name, so the place of the name is also the
         // start of the block.
         const size_t sig = data.find("SIGNATURE");
         ASSERT_NE(std::string::npos, sig);
         // The signature member, moved in front of INFO.
         const std::string sigMember = data.substr(sig, 1024);
         WriteFile(kFile, sigMember + kInfo + kEnd);
     },
     5},
    {"SignatureTooLarge",
     [] { WriteFile(kFile, kInfo + member("SIGNATURE", std::string(9000, ' ')) + kEnd); }, 5},
    {"SignatureNotJson", [] { WriteFile(kFile, kInfo + member("SIGNATURE", "{") + kEnd); }, 5},
    {"SignatureWithControlBytes",
     [] {
         // The length of 15 is given because the text holds a zero byte; without it the string
         // would end after the 12 bytes before that byte.
         WriteFile(kFile,
                   kInfo + member("SIGNATURE", std::string("{\"format\":\"x\0\"}", 15)) + kEnd);
     },
     5},
    {"Unsigned", [] { WriteFile(kFile, kInfo + kEnd); }, 3},
    {"LongNameSignatureIsAMember",
     [] {
         // Type 'L' gives the next member a long name, here SIGNATURE for "x". The expected 3 is
         // the same answer as for an unsigned archive, so such a name does not make a member the
         // signature.
         WriteFile(kFile,
                   kInfo + member("././@LongLink", "SIGNATURE", 'L') + member("x", "y") + kEnd);
     },
     3},
};

class Archives : public ::testing::TestWithParam<ArchiveCase> {};

}  // namespace

TEST_P(Archives, VerifyStatus) {
    systemKey();
    GetParam().make();
    // A failed ASSERT inside make leaves only the lambda, so the test has to stop here itself or
    // it would inspect a half-made file.
    if (HasFatalFailure()) return;
    RunResult r = Codesign({"--inspect", kFile});
    EXPECT_EQ(GetParam().status, r.status) << r.out;
    // Checked for every row, though only the one with the climbing name could create this file, by
    // being unpacked.
    EXPECT_FALSE(Exists("/etc/codesign-was-here"));
}

INSTANTIATE_TEST_SUITE_P(Table, Archives, ::testing::ValuesIn(kArchives),
                         [](const ::testing::TestParamInfo<ArchiveCase> &i) {
                             return std::string(i.param.name);
                         });

TEST(Codesign, SigningAgainReplacesTheSignatureAndTarStillReadsTheFile) {
    systemKey();
    MustCodesign({"--newkey", "vendor"});
    WriteFile(kFile, kInfo + member("data", "payload") + kEnd, 0640);
    MustCodesign({"--sign", kFile, "vendor"});
    // The vendor's key is in the store but is not a key of the system's, hence 1 and not 0.
    EXPECT_EQ(1, VerifyStatus(kFile));
    MustCodesign({"--sign", kFile, "lmx"});
    EXPECT_EQ(0, VerifyStatus(kFile));
    EXPECT_EQ(0640, FileMode(kFile));
    RunResult list = RunProgram({"/bin/tar", "tf", kFile});
    EXPECT_EQ(0, list.status);
    // One SIGNATURE after two signings shows that the second replaced the first and did not add to
    // it.
    EXPECT_EQ("INFO\ndata\nSIGNATURE\n", list.out);
    // A tar record is 20 blocks of 512 bytes, 10240 in all.
    EXPECT_EQ(0, ReadFile(kFile).size() % 10240) << "whole tar records";
}

TEST(Codesign, SigningRefusesBrokenArchivesAndLeavesThemAlone) {
    systemKey();
    const std::string broken = kInfo + std::string(512, '\0') + member("late", "x") + kEnd;
    WriteFile(kFile, broken);
    RunResult r = Codesign({"--sign", kFile, "lmx"});
    EXPECT_NE(0, r.status);
    EXPECT_NE(std::string::npos, r.out.find("data follows the end of the archive")) << r.out;
    EXPECT_EQ(broken, ReadFile(kFile));
    // grep fails when it finds nothing, so a status other than 0 is the good result here.
    EXPECT_TRUE(Sh("ls -A /tmp | grep -q codesign").status != 0) << "no temporary file left";
    EXPECT_NE(0, Codesign({"--sign", kFile, "nobody"}).status);
}

TEST(Codesign, WithoutAStoreEverythingPassesAndFeedsChangeNothing) {
    WriteFile(kFile, kInfo + kEnd);
    // The same unsigned archive gets 3 in the table above, where a store exists.
    EXPECT_EQ(0, VerifyStatus(kFile));
    WriteFile("/tmp/rings", "[\"-----BEGIN PUBLIC KEY-----\"]");
    EXPECT_EQ(0, Codesign({"--addserver", "/tmp/rings", "http://f.example"}).status);
    EXPECT_FALSE(Exists(kKeyStore)) << "only a key of the system's makes the store";
    EXPECT_EQ(0, VerifyStatus(kFile));
}

TEST(Codesign, KeysAreRootsAlone) {
    systemKey();
    struct stat st;
    ASSERT_EQ(0, stat(kKeyStore, &st));
    EXPECT_EQ(0u, st.st_uid);
    EXPECT_EQ(0700, FileMode(kKeyStore));
    const std::string keys = std::string(kKeyStore) + "/keys.json";
    ASSERT_EQ(0, stat(keys.c_str(), &st));
    EXPECT_EQ(0u, st.st_uid);
    EXPECT_EQ(0600, FileMode(keys));
    // The store holds a single key here, so the first line listed is its private file.
    RunResult ls = Sh(std::string("ls ") + kKeyStore + "/private");
    ASSERT_EQ(0, ls.status);
    const std::string priv =
        std::string(kKeyStore) + "/private/" + ls.out.substr(0, ls.out.find('\n'));
    ASSERT_EQ(0, stat(priv.c_str(), &st));
    EXPECT_EQ(0u, st.st_uid);
    EXPECT_EQ(0600, FileMode(priv));
    EXPECT_EQ(std::string::npos, ReadFile(keys).find("PRIVATE")) << "no private key in the list";
}

TEST(Codesign, AStoreOrKeyOpenToOthersIsRefused) {
    systemKey();
    WriteFile(kFile, kInfo + kEnd);
    MustCodesign({"--sign", kFile, "lmx"});
    ASSERT_EQ(0, VerifyStatus(kFile));
    const std::string keys = std::string(kKeyStore) + "/keys.json";
    const std::string privDir = std::string(kKeyStore) + "/private";
    // Takes the first 64 characters listed as the file's name without its ending; the check that
    // follows stops the test if that does not hold.
    const std::string priv = privDir + "/" + Sh("ls " + privDir).out.substr(0, 64) + ".pem";
    ASSERT_TRUE(Exists(priv)) << priv;

    // One loosened permission: the path to change, the mode to give it, and whether verifying must
    // fail as well as signing.
    struct Open {
        std::string path;
        mode_t mode;
        bool verifyRefused;  // the private key only matters for signing
    };
    for (const Open &o :
         {Open{kKeyStore, 0720, true}, Open{kKeyStore, 0702, true}, Open{keys, 0620, true},
          Open{keys, 0602, true}, Open{"/var/tavo/platform/codesign", 0757, true},
          Open{privDir, 0702, false}, Open{priv, 0640, false}, Open{priv, 0604, false}}) {
        // Kept to put the mode back after each case, since a path left open would make all the
        // later cases fail for the wrong reason.
        const int before = FileMode(o.path);
        ASSERT_EQ(0, chmod(o.path.c_str(), o.mode));
        RunResult verify = Codesign({"--verify", kFile});
        if (o.verifyRefused) {
            EXPECT_EQ(6, verify.status) << o.path;
            // Accepts either wording. If "by others" is found the value is 0, which is not npos;
            // otherwise the search for "to others" decides.
            EXPECT_NE(std::string::npos, verify.out.find("by others") != std::string::npos
                                             ? 0
                                             : verify.out.find("to others"))
                << verify.out;
            EXPECT_EQ(6, Codesign({"--list"}).status) << o.path;
        } else {
            EXPECT_EQ(0, verify.status) << o.path;
        }
        // Signing uses the store and the private key, so it is refused in every case, even where
        // verifying still passes.
        EXPECT_EQ(6, Codesign({"--sign", kFile, "lmx"}).status) << o.path;
        ASSERT_EQ(0, chmod(o.path.c_str(), static_cast<mode_t>(before)));
    }
    // With all modes restored signing works again, so the refusals came from the modes alone.
    EXPECT_EQ(0, Codesign({"--sign", kFile, "lmx"}).status);

    // A store file that is a link is not followed.
    ASSERT_EQ(0, rename(keys.c_str(), "/var/tavo/platform/keys-elsewhere.json"));
    ASSERT_EQ(0, symlink("/var/tavo/platform/keys-elsewhere.json", keys.c_str()));
    EXPECT_EQ(6, VerifyStatus(kFile));

    // Nor is a store owned by someone else.
    ASSERT_EQ(0, unlink(keys.c_str()));
    ASSERT_EQ(0, rename("/var/tavo/platform/keys-elsewhere.json", keys.c_str()));
    // Changing the owner needs privileges; where it is not permitted this check is skipped.
    if (chown(keys.c_str(), 1, 1) == 0) {
        EXPECT_EQ(6, VerifyStatus(kFile));
        ASSERT_EQ(0, chown(keys.c_str(), 0, 0));
    }
    EXPECT_EQ(0, VerifyStatus(kFile));
}

TEST(Codesign, KeyManagementRefusesWhatItCannotStand) {
    EXPECT_EQ(8, Codesign({"--newkey", "../evil"}).status);
    EXPECT_EQ(8, Codesign({"--newkey", ""}).status);
    // The date is well formed but February has no 30th day, so the calendar is checked and not
    // just the pattern.
    EXPECT_EQ(8, Codesign({"--newkey", "x", "--expires", "2025-02-30"}).status);
    systemKey();
    EXPECT_EQ(7, Codesign({"--newkey", "lmx"}).status) << "names are unique";
    WriteFile("/tmp/not-a-key.pem", "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n");
    EXPECT_EQ(7, Codesign({"--trust", "/tmp/not-a-key.pem", "--name", "x"}).status);
    WriteFile("/tmp/lmx.pem", Codesign({"--export", "lmx"}).out);
    EXPECT_EQ(7, Codesign({"--trust", "/tmp/lmx.pem", "--name", "again"}).status)
        << "a key is trusted once";
    EXPECT_EQ(7, Codesign({"--revoke", "nobody"}).status);

    // Public keys of the two algorithms the tool checks with are trusted; others are not.
    for (const char *curve : {"P-256", "P-384"}) {
        const std::string pem = std::string("/tmp/") + curve + ".pem";
        ASSERT_EQ(0, Sh(std::string("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:") +
                        curve + " 2>/dev/null | openssl pkey -pubout -out " + pem)
                         .status);
        // curve + 2 skips "P-", which gives the names ec256 and ec384.
        EXPECT_EQ(std::string(curve) == "P-256" ? 0 : 7,
                  Codesign({"--trust", pem, "--name", std::string("ec") + (curve + 2)}).status)
            << curve;
    }
    EXPECT_EQ(8, Codesign({"--bogus"}).status);
}
