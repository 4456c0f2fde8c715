#pragma once

// A real package server for the server-client tests: tests/server/httpd.py
// started on 127.0.0.1 with a routes file that a test may change at any time.

#include <json/json.h>
#include <sys/types.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/support.h"

namespace srvtest {

struct ServerOptions {
    bool tls = false;     // serve HTTPS with a certificate of the test CA
    std::string certDir;  // where MakeTestCa put the CA (needed for tls)
    int hostsAfter = 0;   // add hostsName to /etc/hosts after that many lookups
    std::string hostsName;
};

class TestServer {
  public:
    explicit TestServer(const ServerOptions &options = ServerOptions());
    ~TestServer();
    TestServer(const TestServer &) = delete;
    TestServer &operator=(const TestServer &) = delete;

    // Sets the reply of path for method ("GET", "POST" or "*" for any).
    void Route(const std::string &path, const std::string &method, const Json::Value &reply);
    // A JSON reply with status 200.
    void Json200(const std::string &path, const Json::Value &body, const std::string &method = "*");
    // Serves the file at path.
    void File(const std::string &path, const std::string &file, const std::string &type,
              double slow = 0);
    // Every request seen so far, oldest first (method, path, query, form, agent).
    std::vector<Json::Value> Requests() const;
    // Requests of one path.
    std::vector<Json::Value> RequestsOf(const std::string &path) const;
    // "http://127.0.0.1:PORT" (https for tls).
    std::string Url() const;
    int Port() const { return port_; }

  private:
    void WriteRoutes();
    std::string dir_;
    Json::Value routes_;
    pid_t pid_ = -1;
    int port_ = 0;
    bool tls_ = false;
};

// Makes a CA (ca.crt) and a server certificate for 127.0.0.1 (srv.crt, srv.key) in dir.
void MakeTestCa(const std::string &dir);
// The system's CA bundle, which the transport trusts.
extern const char kCaBundle[];

// Sets key in the system defaults file (/etc.defaults/tavoinfo.conf).
void SetDefaultKey(const std::string &key, const std::string &value);
// Sets key in /etc/tavoinfo.conf.
void SetInfoKey(const std::string &key, const std::string &value);
// Points the maker's server at url.
void UseMakerServer(const std::string &url);
// Name resolution from /etc/hosts only, so unknown names fail at once.
void HostsOnly();

// INFO keys that every installable test package carries.
tavotest::KeyValues InstallableInfo(const tavotest::KeyValues &extra = {});
// A catalogue entry.
Json::Value Entry(const std::string &name, const std::string &version);

// The hostile values of each member a catalogue entry is read for, as JSON texts.
struct HostileMember {
    const char *key;
    std::vector<const char *> values;
};
const std::vector<HostileMember> &HostileEntryMembers();

// Task records ("data") of a download that no process of ours wrote, as JSON texts: each
// member of the wrong type or range, or no object at all.
const std::vector<const char *> &HostileTaskRecords();

// The task record of a download, or null.
Json::Value TaskRecord(const std::string &name);
// Lines of notifications.log as JSON arrays.
std::vector<Json::Value> Notifications();

// Waits for an event that another process brings about; false after 30 s.
template <class F>
bool WaitFor(F done) {
    for (int i = 0; i < 1500; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

}  // namespace srvtest
