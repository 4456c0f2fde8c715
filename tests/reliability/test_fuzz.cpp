// Seeded random runs over the readers of outside text: the INFO loader, the
// dependency parsers, the catalogue mapping and the version order. Under the
// sanitizers any overflow or leak fails the run; the checks below catch
// answers that are wrong rather than fatal.

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "metadata/info_fields.h"
#include "support/record_text.h"
#include "support/support.h"
#include "tavopkg/catalogue.h"
#include "tavopkg/dependency_decl.h"
#include "tavopkg/info_file.h"
#include "tavopkg/json_util.h"

using namespace TAVOPackageTool;

namespace {

using Rng = std::mt19937;

// Gives 0 to n - 1. n must be at least 1, because n - 1 wraps round for 0; callers test for empty
// text first. The standard leaves the distribution's algorithm open, so a seed repeats a run only
// with the same standard library.
size_t Pick(Rng &rng, size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); }

// Values that have broken readers before: empty, borders of the name limit,
// NUL bytes, invalid UTF-8, quotes, separators, huge numbers.
std::string NastyValue(Rng &rng) {
    switch (Pick(rng, 16)) {
        case 0:
            return "";
        case 1:
            // 491 characters is the longest name LegalName accepts, and the 492 of the next case
            // is the first length it refuses.
            return std::string(491, 'n');
        case 2:
            return std::string(492, 'n');
        case 3:
            // The explicit length keeps the NUL and the b; without it the string would end after
            // the a.
            return std::string("a\0b", 3);
        case 4:
            return "\xff\xfe\xc3\x28\xe2\x82";
        case 5:
            return "\"";
        case 6:
            return "a=b=\"c";
        case 7:
            // With 23 digits this is beyond any 64-bit integer, which has at most 20.
            return "99999999999999999999999";
        case 8:
            return "-1";
        case 9:
            return "65536";
        case 10:
            return "x86 x64  noarch bogus";
        case 11:
            // Mixes sound items with an empty one, one without a name and the name Python, which
            // the loader tests expect never to see in a dependency list.
            return "a>=1:b<=:Python>2:<=3::c";
        case 12:
            return std::string(70000, 'v');
        case 13:
            return "..";
        case 14:
            return "@tavometa";
        default: {
            // One draw in sixteen ends here: 0 to 39 bytes of any value, so newlines, quotes and
            // NULs can turn up in the middle of a line.
            std::string s;
            const size_t n = Pick(rng, 40);
            for (size_t i = 0; i < n; ++i) s += static_cast<char>(Pick(rng, 256));
            return s;
        }
    }
}

std::string InfoLine(const std::string &key, const std::string &value, Rng &rng) {
    switch (Pick(rng, 4)) {
        case 0:
            return key + "=" + value + "\n";  // unquoted
        case 1:
            // The next line is glued onto this one: package and version come out as
            // package="pkgAversion="1.0-0001", so one damaged line can take its neighbour with it.
            // Half of all lines stay well formed.
            return key + "=\"" + value;  // unterminated, no newline
        default:
            return key + "=\"" + value + "\"\n";
    }
}

// One INFO: a sound base, a few keys replaced by hostile values, then byte-level damage.
std::string RandomInfo(Rng &rng, const std::vector<std::string> &keys) {
    // These four must stay at the front, because the replacement below picks among indexes 0 to 3.
    std::vector<std::pair<std::string, std::string>> kv = {
        {"package", "pkgA"}, {"version", "1.0-0001"}, {"maintainer", "M"}, {"description", "d"}};
    const size_t extra = Pick(rng, 8);
    // Keys are drawn independently, so one may appear several times with different values.
    for (size_t i = 0; i < extra; ++i)
        kv.emplace_back(keys[Pick(rng, keys.size())], NastyValue(rng));
    // Two tries at one in three each leave all four base values alone in 4 of 9 files, which keeps
    // enough files loadable.
    for (size_t i = 0; i < 2; ++i)
        if (Pick(rng, 3) == 0) kv[Pick(rng, 4)].second = NastyValue(rng);
    std::string text;
    for (const auto &p : kv) text += InfoLine(p.first, p.second, rng);
    // One file in four is cut at a random point, possibly down to nothing. The byte damage below
    // therefore tests for empty text again before it calls Pick.
    if (Pick(rng, 4) == 0 && !text.empty()) text.resize(Pick(rng, text.size()));
    for (size_t i = Pick(rng, 3); i > 0 && !text.empty(); --i)
        text[Pick(rng, text.size())] = static_cast<char>(Pick(rng, 256));
    return text;
}

std::string RandomDepFile(Rng &rng) {
    static const char *const kKeys[] = {"pkg_min_ver", "pkg_max_ver", "lmx_min_ver", "lmx_max_ver",
                                        "x"};
    std::string text;
    for (size_t s = Pick(rng, 5); s > 0; --s) {
        // Three sections in four get a plain name. s counts down, so three plain sections read
        // dep3, dep2, dep1. The others carry a hostile name, which may itself hold quotes or line
        // breaks.
        text +=
            "[" + (Pick(rng, 4) ? std::string("dep") + std::to_string(s) : NastyValue(rng)) + "]\n";
        for (size_t k = Pick(rng, 4); k > 0; --k)
            text += std::string(kKeys[Pick(rng, 5)]) + "=\"" + NastyValue(rng) + "\"\n";
    }
    return text;
}

bool LegalName(const std::string &s, const char *illegal) {
    // The last test refuses every name that begins with the nine characters of @tavometa, not just
    // that exact word. The caller supplies the forbidden characters, since a package name may not
    // hold the relation signs <, > and = while lmxuidir is checked for : and / only.
    return !s.empty() && s != "." && s != ".." && s.size() <= 491 &&
           s.find_first_of(illegal) == std::string::npos && s.compare(0, 9, "@tavometa") != 0;
}

}  // namespace

// A loaded record always satisfies what the loader promises to its callers,
// whatever the file held; a rejected one never crashes. A load of the
// dependencies only (the orders') loads the same files, with the same name and
// dependencies; a load without the icons (the tool's listing) loads the same
// files into the same record, its icons empty.
TEST(FuzzInfoLoader, HostileInfoFilesLoadSoundlyOrNotAtAll) {
    // Each test has its own fixed seed, so a change to the draws of one leaves the inputs of the
    // others as they were.
    Rng rng(1101);
    std::vector<std::string> keys;
    for (const auto &e : g_MappingPKGInfoFields) keys.push_back(e.second);
    keys.insert(keys.end(), {"displayname_enu", "description_enu", "displayname_cht"});
    // Pins the size of the field table the keys come from: adding or removing a field fails here
    // until the count is changed too.
    ASSERT_EQ(41u, g_MappingPKGInfoFields.size());

    const std::string dir = "/tmp/fuzz-info";
    const std::string longLang(5000, 'l');
    // No language, two ordinary ones, an empty one and one of 5000 characters.
    const char *const langs[] = {nullptr, "enu", "cht", "", longLang.c_str()};
    int loaded = 0, withIcons = 0;
    for (int i = 0; i < 3000; ++i) {
        // All three files are rewritten in each round, so nothing of an earlier round is left in
        // the shared directory.
        tavotest::WriteFile(dir + "/INFO", RandomInfo(rng, keys));
        tavotest::WriteFile(dir + "/conf/PKG_DEPS", RandomDepFile(rng));
        tavotest::WriteFile(dir + "/conf/PKG_CONX", RandomDepFile(rng));
        PackageInfo info, deps, listed;
        // Drawn once and used for both the full and the icon-free load, because their records are
        // compared below. The dependencies load gets no language, so acceptance must not depend on
        // it.
        const char *lang = langs[Pick(rng, 5)];
        const bool whole = PMSLoadPKGInfoFile(dir, info, lang);
        const std::string dump = tavotest::ReadFile(dir + "/INFO");
        ASSERT_EQ(whole, PMSLoadPKGInfoFields(dir, deps, nullptr, InfoFields::Dependencies))
            << dump;
        ASSERT_EQ(whole, PMSLoadPKGInfoFields(dir, listed, lang, InfoFields::AllButIcons)) << dump;
        if (!whole) continue;
        ++loaded;
        if (!info.package_icon.empty() || !info.package_icon_256.empty()) ++withIcons;
        // Only the full record is stripped of its icons; the other is compared just as it was
        // loaded.
        ASSERT_EQ(tavotest::RecordText(tavotest::WithoutIcons(info)), tavotest::RecordText(listed))
            << dump;
        ASSERT_EQ(info.package, deps.package) << dump;
        // The sizes must agree before the loop indexes both lists with the same d.
        ASSERT_EQ(info.install_dep_packages.size(), deps.install_dep_packages.size()) << dump;
        for (size_t d = 0; d < info.install_dep_packages.size(); ++d) {
            ASSERT_EQ(info.install_dep_packages[d].name, deps.install_dep_packages[d].name);
            ASSERT_EQ(info.install_dep_packages[d].version, deps.install_dep_packages[d].version);
            ASSERT_EQ(info.install_dep_packages[d].op, deps.install_dep_packages[d].op);
        }
        ASSERT_TRUE(LegalName(info.package, ":/<>=")) << dump;
        ASSERT_FALSE(info.version.empty()) << dump;
        ASSERT_FALSE(info.maintainer.empty()) << dump;
        ASSERT_FALSE(info.description.empty()) << dump;
        // The cast checks both ends at once: a port of -1 turns into 4294967295 and fails.
        ASSERT_LE(static_cast<unsigned>(info.adminport), 65536u) << dump;
        if (!info.lmxuidir.empty()) {
            ASSERT_TRUE(LegalName(info.lmxuidir, ":/")) << dump;
        }
        ASSERT_FALSE(info.adminprotocol.empty()) << dump;
        for (const auto *list : {&info.install_dep_packages, &info.install_conflict_packages})
            for (const auto &d : *list) ASSERT_NE("Python", d.name);
    }
    // The base is sound, so a good share must load or the run tested nothing.
    EXPECT_GT(loaded, 50);
    // Without some records that carry icons, the comparison with the icon-free load would prove
    // nothing about them.
    EXPECT_GT(withIcons, 10);
}

// A list written as a dependency string reads back as the same list, and
// through its JSON form as the same declarations.
TEST(FuzzDependencyParsers, StringAndJsonFormsRoundTrip) {
    Rng rng(1102);
    const char kNameChars[] = "abcXYZ019._-";
    const char kVerChars[] = "0123456789.-_";
    // The position in this table is the numeric value of the relation, compared with the parsed op
    // below, so the order must match the enum.
    const char *const kRel[] = {"", "=", ">", "<", ">=", "<="};
    for (int i = 0; i < 2000; ++i) {
        std::vector<std::tuple<std::string, std::string, int>> want;
        std::string text;
        const size_t n = 1 + Pick(rng, 6);
        for (size_t k = 0; k < n; ++k) {
            // k is a single digit right after the p, so the names in one list always differ,
            // whatever is appended.
            std::string name = "p" + std::to_string(k);
            for (size_t c = Pick(rng, 6); c > 0; --c) name += kNameChars[Pick(rng, 12)];
            const int op = static_cast<int>(Pick(rng, 6));
            // A name without a relation is expected back with version 0 although the text holds
            // none. With a relation the version starts with a digit, followed by up to seven more
            // characters.
            std::string ver = op ? std::string(1, '0' + Pick(rng, 10)) : "0";
            for (size_t c = op ? Pick(rng, 8) : 0; c > 0; --c) ver += kVerChars[Pick(rng, 13)];
            want.emplace_back(name, ver, op);
            // One item in three gets an extra colon in front. The text p0>=1.2::p1: thus has an
            // empty item in the middle and must still read as two declarations.
            text += std::string(Pick(rng, 3) ? "" : ":") + name + kRel[op] + (op ? ver : "") + ":";
        }
        DepPkgVector parsed;
        PMSExplodeDepPKGString(text.c_str(), parsed);
        ASSERT_EQ(want.size(), parsed.size()) << text;
        for (size_t k = 0; k < want.size(); ++k) {
            ASSERT_EQ(std::get<0>(want[k]), parsed[k].name) << text;
            ASSERT_EQ(std::get<1>(want[k]), parsed[k].version) << text;
            ASSERT_EQ(std::get<2>(want[k]), static_cast<int>(parsed[k].op)) << text;
        }

        Json::Value js;
        parsed.toJSON(js);
        DepPkgVector again;
        ASSERT_EQ(static_cast<int>(want.size()), PMSParseDepJSONString(toString(js), again))
            << toString(js);
        // The JSON form is held to the same declarations, not to their order, so both lists are
        // sorted. want may be reordered here because its comparison by index is done.
        std::vector<std::tuple<std::string, std::string, int>> got;
        for (const auto &d : again) got.emplace_back(d.name, d.version, d.op);
        std::sort(got.begin(), got.end());
        std::sort(want.begin(), want.end());
        ASSERT_EQ(want, got) << toString(js);
    }
}

namespace {

Json::Value RandomJson(Rng &rng, int depth) {
    static const char *const kMembers[] = {"package",
                                           "version",
                                           "dname",
                                           "desc",
                                           "size",
                                           "type",
                                           "md5",
                                           "link",
                                           "depsers",
                                           "silent_install",
                                           "support_conf_folder",
                                           "conf_deppkgs",
                                           "deppkgs",
                                           "conf_conxpkgs",
                                           "conflictpkgs",
                                           "pkg_min_ver",
                                           "pkg_max_ver",
                                           "lmx_min_ver",
                                           "lmx_max_ver",
                                           ">=",
                                           "<=",
                                           "<",
                                           ">",
                                           "=",
                                           "Python",
                                           "pkgB"};
    // Cases 7 and 8 are the containers. From depth 5 on only the seven scalar cases remain, so the
    // recursion always ends.
    switch (Pick(rng, depth > 4 ? 7 : 9)) {
        case 0:
            return Json::Value();
        case 1:
            return Json::Value(Pick(rng, 2) == 1);
        case 2:
            // Shifts the 32-bit draw down by 2^31, which covers -2147483648 to 2147483647.
            return Json::Value(static_cast<Json::Int64>(rng()) -
                               static_cast<Json::Int64>(1LL << 31));
        case 3:
            // Reaches up to the top bit of 64, so about half of these values do not fit a signed
            // 64-bit integer.
            return Json::Value(static_cast<Json::UInt64>(rng()) << 33 | rng());
        case 4:
            // Stays finite, at most about 4.3e299, yet far outside every integer type.
            return Json::Value(static_cast<double>(rng()) * 1e290);
        case 5:
            return Json::Value(-0.5);
        case 6:
            return Json::Value(NastyValue(rng));
        case 7: {
            Json::Value a(Json::arrayValue);
            for (size_t k = Pick(rng, 4); k > 0; --k) a.append(RandomJson(rng, depth + 1));
            return a;
        }
        default: {
            Json::Value o(Json::objectValue);
            // Up to seven members from a shared list of names, so nested objects often resemble
            // dependency declarations. A name drawn twice keeps the later value.
            for (size_t k = Pick(rng, 8); k > 0; --k)
                o[kMembers[Pick(rng, sizeof kMembers / sizeof kMembers[0])]] =
                    RandomJson(rng, depth + 1);
            return o;
        }
    }
}

}  // namespace

// Members of any type in any place: the mapping neither throws nor invents a
// field from a member of the wrong type.
TEST(FuzzCatalogueMapping, EntriesOfAnyShapeMapWithoutInventedValues) {
    Rng rng(1103);
    for (int i = 0; i < 5000; ++i) {
        // One top-level value in nine is an object, so about 555 of the 5000 rounds get past the
        // check of ok; the rest show that other types are refused.
        const Json::Value entry = RandomJson(rng, 0);
        PackageInfo info;
        bool ok = false;
        ASSERT_NO_THROW(ok = PMSMapJsonToPackageInfo(entry, info)) << toString(entry);
        ASSERT_EQ(entry.isObject(), ok);
        if (!ok) continue;
        // entry is const, so looking up an absent member yields a null value and adds nothing.
        // Absent and wrongly typed members both have to leave the field empty.
        const Json::Value &pkg = entry["package"];
        ASSERT_EQ(pkg.isString() ? pkg.asString() : std::string(), info.package) << toString(entry);
        const Json::Value &size = entry["size"];
        // A size of -0.5, or one given as text, must come out as 0.
        ASSERT_EQ(size.isUInt64() ? size.asUInt64() : 0u, info.size) << toString(entry);
        // Anything but a real boolean must leave the flag off.
        if (!entry["silent_install"].isBool()) {
            ASSERT_FALSE(info.silent_install);
        }
        for (const auto *list : {&info.install_dep_packages, &info.install_conflict_packages})
            for (const auto &d : *list) ASSERT_NE("Python", d.name);

        // The same entry through text, the way a server sends it.
        Json::Value reread;
        // Strings with NULs and invalid UTF-8 pass through here as well, so the writer's output
        // must stay readable to the parser.
        ASSERT_TRUE(fromString(reread, toString(entry))) << toString(entry);
        DepPkgVector deps;
        // The member may be missing or of any type; the parser only has to return without
        // throwing.
        ASSERT_NO_THROW(PMSParseDepJSON(reread["conf_deppkgs"], deps));
    }
}

namespace {

// Pieces run together, so 1 and 0 make 10. The list has pairs of equal number but different text,
// such as 0 and 00, signs and blanks that number parsers tend to skip, and both the largest signed
// 64-bit value and 2^64. One draw in eight is empty.
std::string RandomVersion(Rng &rng) {
    static const char *const kPieces[] = {"0",
                                          "1",
                                          "2",
                                          "10",
                                          "007",
                                          ".",
                                          "-",
                                          "_",
                                          "a",
                                          " ",
                                          "+3",
                                          "-4",
                                          "18446744073709551616",
                                          "9223372036854775807",
                                          "\t5",
                                          "00",
                                          "x1"};
    std::string s;
    for (size_t n = Pick(rng, 8); n > 0; --n)
        s += kPieces[Pick(rng, sizeof kPieces / sizeof kPieces[0])];
    return s;
}

}  // namespace

// Whatever the texts, the version order is an order: each pair has exactly
// one relation, the relation turns round with the operands, and "less" is
// transitive, so sorting by it is stable across callers.
TEST(FuzzVersionOrder, RandomVersionsFormAStrictOrder) {
    Rng rng(1104);
    std::vector<PackageBasicInfo> pool(60);
    for (auto &p : pool) {
        // All share one name, so only the versions can tell them apart.
        p.name = "p";
        p.version = RandomVersion(rng);
    }
    auto lt = [](const PackageBasicInfo &a, const PackageBasicInfo &b) {
        return a.compare(b, PKG_VERSION_LT);
    };
    for (const auto &a : pool) {
        for (const auto &b : pool) {
            const bool l = lt(a, b), g = a.compare(b, PKG_VERSION_GT),
                       e = a.compare(b, PKG_VERSION_EQ);
            // The bools add up as integers, so 1 means exactly one relation holds. When a and b
            // are the same element, this and the next check together leave only equality: less and
            // greater must match, and both being true would make 2.
            ASSERT_EQ(1, l + g + e) << "'" << a.version << "' '" << b.version << "'";
            ASSERT_EQ(l, b.compare(a, PKG_VERSION_GT))
                << "'" << a.version << "' '" << b.version << "'";
            ASSERT_EQ(l || e, a.compare(b, PKG_VERSION_LE));
            // Tries every c for each pair with a below b, at most 60 * 60 * 60 = 216000 triples,
            // which is why the pool is small.
            for (const auto &c : pool) {
                if (l && lt(b, c)) {
                    ASSERT_TRUE(lt(a, c))
                        << "'" << a.version << "' '" << b.version << "' '" << c.version << "'";
                }
            }
        }
    }
}
