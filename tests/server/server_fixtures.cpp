/*
 * Runs a Python HTTP server as a child process for tests and supplies the settings, certificates
 * and JSON samples that go with it. The test process and the child share one temporary directory:
 * replies go out through routes.json, and the port and the request log come back as files. A
 * TestServer writes its routes, forks, then waits for the port before Url() is useful; the
 * destructor ends the child. Certificates for a TLS server have to be made by MakeTestCa first.
 * The remaining functions edit configuration files, build package entries, and read task and
 * notification state back as JSON.
 */
#include "server/server_fixtures.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <tavoplatform/keyfile.h>
#include <tavoplatform/task.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "support/json_fixtures.h"
#include "tavopkg/json_util.h"

namespace srvtest {

const char kCaBundle[] = "/etc/ssl/certs/ca-certificates.crt";

namespace {

// Cuts __FILE__ at its last slash, so the script is looked for beside this source file. If the
// compiler was given a relative path, the result depends on the working directory of the test.
std::string HereDir() {
    std::string f = __FILE__;
    return f.substr(0, f.rfind('/'));
}

}  // namespace

TestServer::TestServer(const ServerOptions &o) : routes_(Json::objectValue), tls_(o.tls) {
    // mkdtemp overwrites the X's in place, so the template has to be a writable array and not a
    // string literal.
    char tmpl[] = "/tmp/httpd.XXXXXX";
    dir_ = mkdtemp(tmpl);
    // The routes file has to exist before the fork, because its path is on the child's command
    // line.
    WriteRoutes();
    std::vector<std::string> args = {"/usr/bin/python3",
                                     HereDir() + "/httpd.py",
                                     "--routes",
                                     dir_ + "/routes.json",
                                     "--log",
                                     dir_ + "/requests.log",
                                     "--port-file",
                                     dir_ + "/port",
                                     "--lifetime",
                                     "300"};
    if (o.tls) {
        args.insert(args.end(),
                    {"--cert", o.certDir + "/srv.crt", "--key", o.certDir + "/srv.key"});
    }
    // Zero or a negative value leaves both options off the command line.
    if (o.hostsAfter > 0) {
        args.insert(args.end(),
                    {"--hosts-after", std::to_string(o.hostsAfter), "--hosts-name", o.hostsName});
    }
    pid_ = fork();
    if (pid_ == 0) {
        // These pointers refer to the strings in the child's own copy of args, which stays
        // untouched until execv replaces the process; execv needs the closing null.
        std::vector<char *> argv;
        for (auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        // Reached when execv fails. _exit skips the exit handlers and stdio flushing inherited
        // from the test process, which exit would run a second time.
        _exit(127);
    }
    // Polls up to 1000 times with 20 ms pauses, about 20 seconds in all, and stops at the first
    // nonzero port. ADD_FAILURE marks the test failed but does not leave the constructor, so the
    // object then exists with port 0.
    for (int i = 0; i < 1000 && port_ == 0; ++i) {
        std::string p = tavotest::ReadFile(dir_ + "/port");
        if (!p.empty())
            port_ = atoi(p.c_str());
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (port_ == 0) ADD_FAILURE() << "the test server did not start";
}

TestServer::~TestServer() {
    // A failed fork leaves -1 here, and kill(-1) would signal all processes the test may reach.
    // Waiting after the signal reaps the child, so no zombie remains.
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
}

void TestServer::WriteRoutes() {
    tavotest::WriteFile(dir_ + "/routes.json", TAVOPackageTool::toString(routes_));
}

void TestServer::Route(const std::string &path, const std::string &method,
                       const Json::Value &reply) {
    // A second call with the same path and method replaces the earlier reply; other methods on
    // that path stay. The whole table is written out again each time.
    routes_[path][method] = reply;
    WriteRoutes();
}

void TestServer::Json200(const std::string &path, const Json::Value &body,
                         const std::string &method) {
    Json::Value r;
    r["status"] = 200;
    r["type"] = "application/json";
    // The body is stored as serialized text, so in routes.json it is a string holding JSON, not a
    // nested object.
    r["body"] = TAVOPackageTool::toString(body);
    Route(path, method, r);
}

void TestServer::File(const std::string &path, const std::string &file, const std::string &type,
                      double slow) {
    Json::Value r;
    r["status"] = 200;
    r["type"] = type;
    r["file"] = file;
    r["slow"] = slow;
    Route(path, "*", r);
}

std::vector<Json::Value> TestServer::Requests() const {
    std::vector<Json::Value> out;
    // Reads the log from its start on each call, so the result covers this server's whole life and
    // not what came since the last call.
    for (const std::string &l : tavotest::ReadLines(dir_ + "/requests.log"))
        out.push_back(tavotest::JsonOf(l));
    return out;
}

std::vector<Json::Value> TestServer::RequestsOf(const std::string &path) const {
    std::vector<Json::Value> out;
    for (const Json::Value &r : Requests())
        if (r["path"].asString() == path) out.push_back(r);
    return out;
}

std::string TestServer::Url() const {
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

void MakeTestCa(const std::string &dir) {
    tavotest::MakeDirs(dir);
    // Signing with x509 -req takes the extensions from this file, not from the request. The
    // address matches the host in Url(), so a client that checks names can accept the certificate.
    tavotest::WriteFile(dir + "/ext.cnf", "subjectAltName=IP:127.0.0.1,DNS:localhost\n");
    const std::vector<std::vector<std::string>> steps = {
        {"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
         "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", dir + "/ca.key", "-out",
         dir + "/ca.crt", "-days", "2", "-subj", "/CN=Test CA"},
        {"/usr/bin/openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
         "-nodes", "-keyout", dir + "/srv.key", "-out", dir + "/srv.csr", "-subj", "/CN=127.0.0.1"},
        {"/usr/bin/openssl", "x509", "-req", "-in", dir + "/srv.csr", "-CA", dir + "/ca.crt",
         "-CAkey", dir + "/ca.key", "-CAcreateserial", "-out", dir + "/srv.crt", "-days", "2",
         "-extfile", dir + "/ext.cnf"},
    };
    // The order matters: the third command reads the CA pair from the first and the request from
    // the second. A failed ASSERT returns from this function only, and the caller carries on.
    for (const auto &s : steps) {
        tavotest::RunResult r = tavotest::Run(s);
        ASSERT_EQ(0, r.status) << r.out;
    }
}

void SetDefaultKey(const std::string &key, const std::string &value) {
    ASSERT_EQ(0, TLIBCFileSetKeyValue("/etc.defaults/tavoinfo.conf", key.c_str(), value.c_str(),
                                      nullptr));
}

void SetInfoKey(const std::string &key, const std::string &value) {
    ASSERT_EQ(0, TLIBCFileSetKeyValue("/etc/tavoinfo.conf", key.c_str(), value.c_str(), nullptr));
}

void UseMakerServer(const std::string &url) { SetDefaultKey("package_server", url); }

// Replaces the whole file, so host names resolve from /etc/hosts without asking DNS.
void HostsOnly() { tavotest::WriteFile("/etc/nsswitch.conf", "hosts: files\n"); }

tavotest::KeyValues InstallableInfo(const tavotest::KeyValues &extra) {
    tavotest::KeyValues kv = {{"maintainer", "m"}, {"description", "d"}, {"arch", "noarch"}};
    // Extras are appended, not merged: passing another "arch" leaves both pairs in the list, the
    // given one last.
    kv.insert(kv.end(), extra.begin(), extra.end());
    return kv;
}

Json::Value Entry(const std::string &name, const std::string &version) {
    Json::Value e;
    e["package"] = name;
    e["version"] = version;
    e["dname"] = name + " app";
    return e;
}

const std::vector<HostileMember> &HostileEntryMembers() {
    static const std::vector<HostileMember> members = {
        {"package", {"5", "null", "[\"good\"]", "{}", "\"\"", "\"../good\"", "\"go\\u0000od\""}},
        {"version", {"2", "2.5", "null", "[\"2.0\"]", "{}", "\"\"", "true"}},
        {"dname", {"5", "[]", "{}"}},
        {"desc", {"true", "[\"d\"]"}},
        {"maintainer", {"1"}},
        {"maintainer_url", {"[]"}},
        {"distributor", {"{}"}},
        {"distributor_url", {"false"}},
        {"silent_install", {"\"yes\"", "1"}},
        {"silent_upgrade", {"\"true\"", "0", "[]"}},
        {"silent_uninstall", {"{}"}},
        {"support_conf_folder", {"\"no\""}},
        {"link", {"5", "[\"http://x\"]"}},
        {"size", {"-1", "1.5", "\"100\"", "1e30", "18446744073709551616", "[]", "{}", "true"}},
        {"type", {"-3", "0.5", "\"1\"", "[]"}},
        {"md5", {"5", "{}"}},
        {"depsers", {"[\"ssh\"]", "5"}},
        {"conf_conxpkgs", {"\"pkgA\"", "[]", "5"}},
        {"conflictpkgs", {"[\"a\"]", "5"}},
        {"conf_deppkgs", {"\"pkgA\"", "[{}]", "7"}},
        {"deppkgs", {"5", "[\"other\"]", "{}"}},
        {"beta", {"\"true\"", "1"}},
        {"auto_upgrade_from", {"1", "[]"}},
    };
    return members;
}

// Whole records as JSON text, from non-objects to objects with members of odd types. The pid
// 18446744073709551615 fits an unsigned 64-bit integer but becomes -1 when narrowed to a signed
// one.
const std::vector<const char *> &HostileTaskRecords() {
    static const std::vector<const char *> records = {
        "5",
        "[]",
        "\"data\"",
        R"({"pid":"1"})",
        R"({"pid":1e30})",
        R"({"pid":18446744073709551615})",
        R"({"pid":-1})",
        R"({"pid":1.5})",
        R"({"pid":[1]})",
        R"({"pid":{},"id":5,"taskid":[],"success":"yes"})",
        R"({"blqinst":false,"size":-5})",
        R"({"blqinst":false,"size":"abc"})",
        R"({"blqinst":false,"size":"-1"})",
        R"({"blqinst":false,"size":1e30})",
        R"({"blqinst":"false","size":"0"})",
        R"({"tmp_folder":5})",
        R"({"tmp_folder":"/tmp/keep"})",
        R"({"tmp_folder":["/tmp/keep"]})",
        R"({"name":7,"tmp_folder":{}})",
        R"({"remote_link":5,"installing":"yes","status":7})",
        R"({"installing":1,"status":["installing"],"failure":5})",
        R"({"failure":{"code":"x","step":5,"run":[]},"error":{}})",
    };
    return records;
}

Json::Value TaskRecord(const std::string &name) {
    LMX::TaskMgr mgr("@administrators");
    auto task = mgr.getTask("@TAVOPKG_DOWNLOAD_" + name);
    // A null value means that no such task exists, which a test can tell apart from a task whose
    // properties are empty.
    if (!task) return Json::Value();
    Json::Value v;
    v["progress"] = task->getProperty("progress");
    v["data"] = task->getProperty("data");
    return v;
}

std::vector<Json::Value> Notifications() {
    std::vector<Json::Value> out;
    for (const std::string &l : tavotest::PlatformLog("notifications.log"))
        out.push_back(tavotest::JsonOf(l));
    return out;
}

}  // namespace srvtest
