// Package images: the per-package cache, its limits and its sources.

#include <gtest/gtest.h>
#include <tavoplatform/misc.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "server/server_fixtures.h"
#include "support/support.h"
#include "tavopkg/package_image.h"
#include "tavopkg/registry_paths.h"

using namespace TAVOPackageTool;
using namespace srvtest;

namespace {

std::string Base64(const std::string &bytes) {
    char *text =
        SzBase64EncodeFull(reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size());
    // The text is copied before the buffer is released. A null result becomes an empty string,
    // since std::string cannot be built from a null pointer, and free accepts null.
    std::string out = text ? text : "";
    free(text);
    return out;
}

std::string PkgDir(const std::string &name) {
    std::string dir;
    EXPECT_TRUE(PMSGetListTmpDir(dir));
    // The list directory comes back with its trailing slash, so the rest is appended directly. The
    // result covers the category CAT only; the INST path is put together in its own test.
    return dir + "icon/CAT/" + name;
}

}  // namespace

TEST(ImageCache, NewVersionRemovesOtherVersionsButNotHiddenEntriesOrLinks) {
    std::string out;
    ASSERT_TRUE(PMSGetImageTmpPath("CAT", "demo", "1.0", out));
    const std::string pkg = PkgDir("demo");
    EXPECT_EQ(pkg + "/1.0", out);
    // The package directory gets one of each kind of entry: a version with a file in it, a loose
    // file, a directory whose name starts with @, and a link.
    tavotest::WriteFile(out + "/icon.png", "old icon bytes");
    tavotest::WriteFile(pkg + "/loose", "x");
    tavotest::MakeDirs(pkg + "/@tavometa");
    // The link points at a real system directory. A clean-up that followed it would delete files
    // outside the cache, so the link must neither be entered nor removed.
    ASSERT_EQ(0, symlink("/etc", (pkg + "/link").c_str()));

    // One call does both jobs: it makes the directory for 2.0 and clears away what belongs to no
    // current version, loose files included.
    ASSERT_TRUE(PMSGetImageTmpPath("CAT", "demo", "2.0", out));
    EXPECT_TRUE(tavotest::IsDir(pkg + "/2.0"));
    EXPECT_FALSE(tavotest::Exists(pkg + "/1.0"));
    EXPECT_FALSE(tavotest::Exists(pkg + "/loose"));
    EXPECT_TRUE(tavotest::IsDir(pkg + "/@tavometa"));
    EXPECT_EQ("/etc", tavotest::ReadLink(pkg + "/link"));

    // Without a version the package's cache is emptied.
    ASSERT_TRUE(PMSGetImageTmpPath("CAT", "demo", nullptr, out));
    // With no version the path is the package directory itself and ends in a slash, unlike the
    // versioned path above.
    EXPECT_EQ(pkg + "/", out);
    EXPECT_FALSE(tavotest::Exists(pkg + "/2.0"));
}

TEST(ImageCache, RefusesEmptyOrEscapingNames) {
    std::string out = "kept";
    // The rows put an empty, null or climbing value in one of the three parts at a time. None may
    // change out, which still holds its first text after the loop.
    for (auto args : std::vector<std::vector<const char *>>{{"", "demo", "1.0"},
                                                            {"CAT", "", "1.0"},
                                                            {nullptr, "demo", "1.0"},
                                                            {"CAT", "../../etc", "1.0"},
                                                            {"CAT", "demo", "../../.."},
                                                            {"..", "demo", "1"}}) {
        EXPECT_FALSE(PMSGetImageTmpPath(args[0], args[1], args[2], out));
    }
    EXPECT_EQ("kept", out);
    // The row with a good category and package but a climbing version matters here: the package
    // directory must not be made before the version has been checked.
    EXPECT_FALSE(tavotest::Exists(PkgDir("demo")));
}

TEST(ServerImage, DownloadedImagesMustBeImages) {
    TestServer srv;
    const std::string ok(100, 'p');
    tavotest::WriteFile("/tmp/img/ok", ok);
    tavotest::WriteFile("/tmp/img/tiny", std::string(10, 'p'));
    // Of the small files, 10 bytes are refused and 11 accepted, so 11 is the smallest image that
    // counts.
    tavotest::WriteFile("/tmp/img/min", std::string(11, 'p'));
    // Exactly 2 MiB is already too much. This bound is tighter than the 10485760 bytes at which
    // the transfer itself stops, so the file arrives and is then refused.
    tavotest::WriteFile("/tmp/img/huge", std::string(2097152, 'p'));
    srv.File("/i/icon.png", "/tmp/img/ok", "image/png");
    // File ending, content type and, in the table below, the URL scheme are all in capitals, so
    // each of the three comparisons has to ignore case.
    srv.File("/i/ICON.PNG", "/tmp/img/ok", "IMAGE/PNG");
    srv.File("/i/page.png", "/tmp/img/ok", "text/html");
    srv.File("/i/icon.gif", "/tmp/img/ok", "image/png");
    srv.File("/i/icon", "/tmp/img/ok", "image/png");
    // An empty content type is accepted and the file ending decides alone, while a type that is
    // present and wrong, as for page.png, is refused.
    srv.File("/i/untyped.jpg", "/tmp/img/ok", "");
    srv.File("/i/tiny.png", "/tmp/img/tiny", "image/png");
    srv.File("/i/min.png", "/tmp/img/min", "image/png");
    srv.File("/i/huge.png", "/tmp/img/huge", "image/png");
    const std::string host = "127.0.0.1:" + std::to_string(srv.Port());

    struct Case {
        std::string source;
        bool ok;
        const char *log;
    } cases[] = {
        {"http://" + host + "/i/icon.png", true, nullptr},
        {"HTTP://" + host + "/i/ICON.PNG", true, nullptr},
        {"http://" + host + "/i/untyped.jpg", true, nullptr},
        {"http://" + host + "/i/min.png", true, nullptr},
        {"http://" + host + "/i/page.png", false, "Wrong content type text/html in"},
        {"http://" + host + "/i/icon.gif", false, "Wrong file type icon.gif in"},
        {"http://" + host + "/i/icon", false, "Wrong file type icon in"},
        {"http://" + host + "/i/tiny.png", false, nullptr},
        {"http://" + host + "/i/huge.png", false, nullptr},
        {"http://" + host + "/i/missing.png", false, nullptr},
        {Base64("12345"), false, nullptr},
        {Base64(ok), true, nullptr},
    };
    int n = 0;
    for (const Case &c : cases) {
        // Each case has a version of its own, from 1 to 12, so an image cached by an earlier case
        // can never answer for a later one.
        const std::string version = std::to_string(++n);
        char out[4096];
        // The buffer starts without a terminating zero, so the comparison with path holds only if
        // the function writes both the path and its end.
        memset(out, 'z', sizeof out);
        EXPECT_EQ(c.ok, PMSGetServerImage("CAT", "demo", version.c_str(), "icon_72.png",
                                          c.source.c_str(), out, sizeof out))
            << c.source;
        const std::string path = PkgDir("demo") + "/" + version + "/icon_72.png";
        // The path is handed out even when the image is refused. A caller must go by the return
        // value and not by whether out was filled.
        EXPECT_EQ(path, out) << c.source;
        // Nothing refused, partial or oversized stays in the cache.
        EXPECT_EQ(c.ok, tavotest::Exists(path)) << c.source;
        if (c.log) {
            EXPECT_TRUE(tavotest::SyslogContains(c.log)) << c.source;
        }
    }
}

TEST(ServerImage, AUsableCachedImageIsHandedBackWithoutAskingTheServer) {
    TestServer srv;
    tavotest::WriteFile("/tmp/img/ok", std::string(100, 'p'));
    srv.File("/i/icon.png", "/tmp/img/ok", "image/png");
    const std::string source = srv.Url() + "/i/icon.png";

    // A null buffer of size 0 is allowed: the image is still fetched and cached, and only the path
    // is not reported.
    ASSERT_TRUE(PMSGetServerImage("CAT", "demo", "1.0", "icon.png", source.c_str(), nullptr, 0));
    const std::string path = PkgDir("demo") + "/1.0/icon.png";
    ASSERT_TRUE(tavotest::Exists(path));
    ASSERT_TRUE(PMSGetServerImage("CAT", "demo", "1.0", "icon.png", source.c_str(), nullptr, 0));
    // Two successful calls but one request, so the second was answered from the cache.
    EXPECT_EQ(1u, srv.Requests().size());

    // A cached file that is too small is made again.
    tavotest::WriteFile(path, "short");
    char out[4096];
    ASSERT_TRUE(
        PMSGetServerImage("CAT", "demo", "1.0", "icon.png", source.c_str(), out, sizeof out));
    EXPECT_EQ(2u, srv.Requests().size());
    // The 5 bytes written above are under the 11 byte minimum. The full 100 bytes show the file
    // was replaced and not appended to.
    EXPECT_EQ(100u, tavotest::ReadFile(path).size());
}

TEST(InstalledImage, WrittenFromTheInstalledIconsOfItsType) {
    tavotest::PackageDir pkg;
    pkg.name = "demo";
    // Three situations come from one package: a usable icon, one of only 4 bytes, and no 256 icon
    // at all.
    pkg.info = InstallableInfo(
        {{"package_icon", Base64(std::string(64, 'i'))}, {"package_icon_120", Base64("tiny")}});
    tavotest::MakePackageDir(pkg);

    std::string bytes;
    ASSERT_TRUE(PMSGetInstallImageByName(PKG_INFO_PACKAGE_ICON, "demo", bytes));
    EXPECT_EQ(std::string(64, 'i'), bytes);
    EXPECT_FALSE(PMSGetImageByPath((PKG_INFO_TYPE)23, "/var/packages/demo", bytes));
    EXPECT_TRUE(tavotest::SyslogContains("Wrong image type"));

    struct Case {
        int type;
        bool ok;
        // This tells two failures apart. A known icon type that the package lacks still gets its
        // path with no file behind it, while a number that is no icon type leaves out empty.
        bool path;  // out names the image file
    } cases[] = {{PKG_INFO_PACKAGE_ICON, true, true},
                 // Written without a size test: a too small icon is still handed back.
                 {PKG_INFO_PACKAGE_ICON_120, true, true},
                 {PKG_INFO_PACKAGE_ICON_256, false, true},
                 {23, false, false},
                 {27, false, false}};
    for (const Case &c : cases) {
        const std::string file = "icon" + std::to_string(c.type) + ".png";
        char out[4096];
        memset(out, 'z', sizeof out);
        EXPECT_EQ(c.ok, PMSGetInstallImage((PKG_INFO_TYPE)c.type, "INST", "demo", "1.0",
                                           file.c_str(), out, sizeof out))
            << c.type;
        std::string dir;
        PMSGetListTmpDir(dir);
        const std::string path = dir + "icon/INST/demo/1.0/" + file;
        // For the wrong types the expected value is the empty string. As the buffer was filled
        // with z, the function must have ended it itself.
        EXPECT_EQ(c.path ? path : std::string(), std::string(out)) << c.type;
        EXPECT_EQ(c.ok, tavotest::Exists(path)) << c.type;
    }
}
