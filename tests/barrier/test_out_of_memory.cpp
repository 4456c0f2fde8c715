// No exception leaves the library: each exported function of a table is called again and again,
// the n-th allocation of the call failing each time (this program's operator new throws
// std::bad_alloc on the count it is armed with), until a call gets through without the failure.
// None may let it out; a manager that fails so says why (263 and its reason).

#include <gtest/gtest.h>
#include <json/json.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "support/support.h"
#include "tavopkg/catalogue.h"
#include "tavopkg/dependency_decl.h"
#include "tavopkg/graph.h"
#include "tavopkg/info_file.h"
#include "tavopkg/info_text.h"
#include "tavopkg/install_checks.h"
#include "tavopkg/json_util.h"
#include "tavopkg/package_limits.h"
#include "tavopkg/package_log.h"
#include "tavopkg/package_manager.h"
#include "tavopkg/package_server.h"
#include "tavopkg/package_verdict.h"
#include "tavopkg/recovery.h"
#include "tavopkg/registry_paths.h"
#include "tavopkg/services.h"

namespace {

std::atomic<long> g_failAt{-1};  // the allocation that fails; -1: none
std::atomic<long> g_count{0};

void *allocate(size_t n) {
    if (g_failAt.load() >= 0 && g_count.fetch_add(1) == g_failAt.load()) throw std::bad_alloc();
    if (void *p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}

}  // namespace

// Under AddressSanitizer, what the libraries allocated before this program's operator new was
// in place is freed through it: no mismatch to report.
extern "C" const char *__asan_default_options() {
    return "alloc_dealloc_mismatch=0:new_delete_type_mismatch=0";
}

void *operator new(size_t n) { return allocate(n); }
void *operator new[](size_t n) { return allocate(n); }
void *operator new(size_t n, const std::nothrow_t &) noexcept {
    try {
        return allocate(n);
    } catch (...) {
        return nullptr;
    }
}
void *operator new[](size_t n, const std::nothrow_t &) noexcept {
    try {
        return allocate(n);
    } catch (...) {
        return nullptr;
    }
}
void operator delete(void *p, const std::nothrow_t &) noexcept { std::free(p); }
void operator delete[](void *p, const std::nothrow_t &) noexcept { std::free(p); }
void operator delete(void *p) noexcept { std::free(p); }
void operator delete[](void *p) noexcept { std::free(p); }
void operator delete(void *p, size_t) noexcept { std::free(p); }
void operator delete[](void *p, size_t) noexcept { std::free(p); }

using namespace TAVOPackageTool;

namespace {

// An exported function's call: made ready (its arguments and objects built) while nothing
// fails, then run while allocations fail.
struct Call {
    const char *name;
    std::function<std::function<void()>()> ready;
};

// Runs call with its n-th allocation failing, for n = 0, 1, ... (every one at first, then
// more sparsely), until it gets through; answers how many times it was called.
int Starve(const Call &call) {
    int calls = 0;
    for (long n = 0;; n += n < 300 ? 1 : n / 20) {
        const std::function<void()> run = call.ready();
        g_count = 0;
        g_failAt = n;
        bool threw = false;
        try {
            run();
        } catch (...) {
            threw = true;
        }
        const long used = g_count.load();
        g_failAt = -1;
        ++calls;
        EXPECT_FALSE(threw) << call.name << " let out the failure of allocation " << n;
        if (threw || used <= n) return calls;
    }
}

// A call whose arguments are all made before.
template <typename F>
std::function<std::function<void()>()> Plain(F f) {
    return [f] { return std::function<void()>(f); };
}

TEST(OutOfMemory, NoExceptionLeavesAnExportedFunction) {
    tavotest::PackageDir pkg;
    pkg.name = "app";
    pkg.info = {{"displayname", "App"}, {"install_dep_packages", "dep>=1.0"}};
    pkg.scripts["start-stop-status"] = "exit 0";
    pkg.files["conf/PKG_DEPS"] = "[dep]\npkg_min_ver=1.0\n";
    tavotest::MakePackageDir(pkg);
    tavotest::PackageDir dep;
    dep.name = "dep";
    tavotest::MakePackageDir(dep);
    tavotest::WriteFile("/var/log/tavopkg.log",
                        "2024/01/01 10:00:00\tinstall app 1.0-0001 successfully\n"
                        "2024/01/01 10:00:01\tinstall\tapp 1.0-0001:\n\t\t\tBegin:\tcmd\nsaid\n"
                        "2024/01/01 10:00:02\tinstall\tapp 1.0-0001:\n\t\t\tEnd:\tcmd\tret=[0]\n");
    const std::string entryText =
        R"({"package":"app","version":"2.0","dname":"App","desc":"d","size":5,"link":"http://x",)"
        R"("conf_deppkgs":{"dep":{"pkg_min_ver":"1.0"}},"depsers":"ssh","silent_upgrade":true})";
    Json::Value entry;
    ASSERT_TRUE(fromString(entry, entryText));
    const std::string tpk = "/volume1/app.tpk";
    tavotest::Tpk file;
    file.name = "app";
    file.version = "2.0";
    file.info = {{"arch", "noarch"}};
    file.payload = {{"bin/app", "2\n"}};
    tavotest::BuildTpk(tpk, file);
    const std::string info = "/var/packages/app/INFO", dir = "/var/packages/app",
                      deps = "/var/packages/app/conf/PKG_DEPS", app = "app", depName = "dep",
                      infoText = "package=\"app\"\nversion=\"1\"\nmaintainer=\"m\"\n",
                      depsJson = R"({"a":{"pkg_min_ver":"1"}})", spaced = "a b  c", blank = " ",
                      desc = "desc";

    const std::vector<Call> calls = {
        {"fromString", Plain([&] {
             Json::Value v;
             fromString(v, entryText);
         })},
        {"toString", Plain([&] { toString(entry); })},
        {"fromFile", Plain([&] {
             Json::Value v;
             fromFile(v, info);
         })},
        {"jsonTextOf", Plain([&] { jsonTextOf(entry, "desc"); })},
        {"PMSMapJsonToPackageInfo",
         [&] {
             auto i = std::make_shared<PackageInfo>();
             return std::function<void()>([&entry, i] { PMSMapJsonToPackageInfo(entry, *i); });
         }},
        {"PMSCheckCatalogueEntry", Plain([&] {
             std::string p;
             PMSCheckCatalogueEntry(entry, p);
         })},
        {"PMSLoadPKGInfoFile",
         [&] {
             auto i = std::make_shared<PackageInfo>();
             return std::function<void()>([&dir, i] { PMSLoadPKGInfoFile(dir, *i); });
         }},
        {"PMSCheckInfoText", Plain([&] { PMSCheckInfoText(infoText); })},
        {"PMSIsLegalPackageName", Plain([&] { PMSIsLegalPackageName(app); })},
        {"PMSExplodeString", Plain([&] { PMSExplodeString(spaced, blank); })},
        {"PMSExplodeDepPKGString", Plain([] {
             DepPkgVector v;
             PMSExplodeDepPKGString("a>=1 b<2", v);
         })},
        {"PMSParseDepJSONString", Plain([&] {
             DepPkgVector v;
             PMSParseDepJSONString(depsJson, v);
         })},
        {"PMSLoadDepConfFile", Plain([&] {
             DepPkgVector v;
             PMSLoadDepConfFile(deps.c_str(), v);
         })},
        {"PackageBasicInfo::compare",
         [] {
             auto a = std::make_shared<PackageBasicInfo>(),
                  b = std::make_shared<PackageBasicInfo>();
             a->name = b->name = "x";
             a->version = "1.0-0001";
             b->version = "1.10-0001";
             return std::function<void()>([a, b] { a->compare(*b, PKG_VERSION_LT); });
         }},
        {"PMSThirdPartyCheckLimit", Plain([] { PMSThirdPartyCheckLimit("app", "1.0"); })},
        {"PMSGetSystemArchString", Plain([] { PMSGetSystemArchString(); })},
        {"PMSRegistryDir", Plain([&] { PMSRegistryDir(app); })},
        {"PMSGetPackageTarget", Plain([&] { PMSGetPackageTarget(app); })},
        {"PMReadFile", Plain([&] {
             std::string o;
             PMReadFile(info.c_str(), 0, o, nullptr);
         })},
        {"PMSReadPackageLogEntries", Plain([&] {
             std::vector<PackageLogEntry> v;
             PMSReadPackageLogEntries(app, v);
         })},
        {"PMSGetPackageLogFiles", Plain([] { PMSGetPackageLogFiles(); })},
        {"getInstallPackageInfo",
         [&] {
             auto i = std::make_shared<PackageInfo>();
             return std::function<void()>(
                 [&app, i] { PackageManager::getInstallPackageInfo(app, *i); });
         }},
        {"enumPackageMap", Plain([] { PackageManager::enumPackageMap(); })},
        {"getPackageInfo",
         [&] {
             auto pm = std::make_shared<PackageManager>();
             auto i = std::make_shared<PackageInfo>();
             return std::function<void()>([&app, pm, i] {
                 if (!pm->getPackageInfo(app, *i, nullptr)) {
                     EXPECT_NE(pm->getResult(), PKG_ERR_NONE);
                 }
             });
         }},
        {"enumPackageInfo",
         [] {
             auto pm = std::make_shared<PackageManager>();
             auto v = std::make_shared<std::vector<PackageInfo>>();
             return std::function<void()>([pm, v] { pm->enumPackageInfo(*v, nullptr); });
         }},
        {"getDependencyOrder",
         [] {
             auto pm = std::make_shared<PackageManager>();
             auto order = std::make_shared<std::vector<std::string>>();
             return std::function<void()>([pm, order] {
                 if (!pm->getDependencyOrder(*order)) {
                     EXPECT_NE(pm->getResult(), PKG_ERR_NONE);
                 }
             });
         }},
        {"arePackagesDepended", Plain([&] {
             std::vector<std::string> names;
             PackageManager::arePackagesDepended(depName, nullptr, names);
         })},
        {"getAncestryDependencyOrder",
         [] {
             auto pm = std::make_shared<PackageManager>();
             auto pkgs = std::make_shared<std::vector<PackageInfo>>(2);
             (*pkgs)[0].package = "a";
             (*pkgs)[1].package = "b";
             PackageBasicInfo d;
             d.name = "b";
             (*pkgs)[0].install_dep_packages.push_back(d);
             auto order = std::make_shared<std::vector<std::string>>();
             return std::function<void()>(
                 [pm, pkgs, order] { pm->getAncestryDependencyOrder("a", *pkgs, *order); });
         }},
        {"Graph",
         [] {
             auto g = std::make_shared<Graph>(4);
             return std::function<void()>([g] {
                 g->addVertex("a");
                 g->addVertex("b");
                 g->addEdge(0, 1);
                 g->topologicalSort();
             });
         }},
        {"PMSQueryOtherPkgServer", Plain([] {
             Json::Value r;
             TAVOPackageServer::PMSQueryOtherPkgServer(false, "enu", r);
         })},
        {"PMSGetResultText", Plain([] { PMSGetResultText(263); })},
        {"PMSJudgePackageFile", Plain([&] {
             if (PMSJudgePackageFile(tpk).code == 0) {
                 EXPECT_TRUE(tavotest::Exists(tpk));
             }
         })},
        {"PMSListPendingJournals", Plain([] { PMSListPendingJournals(); })},
        {"CheckPackageFileInfo", Plain([&] {
             std::string name;
             Json::Value messages;
             CheckPackageFileInfo("enu", tpk.c_str(), name, messages);
         })},
        {"manager's records",
         [&] {
             auto pm = std::make_shared<PackageManager>();
             pm->insertMapParam("reason", std::string(64, 'r'));
             auto i = std::make_shared<PackageInfo>();
             i->package = app;
             i->version = "2.0";
             auto other = std::make_shared<std::string>(64, 'o');
             auto data = std::make_shared<Json::Value>(std::string(64, 'd'));
             return std::function<void()>([pm, i, other, data] {
                 pm->insertMapParam("other", std::move(*other));
                 pm->insertJsonParam("data", *data);
                 pm->getMapParam("reason");
                 pm->getJsonParam("data");
                 pm->getLastStep();
                 pm->setStep("app", "extract", 0.5);
                 pm->compareWithInstallPkgInfo(*i);
                 pm->checkPkgInfoCanInstall(*i, "enu");
                 pm->checkBeforeInstall(*i, "enu");
                 std::string dir;
                 pm->makeTempDir(dir);
                 pm->getRandomLogFilePath();
             });
         }},
        {"ServiceErrorEnum", Plain([] {
             std::vector<std::string> failed;
             ServiceErrorEnum(failed, 0xff, 0);
         })},
    };
    int total = 0;
    for (const Call &c : calls) total += Starve(c);
    EXPECT_GT(total, static_cast<int>(calls.size()) * 3) << "the calls allocate, and were starved";
}

}  // namespace
