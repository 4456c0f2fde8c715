#pragma once

// The simulated NAS's code-signing tool, driven the way a test sets the machine up: keys in
// its store, signed package files, and package files changed after signing.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/support.h"

namespace tavotest {

const char kKeyStore[] = "/var/tavo/platform/codesign/store";

// Runs "php codesign.php ARGS".
inline RunResult Codesign(const std::vector<std::string> &args) {
    std::vector<std::string> argv = {"/usr/bin/php", "-dopen_basedir=/",
                                     "/usr/tavo/bin/codesign.php"};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProgram(argv);
}

// Runs it and fails the test unless it succeeds.
inline std::string MustCodesign(const std::vector<std::string> &args) {
    RunResult r = Codesign(args);
    EXPECT_EQ(0, r.status) << "codesign.php failed:" << [&] {
        std::string all;
        for (const auto &a : args) all += " " + a;
        return all;
    }() << "\n" << r.out;
    return r.out;
}

// The tool's --verify status for file.
inline int VerifyStatus(const std::string &file) { return Codesign({"--verify", file}).status; }

// A package signed by a publisher the store will not know: the key is made in a store that
// is thrown away afterwards. Its public key is left in pubOut when given.
inline void SignWithStrangerKey(const std::string &file, const std::string &name,
                                const std::string &pubOut = "") {
    const bool hadStore = IsDir(kKeyStore);
    ASSERT_FALSE(hadStore) << "make the stranger's signature before the store's own keys";
    MustCodesign({"--newkey", name});
    MustCodesign({"--sign", file, name});
    if (!pubOut.empty()) WriteFile(pubOut, Codesign({"--export", name}).out);
    RemoveAll(kKeyStore);
}

// Changes the first byte of the first occurrence of needle in file (to the next letter), so
// that the archive stays well formed but its contents differ from what was signed.
inline void ChangeByteAt(const std::string &file, const std::string &needle) {
    std::string data = ReadFile(file);
    const size_t at = data.find(needle);
    ASSERT_NE(std::string::npos, at) << needle << " not in " << file;
    data[at] = static_cast<char>(data[at] + 1);
    WriteFile(file, data, static_cast<mode_t>(FileMode(file)));
}

}  // namespace tavotest
