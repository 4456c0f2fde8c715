#pragma once

// Runs the built tavopkg as the simulated NAS has it, with its standard output
// and error apart, and prepares example packages for it.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <json/json.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/support.h"

namespace tooltest {

inline const char kTool[] = "/usr/tavo/bin/tavopkg";

struct ToolResult {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs tavopkg with args; the outputs go through files so that neither can block the other.
inline ToolResult Tool(const std::vector<std::string> &args) {
    static int serial = 0;
    const std::string base =
        "/tmp/tooltest." + std::to_string(getpid()) + "." + std::to_string(++serial);
    ToolResult r;
    const pid_t pid = fork();
    if (pid == 0) {
        const int o = open((base + ".out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int e = open((base + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int in = open("/dev/null", O_RDONLY);
        if (o < 0 || e < 0 || in < 0) _exit(126);
        dup2(in, 0);
        dup2(o, 1);
        dup2(e, 2);
        std::vector<char *> argv;
        argv.push_back(const_cast<char *>(kTool));
        for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(kTool, argv.data());
        _exit(127);
    }
    int st = 0;
    if (pid > 0 && waitpid(pid, &st, 0) == pid)
        r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    r.out = tavotest::ReadFile(base + ".out");
    r.err = tavotest::ReadFile(base + ".err");
    unlink((base + ".out").c_str());
    unlink((base + ".err").c_str());
    return r;
}

// The standard output parsed as JSON; fails the test when it is not.
inline Json::Value ParseJson(const ToolResult &r) {
    Json::Value v;
    Json::CharReaderBuilder b;
    std::string errs;
    std::unique_ptr<Json::CharReader> reader(b.newCharReader());
    const bool ok = reader->parse(r.out.data(), r.out.data() + r.out.size(), &v, &errs);
    EXPECT_TRUE(ok) << "not JSON: " << errs << "\nstdout: " << r.out << "\nstderr: " << r.err;
    return v;
}

// The checkout's examples folder.
inline std::string ExamplesDir() {
    std::string here = __FILE__;  // .../tests/tools/tools_fixtures.h
    for (int i = 0; i < 3; ++i) here = here.substr(0, here.rfind('/'));
    return here + "/examples";
}

// Builds an example into /tmp/<name>.tpk and answers the path.
inline std::string BuildExample(const std::string &name) {
    const std::string out = "/tmp/" + name + ".tpk";
    const ToolResult r = Tool({"build", ExamplesDir() + "/" + name, "-o", out});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    return out;
}

// A copy of an example in /tmp/src/<name>, for tests that change it.
inline std::string CopyExample(const std::string &name) {
    const std::string dst = "/tmp/src/" + name;
    tavotest::MakeDirs("/tmp/src");
    tavotest::RemoveAll(dst);
    const tavotest::RunResult r = tavotest::Run({"/bin/cp", "-r", ExamplesDir() + "/" + name, dst});
    EXPECT_EQ(r.status, 0) << r.out;
    return dst;
}

// Replaces (or adds) one key="value" line of an INFO file.
inline void SetInfoKey(const std::string &info, const std::string &key, const std::string &value) {
    std::string text = tavotest::ReadFile(info);
    std::string out;
    bool done = false;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string::npos) nl = text.size();
        const std::string line = text.substr(pos, nl - pos);
        if (line.rfind(key + "=", 0) == 0) {
            if (!done) out += key + "=\"" + value + "\"\n";
            done = true;
        } else if (!line.empty()) {
            out += line + "\n";
        }
        pos = nl + 1;
    }
    if (!done) out += key + "=\"" + value + "\"\n";
    tavotest::WriteFile(info, out);
}

// Removes the key's lines from an INFO file.
inline void DropInfoKey(const std::string &info, const std::string &key) {
    std::string text = tavotest::ReadFile(info);
    std::string out;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string::npos) nl = text.size();
        const std::string line = text.substr(pos, nl - pos);
        if (line.rfind(key + "=", 0) != 0 && !line.empty()) out += line + "\n";
        pos = nl + 1;
    }
    tavotest::WriteFile(info, out);
}

}  // namespace tooltest
