// Package files as authors really make them: the same package packed by other tars and
// compressors installs exactly as the one tavopkg build makes, and each file made wrongly by
// hand is refused (or warned about) with its cause, the same from check, info FILE and install.

#include <unistd.h>

#include <string>
#include <vector>

#include "tavopkg/package_manager.h"
#include "tavopkg/package_verdict.h"
#include "tools/tools_fixtures.h"

namespace {

using tooltest::ParseJson;
using tooltest::Tool;

// The package value in kSource's INFO, and so the name of the folder under /var/packages that the
// tests look for. Rows that alter the name in INFO are still cleaned up under this one.
const char kName[] = "demo-files";
// A row's script has to leave its result here, since the PackageFiles tests hand this path to the
// tool. Make deletes the file first, so a script that writes nothing cannot have the previous
// row's file judged in its place.
const char kFile[] = "/tmp/row.tpk";

// The author's folder: long, unicode and blank names in the payload, a start-stop-status and
// a postinst that leaves a mark in the target.
const char kSource[] = R"SH(
set -e
rm -rf /tmp/src/files && mkdir -p /tmp/src/files/package/bin /tmp/src/files/scripts
cd /tmp/src/files
printf 'package="demo-files"\nversion="1.0-0001"\ndisplayname="Demo Files"\n' > INFO
printf 'maintainer="Tester"\ndescription="The same package made by other tools."\n' >> INFO
printf 'arch="noarch"\n' >> INFO
printf '#!/bin/sh\necho app\n' > package/bin/app && chmod 0755 package/bin/app
long=package/share/a-directory-name-that-is-long-enough-to-need-more-than-one-header
mkdir -p "$long" package/var package/etc
printf 'long\n' > "$long/and-a-file-name-that-together-with-it-passes-one-hundred-bytes.txt"
printf 'unicode\n' > "package/share/ünïcødé €.txt"
printf 'blank\n' > "package/share/a name with blanks"
printf 'key=value\n' > package/etc/app.conf && chmod 0600 package/etc/app.conf
printf '#!/bin/sh\nexit 0\n' > scripts/start-stop-status
printf '#!/bin/sh\necho ran > "$TAVOPKG_PKGDEST/postinst.ran"\n' > scripts/postinst
chmod 0755 scripts/*
)SH";

// Shell helpers for the rows: run in the staging folder (the reference package unpacked).
const char kPrelude[] = R"SH(
set -e
cd /tmp/stage
payload() { rm -f package.tgz; "$@"; }
setsum() {
  sum=$(md5sum package.tgz | cut -d' ' -f1)
  sed -i "s/^checksum=.*/checksum=\"$sum\"/" INFO
}
gnupack() { tar --format=gnu -cf /tmp/row.tpk INFO package.tgz scripts; }
# package.tgz from the payload folder with one more member, made by python's tarfile:
#   extra NAME KIND [LINK]   (KIND: fifo, chr, sym, file)
extra() {
  rm -f package.tgz
  python3 - "$@" <<'PY'
import io, os, sys, tarfile
name, kind = sys.argv[1], sys.argv[2]
link = sys.argv[3] if len(sys.argv) > 3 else ""
with tarfile.open("package.tgz", "w:gz", format=tarfile.GNU_FORMAT) as t:
    src = "/tmp/src/files/package"
    for n in sorted(os.listdir(src)):
        t.add(os.path.join(src, n), arcname=n)
    for part in name.split("|"):
        ti = tarfile.TarInfo(part)
        ti.type = {"fifo": tarfile.FIFOTYPE, "chr": tarfile.CHRTYPE, "sym": tarfile.SYMTYPE,
                   "file": tarfile.REGTYPE}[kind if part == name.split("|")[-1] else "sym"]
        ti.linkname = link
        data = b"x" if ti.type == tarfile.REGTYPE else b""
        ti.size = len(data)
        t.addfile(ti, io.BytesIO(data))
PY
  setsum
}
# The package file with crafted headers first: a pax header naming the next member PAXPATH,
# optionally a GNU long name LONG, then a link to /etc/shadow; the real members after them.
#   crafted PAXPATH [LONG]
crafted() {
  gnupack
  python3 - "$@" <<'PY'
import sys
pax = sys.argv[1]; longname = sys.argv[2] if len(sys.argv) > 2 else ""
def hdr(name, typ, size, link=b""):
    h = bytearray(512)
    h[0:len(name)] = name; h[100:108] = b"0000644\0"; h[108:116] = b"0000000\0"
    h[116:124] = b"0000000\0"; h[124:136] = b"%011o\0" % size; h[136:148] = b"00000000000\0"
    h[156:157] = typ; h[157:157 + len(link)] = link; h[257:263] = b"ustar\0"; h[263:265] = b"00"
    h[148:156] = b"        "; h[148:156] = b"%06o\0 " % sum(h)
    return bytes(h)
def block(data):
    return data + b"\0" * ((512 - len(data) % 512) % 512)
rec = b" path=" + pax.encode() + b"\n"
rec = str(len(rec) + len(str(len(rec) + 2))).encode() + rec
out = hdr(b"PaxHeaders/innocent", b"x", len(rec)) + block(rec)
if longname:
    out += hdr(b"././@LongLink", b"L", len(longname) + 1) + block(longname.encode() + b"\0")
out += hdr(b"innocent", b"2", 0, b"/etc/shadow")
rest = open("/tmp/row.tpk", "rb").read()
open("/tmp/row.tpk", "wb").write(out + rest)
PY
}
)SH";

// Installs asks for exit status 0 from check, info and install, and a target equal to the
// reference. Refused asks for failure from the three of them with one cause and one code. Warned
// asks that check passes while the cause is printed as a warning by all three.
enum class Expect { Installs, Refused, Warned };

// One way of making the package file and what must come of it. The first table test compares the
// messages; the verdict test reuses the same rows and derives the expected codes from expect and
// cause.
struct Row {
    const char *name;
    // Tested with access for execute permission, so it has to be a full path; a bare program name
    // would be looked up in the current folder and the row skipped.
    const char *needs;   // a program the row needs, or empty
    const char *script;  // makes /tmp/row.tpk from /tmp/stage
    Expect expect;
    // Matched as a substring for refusals, so a part of the message is enough. For a Warned row it
    // must be the start of the message, because the test looks for it directly after "warning: ".
    const char *cause;  // a text of the cause the message must name
};

// The order inside a script matters: payload drops the old package.tgz and makes a new one, setsum
// then writes its md5 into INFO, and gnupack packs the result. Without setsum a changed payload
// would be refused for its stale checksum and not for the fault under test. Sizes in a cause are
// exact: the icon is 8 signature bytes plus 2097152 zero bytes, so 2097160. The joined streams
// split the tar after byte 10240 and go on at 10241, so that no byte is lost or repeated.
const Row kRows[] = {
    // Other tars, other compressors: each installs exactly as the reference.
    {"gnu tar, gnu format", "", "gnupack", Expect::Installs, ""},
    {"gnu tar, ustar format", "", "tar --format=ustar -cf /tmp/row.tpk INFO package.tgz scripts",
     Expect::Installs, ""},
    {"gnu tar, pax format", "", "tar --format=pax -cf /tmp/row.tpk INFO package.tgz scripts",
     Expect::Installs, ""},
    {"gnu tar, v7 format", "", "tar --format=v7 -cf /tmp/row.tpk INFO package.tgz scripts",
     Expect::Installs, ""},
    {"bsdtar", "/usr/bin/bsdtar",
     "payload bsdtar -czf package.tgz -C /tmp/src/files/package .; setsum\n"
     "bsdtar -cf /tmp/row.tpk INFO package.tgz scripts",
     Expect::Installs, ""},
    {"python tarfile", "/usr/bin/python3",
     "payload python3 -c 'import tarfile,os; t=tarfile.open(\"package.tgz\",\"w:gz\"); "
     "[t.add(os.path.join(\"/tmp/src/files/package\",n),arcname=n) "
     "for n in sorted(os.listdir(\"/tmp/src/files/package\"))]; t.close()'; setsum\n"
     "python3 -c 'import tarfile; t=tarfile.open(\"/tmp/row.tpk\",\"w\"); "
     "[t.add(n) for n in (\"INFO\",\"package.tgz\",\"scripts\")]; t.close()'",
     Expect::Installs, ""},
    {"busybox tar", "/bin/busybox",
     "payload sh -c 'cd /tmp/src/files/package && busybox tar -czf /tmp/stage/package.tgz .'\n"
     "setsum; busybox tar -cf /tmp/row.tpk INFO package.tgz scripts",
     Expect::Installs, ""},
    {"pigz payload", "/usr/bin/pigz",
     "payload sh -c 'tar -cf - -C /tmp/src/files/package . | pigz -9 > package.tgz'; setsum\n"
     "gnupack",
     Expect::Installs, ""},
    {"joined gzip streams", "",
     "payload sh -c 'tar -cf /tmp/p.tar -C /tmp/src/files/package . && "
     "head -c 10240 /tmp/p.tar | gzip > package.tgz && "
     "tail -c +10241 /tmp/p.tar | gzip >> package.tgz'; setsum; gnupack",
     Expect::Installs, ""},

    // The faults, each refused or warned about with its cause.
    {"INFO with CR line ends, required keys only", "",
     "printf 'package=\"demo-files\"\\r\\nversion=\"1.0\"\\r\\nmaintainer=\"m\"\\r\\n"
     "description=\"d\"\\r\\n' > INFO; gnupack",
     Expect::Refused, "CR (DOS) line ends"},
    {"INFO with CR line ends, every key", "", "sed -i 's/$/\\r/' INFO; gnupack", Expect::Refused,
     "CR (DOS) line ends"},
    {"INFO with single quotes, required keys only", "",
     "printf \"package='demo-files'\\nversion='1.0'\\nmaintainer='m'\\ndescription='d'\\n\" "
     "> INFO; gnupack",
     Expect::Refused, "single quotes"},
    {"INFO with a byte-order mark", "",
     "printf '\\357\\273\\277' | cat - INFO > I && mv I INFO; "
     "gnupack",
     Expect::Refused, "byte-order mark"},
    {"INFO with blanks around =", "", "sed -i 's/^version=/version = /' INFO; gnupack",
     Expect::Refused, "blanks around \"=\""},
    {"a package name with a control character", "",
     "sed -i 's/^package=.*/package=\"demo\\tfiles\"/' INFO; gnupack", Expect::Refused,
     "is not a legal package name"},
    {"members under ./", "", "tar -cf /tmp/row.tpk .", Expect::Refused, "stored under \"./\""},
    {"a top directory", "",
     "cd /tmp && rm -rf demo-files && cp -r stage demo-files && "
     "tar -cf /tmp/row.tpk demo-files",
     Expect::Refused, "under the top directory \"demo-files/\""},
    {"a gzip-compressed package file", "", "tar -czf /tmp/row.tpk INFO package.tgz scripts",
     Expect::Refused, "is gzip-compressed"},
    {"a bzip2 payload", "",
     "payload sh -c 'tar -cjf package.tgz -C /tmp/src/files/package .'; setsum; gnupack",
     Expect::Refused, "package.tgz is a bzip2 archive, not gzip"},
    {"an xz payload", "/usr/bin/xz",
     "payload sh -c 'tar -cJf package.tgz -C /tmp/src/files/package .'; setsum; gnupack",
     Expect::Refused, "package.tgz is a xz archive, not gzip"},
    {"a zstd payload", "/usr/bin/zstd",
     "payload sh -c 'tar -c -C /tmp/src/files/package . | zstd -q > package.tgz'; setsum; "
     "gnupack",
     Expect::Refused, "package.tgz is a zstd archive, not gzip"},
    {"a plain tar payload", "",
     "payload sh -c 'tar -cf package.tgz -C /tmp/src/files/package .'; setsum; gnupack",
     Expect::Refused, "package.tgz is a plain tar archive, not gzip"},
    {"start-stop-status without its execute bit", "",
     "chmod 0644 scripts/start-stop-status; gnupack", Expect::Refused,
     "scripts/start-stop-status is stored without its execute bit"},
    {"start-stop-status with CR line ends", "",
     "sed -i 's/$/\\r/' scripts/start-stop-status; gnupack", Expect::Refused,
     "scripts/start-stop-status has CR (DOS) line ends"},
    {"start-stop-status with a missing interpreter", "",
     "sed -i '1s|.*|#!/bin/no-such-shell|' scripts/start-stop-status; gnupack", Expect::Refused,
     "scripts/start-stop-status names the interpreter \"/bin/no-such-shell\""},
    {"a stale checksum", "",
     "sed -i 's/^checksum=.*/checksum=\"0123456789abcdef0123456789abcdef\"/' INFO; gnupack",
     Expect::Refused, "does not match package.tgz: INFO is stale"},
    {"postinst without its execute bit", "", "chmod 0644 scripts/postinst; gnupack", Expect::Warned,
     "scripts/postinst is stored without its execute bit, so the install skips"},
    // postinst runs in every install: when it cannot run, the install fails.
    {"postinst with CR line ends", "", "sed -i 's/$/\\r/' scripts/postinst; gnupack",
     Expect::Refused, "scripts/postinst has CR (DOS) line ends"},
    {"postinst with a missing interpreter", "",
     "sed -i '1s|.*|#!/usr/bin/no-such-python|' scripts/postinst; gnupack", Expect::Refused,
     "scripts/postinst names the interpreter \"/usr/bin/no-such-python\""},
    {"an icon of 2 MiB", "",
     "{ printf '\\211PNG\\r\\n\\032\\n'; head -c 2097152 /dev/zero; } > PACKAGE_ICON.PNG; "
     "tar --format=gnu -cf /tmp/row.tpk INFO package.tgz scripts PACKAGE_ICON.PNG",
     Expect::Warned, "PACKAGE_ICON.PNG is 2097160 bytes, over 1 MiB"},
    {"a payload under a folder of its own", "",
     "payload sh -c 'cd /tmp/src/files && tar -czf /tmp/stage/package.tgz package'; setsum; "
     "gnupack",
     Expect::Warned, "everything in package.tgz is under package/"},
    {"postuninst with a missing interpreter", "",
     "printf '#!/usr/bin/no-such-python\\n' > scripts/postuninst && chmod +x scripts/postuninst; "
     "gnupack",
     Expect::Warned, "scripts/postuninst names the interpreter \"/usr/bin/no-such-python\""},
};

// Files the install refuses for what is in them or for what this machine is, with the code each
// must be refused with, without and with force (0: it installs). prepare sets the machine up,
// undo sets it back.
struct VerdictRow {
    // Shown through SCOPED_TRACE, so a failure in the long loop says which row it belongs to.
    const char *name;
    const char *script;
    // What the verdict, check, the dry run and the tool's plain install must agree on. A missing
    // dependency has 263 here and 0 in forced: the plain install refuses it, a forced one does
    // not.
    int code;
    // Also what the library's own install is held to, since it behaves like a forced one. Equal
    // values in both fields mean that force changes nothing for this row.
    int forced;
    // Runs after the row's file is made and before it is judged. An empty string also tells the
    // test that the machine is as SetUp left it, so the registry can be compared after a refusal.
    const char *prepare;
    // Runs at the end of the row, before the final cleanup. It must take back the whole of
    // prepare, or the following rows would be judged on a changed machine. When it is empty, the
    // test itself uninstalls what the library installed before the tool has its turn.
    const char *undo;
};

// Rows are independent of each other, but within a row prepare and undo belong together. The
// upgrade rows install /tmp/ref.tpk, which SetUp built, so that the row's file meets an installed
// demo-files; their undo removes it again. The repair row goes further and overwrites the
// registered INFO, which is why its undo uninstalls with --force.
const VerdictRow kVerdictRows[] = {
    {"firmware limits: never on this firmware", "gnupack", 264, 264,
     "echo 'demo-files=non' > /etc.defaults/tavopackageslimit.conf",
     "rm -f /etc.defaults/tavopackageslimit.conf"},
    {"firmware limits: the system's own", "gnupack", 265, 265,
     "echo 'demo-files=system' > /etc.defaults/tavopackageslimit.conf",
     "rm -f /etc.defaults/tavopackageslimit.conf"},
    {"firmware limits: this version blocked", "gnupack", 259, 259,
     "echo 'demo-files=[\"0.5\",\"2.0\"]' > /etc.defaults/tavopackageslimit.conf",
     "rm -f /etc.defaults/tavopackageslimit.conf"},
    {"a FIFO in the payload", "extra ./pipe fifo; gnupack", 150, 150, "", ""},
    {"a device in the payload", "extra ./null chr; gnupack", 150, 150, "", ""},
    {"a payload member that leaves its tree", "extra ../escape file; gnupack", 150, 150, "", ""},
    {"a payload member below a link", "extra './lnk|./lnk/x' file /etc; gnupack", 150, 150, "", ""},
    {"a corrupt payload",
     "printf 'XXXXXXXXXXXXXXXX' | dd of=package.tgz bs=1 seek=200 conv=notrunc 2>/dev/null; "
     "setsum; gnupack",
     150, 150, "", ""},
    {"a cut payload",
     "head -c $(($(stat -c %s package.tgz) / 2)) package.tgz > p && mv p package.tgz; setsum; "
     "gnupack",
     150, 150, "", ""},
    {"a twice-gzipped payload", "gzip -c package.tgz > p && mv p package.tgz; setsum; gnupack", 150,
     150, "", ""},
    {"no package.tgz", "tar --format=gnu -cf /tmp/row.tpk INFO scripts", 150, 150, "", ""},
    {"a pax path beside a GNU long name", "crafted INFO other/y", 150, 150, "", ""},
    {"a link to a root-only file named LICENSE by a pax header", "crafted LICENSE", 150, 150, "",
     ""},
    {"an unsigned file at trust level 0", "gnupack", 290, 290,
     "echo 'pkg_source_trust_level=\"0\"' >> /etc/tavoinfo.conf && mkdir -p "
     "/var/tavo/platform/codesign && echo 3 > /var/tavo/platform/codesign/verify-status",
     "sed -i '/pkg_source_trust_level=\"0\"/d' /etc/tavoinfo.conf && rm -rf "
     "/var/tavo/platform/codesign"},
    {"a missing dependency", "echo 'install_dep_packages=\"demo-absent\"' >> INFO; gnupack", 263, 0,
     "", ""},
    {"a conflict with an installed package",
     "echo 'install_conflict_packages=\"demo-hello\"' >> INFO; gnupack", 284, 0,
     "tavopkg install /tmp/demo-hello.tpk >/dev/null", "tavopkg uninstall demo-hello >/dev/null"},
    {"a firmware too new", "echo 'firmware=\"99.0-0001\"' >> INFO; gnupack", 282, 0, "", ""},
    {"an architecture this machine is not", "sed -i 's/^arch=.*/arch=\"armv7\"/' INFO; gnupack",
     258, 258, "", ""},
    {"no room on the volume", "gnupack", 279, 279,
     "mkdir -p /var/tavo/platform/volumes/volume1 && echo 1000 > "
     "/var/tavo/platform/volumes/volume1/free",
     "rm -rf /var/tavo/platform/volumes"},
    {"an older version than the installed one",
     "sed -i 's/^version=.*/version=\"0.9-0001\"/' INFO; gnupack", 267, 267,
     "tavopkg install /tmp/ref.tpk >/dev/null", "tavopkg uninstall demo-files >/dev/null"},
    {"an upgrade for an architecture this machine is not",
     "sed -i 's/^arch=.*/arch=\"armv7\"/' INFO; gnupack", 258, 258,
     "tavopkg install /tmp/ref.tpk >/dev/null", "tavopkg uninstall demo-files >/dev/null"},
    {"a repair of a broken installation for an architecture this machine is not",
     "sed -i 's/^arch=.*/arch=\"armv7\"/' INFO; gnupack", 258, 258,
     "tavopkg install /tmp/ref.tpk >/dev/null && echo broken > /var/packages/demo-files/INFO",
     "tavopkg uninstall demo-files --force >/dev/null"},
    {"an upgrade whose preupgrade cannot run",
     "printf '#!/bin/sh\\r\\nexit 0\\r\\n' > scripts/preupgrade && chmod +x scripts/preupgrade; "
     "gnupack",
     150, 150, "tavopkg install /tmp/ref.tpk >/dev/null",
     "tavopkg uninstall demo-files >/dev/null"},
    {"a package name with a trailing blank",
     "sed -i 's/^package=.*/package=\"demo-files \"/' INFO; gnupack", 150, 150, "", ""},
    {"a description of 1 MB",
     "grep -v '^description=' INFO > I && { printf 'description=\"'; head -c 1048576 /dev/zero "
     "| tr '\\0' d; printf '\"\\n'; } >> I && mv I INFO; gnupack",
     150, 150, "", ""},
    // Versions lint calls no versions install as they are: the verdict agrees with the install.
    {"version v1.0", "sed -i 's/^version=.*/version=\"v1.0\"/' INFO; gnupack", 0, 0, "", ""},

    {"blanks after a closing quote", "sed -i 's/^version=.*/version=\"1.0-0001\" /' INFO; gnupack",
     150, 150, "", ""},
    {"a NUL byte in a value", "sed -i 's/^displayname=.*/displayname=\"Te\\x00st\"/' INFO; gnupack",
     150, 150, "", ""},
    {"a value over two lines", "printf 'helpurl=\"line1\nline2\"\n' >> INFO; gnupack", 150, 150, "",
     ""},
    {"a UTF-16 INFO", "iconv -f UTF-8 -t UTF-16 INFO > I && mv I INFO; gnupack", 150, 150, "", ""},
    {"version 1.0-", "sed -i 's/^version=.*/version=\"1.0-\"/' INFO; gnupack", 0, 0, "", ""},
    {"version 1..0", "sed -i 's/^version=.*/version=\"1..0\"/' INFO; gnupack", 0, 0, "", ""},
    {"a link named scripts/postinst by a pax header", "crafted scripts/postinst", 150, 150, "", ""},
    {"upper-case keys", "sed -i 's/^package=/PACKAGE=/' INFO; gnupack", 150, 150, "", ""},
    // The wizard is the user interface's to read: the install goes on without it.
    {"a wizard with a JSON syntax error",
     "mkdir -p WIZARD_UIFILES && printf '[\\n {\"items\": [}\\n]' > "
     "WIZARD_UIFILES/install_uifile; "
     "tar --format=gnu -cf /tmp/row.tpk INFO package.tgz scripts WIZARD_UIFILES",
     0, 0, "", ""},
    {"a wizard key named PATH",
     "mkdir -p WIZARD_UIFILES && printf '[{\"step_title\": \"t\", \"items\": [{\"type\": "
     "\"textfield\", \"subitems\": [{\"key\": \"PATH\", \"desc\": \"d\"}]}]}]' > "
     "WIZARD_UIFILES/install_uifile; "
     "tar --format=gnu -cf /tmp/row.tpk INFO package.tgz scripts WIZARD_UIFILES",
     0, 0, "", ""},
};

// The installed target as a listing: every path with its kind, mode, size and digest.
std::string TargetSnapshot() {
    // The registry entry holds a link to where the payload really lies. The listing is made
    // relative to that folder, so its own path never enters the comparison.
    const std::string target =
        tavotest::ReadLink(std::string("/var/packages/") + kName + "/target");
    // Without a link there is nothing to list, and this text cannot equal the listing of a real
    // installation. A missing target therefore shows up as a plain difference.
    if (target.empty()) return "(no target)";
    // Times and owners are left out, so installs made at different moments can compare equal. find
    // returns names in directory order, hence the sorting in the C locale, and the NUL separators
    // keep names such as "a name with blanks" whole on their way to md5sum.
    const auto r = tavotest::Sh("cd '" + target +
                                "' && find . -printf '%P %y %m %s\\n' | LC_ALL=C sort && "
                                "find . -type f -print0 | LC_ALL=C sort -z | xargs -0 md5sum");
    return r.out;
}

// The packages registered: the library keeps its own places there too, named "@...".
std::string Registry() { return tavotest::Sh("ls -A /var/packages | grep -v '^@'").out; }

// SetUp builds the reference package with tavopkg build, records what installing it leaves behind
// and uninstalls it; Make then turns that package into a row's file. The tests work on fixed paths
// under /tmp and on the machine's real registry, so two of them must not run at the same time on
// one machine. GoogleTest makes a new fixture for each test, so the reference is built afresh
// every time.
class PackageFiles : public ::testing::Test {
  protected:
    // The ASSERTs matter here: a fatal failure in SetUp keeps the test body from running, so no
    // row is compared with a reference that was never made.
    void SetUp() override {
        const auto src = tavotest::Sh(kSource);
        ASSERT_EQ(src.status, 0) << src.out;
        const auto built = Tool({"build", "/tmp/src/files", "-o", "/tmp/ref.tpk"});
        ASSERT_EQ(built.status, 0) << built.out << built.err;
        const auto in = Tool({"install", "/tmp/ref.tpk"});
        ASSERT_EQ(in.status, 0) << in.out << in.err;
        // Taken between the install and the uninstall, the one moment when the target of the
        // reference exists.
        reference_ = TargetSnapshot();
        // Proves that postinst really ran for the reference. Otherwise a row whose script was lost
        // on the way would match a reference that lacks the mark as well.
        ASSERT_NE(reference_.find("postinst.ran"), std::string::npos) << reference_;
        const auto out = Tool({"uninstall", kName});
        ASSERT_EQ(out.status, 0) << out.out << out.err;
        // Read after the uninstall, so it is the state a refused install has to leave. Comparing
        // with it, and not with an empty list, allows for other packages on the machine.
        emptyRegistry_ = Registry();
    }

    // Stages the reference package unpacked in /tmp/stage and runs the row's script there.
    bool Make(const Row &row) {
        // The folder is unpacked anew for each row, so edits to INFO or the scripts do not carry
        // over, and -p keeps the stored modes that the execute-bit rows depend on. kPrelude brings
        // set -e and enters /tmp/stage, so the first failing step of a row's script ends it with a
        // non-zero status.
        const auto r = tavotest::Sh(std::string("rm -rf /tmp/stage /tmp/row.tpk && mkdir "
                                                "/tmp/stage && tar -xpf /tmp/ref.tpk -C "
                                                "/tmp/stage\n") +
                                    kPrelude + row.script);
        EXPECT_EQ(r.status, 0) << r.out;
        // The failure is already recorded by the EXPECT above. Returning false lets the table
        // tests go on to the next row instead of judging a file that was not made properly.
        return r.status == 0;
    }

    // TargetSnapshot of the package tavopkg build made, including the postinst.ran mark.
    std::string reference_;
    // Registry() with the reference uninstalled again, the baseline for refused installs.
    std::string emptyRegistry_;
};

// Each row goes through check, info FILE and install, in that order, and the answers are compared
// with each other as well as with the table. check and info come first so that they see the file
// while demo-files is not installed.
TEST_F(PackageFiles, EachMakerInstallsTheSameAndEachFaultIsNamedAlikeByEveryEntry) {
    for (const Row &row : kRows) {
        SCOPED_TRACE(row.name);
        // A row without its program is passed over with a printed line. GTEST_SKIP would leave the
        // whole test at this point and drop the rows that follow.
        if (*row.needs && access(row.needs, X_OK) != 0) {
            printf("[  SKIPPED ] row \"%s\": %s is not installed (scripts/setup-deps adds it)\n",
                   row.name, row.needs);
            continue;
        }
        if (!Make(row)) continue;

        const auto check = Tool({"check", kFile, "--json"});
        const Json::Value checked = ParseJson(check);
        const auto info = Tool({"info", kFile, "--json"});
        const auto install = Tool({"install", kFile, "--json"});
        const Json::Value installed = ParseJson(install);

        if (row.expect == Expect::Installs) {
            EXPECT_EQ(check.status, 0) << check.out << check.err;
            EXPECT_EQ(info.status, 0) << info.out << info.err;
            EXPECT_EQ(install.status, 0) << install.out << install.err;
            // Comparing whole listings covers the long, unicode and blank names, the 0600 mode of
            // app.conf and the effect of postinst in one step.
            EXPECT_EQ(TargetSnapshot(), reference_);
            // The two stderr texts are joined so that a word from either one fails the row. A
            // warning about a well-made file counts as an error of the diagnosis.
            EXPECT_EQ(check.err + info.err, "") << "no finding for a good file";
        } else if (row.expect == Expect::Refused) {
            const Json::Value shown = ParseJson(info);
            EXPECT_NE(check.status, 0);
            EXPECT_NE(info.status, 0);
            EXPECT_NE(install.status, 0);
            // The cause check reports becomes the yardstick for the other two commands. It is
            // matched against the table once, and afterwards the messages are compared with it and
            // not with the shorter table text.
            const std::string cause = checked["cause"].asString();
            EXPECT_NE(cause.find(row.cause), std::string::npos) << check.out << check.err;
            // info has to give the same message to the letter, while the install may add to the
            // end of it.
            EXPECT_EQ(shown["error"]["message"].asString(), cause) << info.err;
            // The tool's install adds what --force would do to a stale checksum.
            EXPECT_EQ(installed["error"]["message"].asString().compare(0, cause.size(), cause), 0)
                << install.out << install.err;
            // The code check gives is compared with those of the install and of info. Which number
            // it has to be is settled in the verdict test, not here.
            EXPECT_EQ(installed["error"]["code"].asInt(), checked["code"].asInt());
            EXPECT_EQ(shown["error"]["code"].asInt(), checked["code"].asInt());
            // The cause must be on stderr too, although --json already puts it into the answer on
            // stdout.
            EXPECT_NE(install.err.find(row.cause), std::string::npos) << install.err;
            EXPECT_EQ(Registry(), emptyRegistry_) << "nothing registered, under no name";
        } else {
            // The exit statuses of info and install are not looked at here. The verdict test
            // covers them, since it gives a Warned row the code 0 and then expects the tool's
            // install to succeed.
            EXPECT_EQ(check.status, 0) << check.out << check.err;
            for (const auto *r : {&check, &info, &install})
                EXPECT_NE(r->err.find("warning: " + std::string(row.cause)), std::string::npos)
                    << r->err;
            // The same warning must also be in check's JSON, with the severity "warning", so that
            // a program reading the answer finds it without parsing stderr.
            bool found = false;
            for (const auto &f : checked["findings"])
                found |= f["severity"] == "warning" &&
                         f["message"].asString().find(row.cause) != std::string::npos;
            EXPECT_TRUE(found) << check.out;
        }
        // Decided by what is on disk and not by the expected outcome, so a row that was installed
        // against expectation is removed as well. If it stayed, the next row would be an upgrade
        // and no longer a first install.
        if (tavotest::Sh(std::string("test -e /var/packages/") + kName).status == 0)
            Tool({"uninstall", kName, "--force"});
    }
}

// Every file of both tables through the verdict and through real installs: the library's own
// (force: what it refuses, it refuses by itself), the tool's without force, its dry run, check
// and info FILE.
// Each refuses with the verdict's code, or installs when the verdict finds nothing.
TEST_F(PackageFiles, VerdictAndInstallRefuseAlikeWithTheSameCode) {
    // The path is asserted because the conflict row's prepare command has /tmp/demo-hello.tpk
    // written into it. If the example were built elsewhere, that row would fail far from the
    // cause.
    ASSERT_EQ(tooltest::BuildExample("demo-hello"), "/tmp/demo-hello.tpk");
    // A vector, because the rows of the first table are appended in the loop below. Copying is
    // cheap and sound: the fields are numbers and pointers to string literals.
    std::vector<VerdictRow> rows(std::begin(kVerdictRows), std::end(kVerdictRows));
    for (const Row &r : kRows) {
        if (*r.needs && access(r.needs, X_OK) != 0) continue;
        // The stale checksum is the one refusal in kRows that force overrides, and it is
        // recognised by its cause text. Rewording that cause in the table without changing it here
        // would give the row the wrong codes.
        const bool stale = std::string(r.cause).find("INFO is stale") != std::string::npos;
        // A bzip2 payload becomes code 150 and forced 150, the stale checksum 292 and forced 0,
        // and a Warned or Installs row 0 and 0.
        const int code = r.expect == Expect::Refused ? (stale ? 292 : 150) : 0;
        rows.push_back({r.name, r.script, code, stale ? 0 : code, "", ""});
    }
    for (const VerdictRow &row : rows) {
        SCOPED_TRACE(row.name);
        // Make reads just the script of a Row, so the other fields are fillers. The needs field
        // can stay empty, as rows with an absent program were dropped above.
        if (!Make({row.name, "", row.script, Expect::Installs, ""})) continue;
        // The row's file exists by now, so prepare cannot influence how it is packed.
        // /usr/tavo/bin is added to PATH because several prepare commands call tavopkg by its bare
        // name.
        if (*row.prepare) {
            ASSERT_EQ(tavotest::Sh(std::string("PATH=$PATH:/usr/tavo/bin; ") + row.prepare).status,
                      0);
        }
        // Called directly in the library and before anything is installed from this file. The
        // checks that follow compare with v and not with the row, so a wrong verdict fails here,
        // and later failures mean that a command disagrees with it.
        const TAVOPackageTool::PackageVerdict v = TAVOPackageTool::PMSJudgePackageFile(kFile);
        EXPECT_EQ(v.code, row.code) << v.code;
        EXPECT_EQ(v.forcedCode, row.forced);
        // The findings go into the trace, so a mismatch further down in this row also prints the
        // ids and causes behind the verdict.
        std::string shown;
        for (const auto &f : v.findings) shown += f.id + ": " + f.cause + "\n";
        SCOPED_TRACE(shown);

        const Json::Value checked = ParseJson(Tool({"check", kFile, "--json"}));
        EXPECT_EQ(checked["ok"].asBool(), v.code == 0);
        // The code is compared for refusals alone; for a file without a refusal the ok member
        // above is the whole answer.
        if (v.code != 0) {
            EXPECT_EQ(checked["code"].asInt(), v.code);
        }
        const auto dry = Tool({"install", kFile, "--dry-run", "--json"});
        EXPECT_EQ(dry.status == 0, v.code == 0) << dry.out << dry.err;
        // In jsoncpp a missing member reads as null and asInt of null is 0. One comparison
        // therefore serves both outcomes: a dry run without an error gives 0, which is the code of
        // a verdict that passes.
        EXPECT_EQ(ParseJson(dry)["error"]["code"].asInt(), v.code) << dry.out;
        const auto info = Tool({"info", kFile, "--json"});
        // The refusal without force. It is null when nothing refuses the file, so it has to be
        // tested before its machine flag is read.
        const TAVOPackageTool::VerdictFinding *first = TAVOPackageTool::PMSVerdictRefusal(v, false);
        bool fileFault = false;
        // info FILE is expected to fail for an error that is not marked as the machine's, and for
        // no other. A row refused just for the machine's sake must still be shown with exit status
        // 0.
        for (const auto &f : v.findings) fileFault = fileFault || (f.error && !f.machine);
        EXPECT_EQ(info.status != 0, fileFault) << info.out << info.err;
        // When the first refusal is the machine's, info may fail for a different finding or not at
        // all, so its code is compared only when the file itself is at fault.
        if (first && !first->machine) {
            EXPECT_EQ(ParseJson(info)["error"]["code"].asInt(), v.code);
        }

        // The library's install: it has no force, and asks no forcible check. A refusal is the
        // failure of the mode the install would have run, in the event log too, unless it came
        // before the mode was known.
        {
            // The number of events before the install shows whether it added one. Without it,
            // events.back() could be the leftover of an earlier row.
            const size_t eventsBefore = tavotest::PlatformLog("events.log").size();
            TAVOPackageTool::PackageManager mgr;
            const bool ok = mgr.install(nullptr, kFile, "", false, nullptr, nullptr, true);
            // Held to forcedCode and not to code: for the missing dependency the verdict says 263,
            // yet the library's install must succeed and give 0.
            EXPECT_EQ(ok ? 0 : static_cast<int>(mgr.getResult()), v.forcedCode);
            const std::vector<std::string> events = tavotest::PlatformLog("events.log");
            if (!ok && events.size() > eventsBefore) {
                // The mode counts as known when the record was read and the code is not 274.
                // Otherwise the event of a failed install is expected, whatever v.mode says. An
                // upgrade refused with its record read expects 0x13700004, and a mode other than
                // install and upgrade expects 0x13700006.
                const bool known = v.recordRead && v.forcedCode != 274;
                const char *failed = !known || v.mode == "install" ? "event=0x13700002"
                                     : v.mode == "upgrade"         ? "event=0x13700004"
                                                                   : "event=0x13700006";
                EXPECT_NE(events.back().find(failed), std::string::npos)
                    << events.back() << " for the mode " << v.mode;
            }
            // The tool's install comes next and must start from the state the verdict was given
            // for. If demo-files stayed installed, it would be judged as an upgrade. A row with an
            // undo keeps the package until the cleanup at the end, as the conflict row does.
            if (ok && *row.undo == '\0') Tool({"uninstall", kName, "--force"});
        }
        const auto tool = Tool({"install", kFile, "--json"});
        const Json::Value installed = ParseJson(tool);
        // Exit status 0 is turned into code 0, so success and refusal are both compared with the
        // verdict in a single line.
        EXPECT_EQ(tool.status == 0 ? 0 : installed["error"]["code"].asInt(), v.code)
            << tool.out << tool.err;
        // Left out for rows with a prepare, because that may have installed a package itself and
        // the registry then rightly differs from the baseline.
        if (v.code != 0 && *row.prepare == '\0') {
            EXPECT_EQ(Registry(), emptyRegistry_);
        }
        // An ASSERT, since a machine that was not set back would spoil the rows that follow.
        if (*row.undo) {
            ASSERT_EQ(tavotest::Sh(std::string("PATH=$PATH:/usr/tavo/bin; ") + row.undo).status, 0);
        }
        // Comes after undo, which in the upgrade rows has already uninstalled demo-files. The test
        // on the folder avoids asking for a second removal.
        if (tavotest::Sh(std::string("test -e /var/packages/") + kName).status == 0)
            Tool({"uninstall", kName, "--force"});
    }
}

// The library's install is unchanged for a stale checksum; the tool's needs --force and says so.
TEST_F(PackageFiles, StaleChecksumInstallsOnlyWithForce) {
    // Only the checksum line changes, so the payload is still the reference's and the forced
    // install can be compared with it in full.
    ASSERT_TRUE(Make({"stale", "",
                      "sed -i 's/^checksum=.*/checksum=\"0123456789abcdef0123456789abcdef\"/' "
                      "INFO; gnupack",
                      Expect::Refused, ""}));
    const auto refused = Tool({"install", kFile});
    EXPECT_NE(refused.status, 0);
    // The refusal must name the way out, because the library accepts such a file and the user
    // would otherwise not know that the tool can too.
    EXPECT_NE(refused.err.find("--force installs it all the same"), std::string::npos)
        << refused.err;
    EXPECT_EQ(Registry(), emptyRegistry_);
    const auto forced = Tool({"install", kFile, "--force"});
    EXPECT_EQ(forced.status, 0) << forced.out << forced.err;
    // The altered checksum is in INFO, which is registered outside the target folder, so the two
    // targets must be equal despite it.
    EXPECT_EQ(TargetSnapshot(), reference_);
}

// A refused file's cause reaches the package log under the package's name, also when INFO's
// own text is what is wrong.
TEST_F(PackageFiles, RefusalIsInThePackageLogUnderTheName) {
    // The first row has an intact INFO to take the name from. In the second each INFO line ends in
    // CR, so the name has to be found although the text is refused.
    const Row rows[] = {
        {"bzip2", "",
         "payload sh -c 'tar -cjf package.tgz -C /tmp/src/files/package .'; setsum; gnupack",
         Expect::Refused, "package.tgz is a bzip2 archive, not gzip"},
        {"crlf", "", "sed -i 's/$/\\r/' INFO; gnupack", Expect::Refused, "CR (DOS) line ends"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_TRUE(Make(row));
        EXPECT_NE(Tool({"install", kFile}).status, 0);
        // Both refusals are logged under one name and the log is not emptied between them, so each
        // is looked for by its own cause.
        const auto log = Tool({"log", kName});
        EXPECT_EQ(log.status, 0) << log.err;
        EXPECT_NE(log.out.find(row.cause), std::string::npos) << log.out;
    }
}

}  // namespace

namespace {

// tavopkg build never makes a file the diagnosis finds fault with: a source folder with one
// of the faults is refused by its lint, or built into a file that check finds nothing in.
TEST(PackageFilesBuild, BuildRefusesOrMendsEachFault) {
    // Unlike a Row, this edits the author's folder before tavopkg build sees it, not the unpacked
    // package afterwards.
    struct Fault {
        const char *name;
        const char *script;  // run in the source folder
    };
    // No outcome is given per fault, as refusing and mending are both accepted. What the test
    // rules out is a build that succeeds and yields a file with findings.
    const Fault faults[] = {
        {"INFO with CR line ends", "sed -i 's/$/\\r/' INFO"},
        {"INFO with a byte-order mark", "printf '\\357\\273\\277' | cat - INFO > I && mv I INFO"},
        {"INFO with blanks around =", "sed -i 's/^version=/version = /' INFO"},
        {"INFO with single quotes", "sed -i \"s/^maintainer=.*/maintainer='Tester'/\" INFO"},
        {"postinst without its execute bit", "chmod 0644 scripts/postinst"},
        {"start-stop-status without its execute bit", "chmod 0644 scripts/start-stop-status"},
        {"postinst with CR line ends", "sed -i 's/$/\\r/' scripts/postinst"},
        {"postinst with a missing interpreter",
         "sed -i '1s|.*|#!/usr/bin/no-such-python|' scripts/postinst"},
        // Values the install would refuse, or store otherwise than written.
        {"a description of 1 MB",
         "grep -v '^description=' INFO > I && { printf 'description=\"'; head -c 1048576 "
         "/dev/zero | tr '\\0' d; printf '\"\\n'; } >> I && mv I INFO"},
        {"a package name with a trailing blank",
         "sed -i 's/^package=.*/package=\"demo-files \"/' INFO"},
        {"blanks after a closing quote", "sed -i 's/^version=.*/version=\"1.0-0001\" /' INFO"},
        {"a NUL byte in a value", "sed -i 's/^displayname=.*/displayname=\"Te\\x00st\"/' INFO"},
        {"a value over two lines", "printf 'helpurl=\"line1\\nline2\"\\n' >> INFO"},
        {"a UTF-16 INFO", "iconv -f UTF-8 -t UTF-16 INFO > I && mv I INFO"},
        {"version v1.0", "sed -i 's/^version=.*/version=\"v1.0\"/' INFO"},
        {"version 1.0-", "sed -i 's/^version=.*/version=\"1.0-\"/' INFO"},
        {"version 1..0", "sed -i 's/^version=.*/version=\"1..0\"/' INFO"},
    };
    for (const Fault &f : faults) {
        SCOPED_TRACE(f.name);
        // kSource starts by deleting /tmp/src/files, so each fault is put into a fresh folder and
        // never adds to the one before.
        ASSERT_EQ(tavotest::Sh(kSource).status, 0);
        const auto made = tavotest::Sh(std::string("cd /tmp/src/files && ") + f.script);
        ASSERT_EQ(made.status, 0) << made.out;
        const auto built = Tool({"build", "/tmp/src/files", "-o", "/tmp/built.tpk"});
        // A refusal has to print a line with ": error: ". A build that failed for another reason
        // without such a line is not taken for the lint's work.
        if (built.status != 0) {
            // The lint refused it, and said so.
            EXPECT_NE(built.err.find(": error: "), std::string::npos) << built.err;
            continue;
        }
        const auto check = Tool({"check", "/tmp/built.tpk", "--json"});
        EXPECT_EQ(check.status, 0) << check.out << check.err;
        // Zero findings is stricter than exit status 0, which check also gives for a file with
        // warnings. A postinst without its execute bit must therefore be mended or refused, not
        // passed on.
        EXPECT_EQ(ParseJson(check)["findings"].size(), 0u) << check.out << built.err;
    }
}

}  // namespace

namespace {

// The package file that other users can change is read by path from one private copy only:
// swapped for an unsigned one as its wizard script is extracted, and back as its signature is
// asked (the stand-ins of tar and of the signing tool do the swapping), it runs nothing unsigned.
TEST(PackageFileSwap, NoWizardScriptOfAFileSwappedBetweenItsReadings) {
    const auto setup = tavotest::Sh(R"SH(
set -e
mkdir -p /tmp/marks /tmp/userdir /tmp/real && chmod 0777 /tmp/marks
for which in good evil; do
  d=/tmp/swap-$which; rm -rf $d; mkdir -p $d/scripts $d/WIZARD_UIFILES $d/p
  printf 'package="swapped"\nversion="1.0"\nmaintainer="m"\narch="noarch"\n' > $d/INFO
  [ $which = good ] && echo 'description="GOODSIG"' >> $d/INFO || echo 'description="d"' >> $d/INFO
  printf '#!/bin/sh\nexit 0\n' > $d/scripts/start-stop-status
  printf '#!/bin/sh\ntouch /tmp/marks/%s\nprintf "[{\\"items\\":[]}]" > "$TAVOPKG_TEMP_LOGFILE"\n' \
    $which > $d/WIZARD_UIFILES/install_uifile.sh
  chmod 0755 $d/scripts/* $d/WIZARD_UIFILES/*
  tar -czf $d/package.tgz -C $d/p .
  tar -cf /tmp/$which.tpk -C $d INFO package.tgz scripts WIZARD_UIFILES
done
echo 'pkg_source_trust_level="0"' >> /etc/tavoinfo.conf
cp /bin/tar /tmp/real/tar
# tar: the user's file becomes the unsigned one as its wizard script is extracted.
printf '#!/bin/sh\ncase "$*" in *"/tmp/userdir/pkg.tpk"*WIZARD_UIFILES*) /bin/cp /tmp/evil.tpk /tmp/userdir/pkg.tpk ;; esac\nexec /tmp/real/tar "$@"\n' > /bin/tar.new
chmod 0755 /bin/tar.new && mv /bin/tar.new /bin/tar
# The signing tool: the signed one is back as it is asked; "signed" is what holds GOODSIG.
printf '#!/bin/sh\nfor f; do :; done\ncase "$f" in /tmp/userdir/pkg.tpk) /bin/cp /tmp/good.tpk "$f" ;; esac\ngrep -q GOODSIG "$f" && exit 0\nexit 3\n' > /usr/bin/php
chmod 0755 /usr/bin/php
chown 65534 /tmp/userdir
)SH");
    ASSERT_EQ(setup.status, 0) << setup.out;
    // The tool and the library are separate ways into the same reading, so each gets its own run
    // with a label for the trace.
    const struct {
        const char *label;
        std::function<void()> read;
    } readers[] = {
        {"tavopkg info FILE",
         [] {
             tooltest::Tool({"info", "/tmp/userdir/pkg.tpk", "--json"});
         }},
        {"the library's file query",
         [] {
             TAVOPackageTool::PackageManager mgr;
             TAVOPackageTool::PackageInfo info;
             mgr.queryPackageFileInfo("/tmp/userdir/pkg.tpk", info, TAVOPackageTool::PKG_NONE);
         }},
    };
    for (const auto &r : readers) {
        SCOPED_TRACE(r.label);
        // A swap may have left the unsigned package in place, and marks stay until they are
        // deleted. Both are set back so that the second reader is not judged by what the first one
        // did.
        ASSERT_EQ(tavotest::Sh("rm -f /tmp/marks/*; cp /tmp/good.tpk /tmp/userdir/pkg.tpk").status,
                  0);
        // What the reader returns is ignored; the marks left by the scripts are the evidence.
        r.read();
        EXPECT_FALSE(tavotest::Exists("/tmp/marks/evil")) << "the unsigned wizard script ran";
        // Guards against an empty success: a reader that ran no wizard script at all would pass
        // the check above.
        EXPECT_TRUE(tavotest::Exists("/tmp/marks/good")) << "the signed one did not";
    }
}

}  // namespace

namespace {

// contents reads the file as the install's verdict does, so it lists what tar lists: a link
// that a pax header names scripts/postinst is shown as such, and the listing stops there.
TEST_F(PackageFiles, ContentsListsTheMembersAsTarDoes) {
    // crafted puts a pax header in front of a link member whose own header says "innocent". A
    // reader that honours pax headers sees scripts/postinst there, one that skips them sees the
    // plain name.
    ASSERT_TRUE(Make({"pax path", "", "crafted scripts/postinst", Expect::Refused, ""}));
    const auto tar = tavotest::RunProgram({"/bin/tar", "tf", kFile});
    // Only the first line is wanted, since tar goes on to list the real members packed behind the
    // crafted one.
    const std::string first = tar.out.substr(0, tar.out.find('\n'));
    EXPECT_EQ(first, "scripts/postinst");
    const auto r = Tool({"contents", kFile, "--json"});
    // The command fails because of the refused member, yet still prints its JSON, which the checks
    // below rely on.
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    const Json::Value v = ParseJson(r);
    // The offending member is listed and nothing after it, so INFO, package.tgz and the scripts
    // are absent. An ASSERT, because the next lines read element 0.
    ASSERT_EQ(v["members"].size(), 1u) << r.out;
    EXPECT_EQ(v["members"][0]["name"].asString(), first);
    // The name comes from the pax header but the link target from the member's own header, so the
    // listing has to combine the two.
    EXPECT_EQ(v["members"][0]["link"].asString(), "/etc/shadow");
    EXPECT_NE(v["refused"].asString().find("member scripts/postinst is a link"), std::string::npos)
        << r.out;
}

}  // namespace
