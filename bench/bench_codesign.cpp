// Signature check: the platform's signing tool verifying a signed 100 MB package file
// ("php codesign.php --verify FILE": process start, key store, archive walk, SHA-256 of the
// covered bytes, Ed25519) against hashing the same file once with SHA-256 in this process.
// The file is read once beforehand, so both read it from the page cache.
//
// Run inside the simulated NAS:  tools/sandbox -- build-bench/bench/bench_codesign
// (BENCH_PAYLOAD_MIB changes the size).

#include <fcntl.h>
#include <openssl/evp.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "report.h"
#include "workload.h"

namespace {

const char kDir[] = "/var/bench-codesign";
const char kTpk[] = "/var/bench-codesign/big.tpk";
const std::vector<std::string> kTool = {"/usr/bin/php", "-dopen_basedir=/",
                                        "/usr/tavo/bin/codesign.php"};

size_t payloadMiB() {
    const char *e = getenv("BENCH_PAYLOAD_MIB");
    return e && atoi(e) > 0 ? static_cast<size_t>(atoi(e)) : 100;
}

int tool(std::vector<std::string> args) {
    std::vector<std::string> argv = kTool;
    argv.insert(argv.end(), args.begin(), args.end());
    return bench::run(argv);
}

// A package file whose package.tgz is payloadMiB() of random bytes (stored, not compressed:
// the size of the file is what the check reads), signed by the system's key.
void prepare() {
    bench::removeTree(kDir);
    bench::makeDirs(std::string(kDir) + "/src");
    bench::writeFile(std::string(kDir) + "/src/INFO",
                     "package=\"big\"\nversion=\"1.0\"\nmaintainer=\"m\"\ndescription=\"d\"\n"
                     "arch=\"noarch\"\n");
    std::string data(payloadMiB() << 20, '\0');
    bench::Rng rng(22);
    for (size_t i = 0; i + 8 <= data.size(); i += 8) {
        const uint64_t v = rng.next();
        memcpy(&data[i], &v, 8);
    }
    bench::writeFile(std::string(kDir) + "/src/package.tgz", data);
    if (bench::run(
            {"/bin/tar", "cf", kTpk, "-C", std::string(kDir) + "/src", "INFO", "package.tgz"}) != 0)
        bench::die("cannot make %s", kTpk);
    if (tool({"--newkey", "bench", "--system"}) != 0 || tool({"--sign", kTpk, "bench"}) != 0)
        bench::die("cannot sign %s", kTpk);
    if (tool({"--verify", kTpk}) != 0) bench::die("the signed file does not verify");
}

double sha256Once() {
    const double t0 = bench::nowSeconds();
    const int fd = open(kTpk, O_RDONLY | O_CLOEXEC);
    if (fd < 0) bench::die("cannot open %s", kTpk);
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    std::vector<unsigned char> buf(1 << 20);
    ssize_t n;
    while ((n = read(fd, buf.data(), buf.size())) > 0)
        EVP_DigestUpdate(ctx, buf.data(), static_cast<size_t>(n));
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx, md, &len);
    EVP_MD_CTX_free(ctx);
    close(fd);
    return bench::nowSeconds() - t0;
}

double verifyOnce() {
    const double t0 = bench::nowSeconds();
    if (tool({"--verify", kTpk}) != 0) bench::die("verify failed");
    return bench::nowSeconds() - t0;
}

}  // namespace

int main() {
    if (!getenv("TAVOSIM_IN_SANDBOX")) {
        fprintf(stderr, "bench_codesign: run it inside the simulated NAS (tools/sandbox --)\n");
        return 2;
    }
    prepare();
    sha256Once();  // into the page cache
    const bench::Paired p = bench::paired(verifyOnce, sha256Once, bench::pairsWanted());
    for (size_t i = 0; i < p.oursTimes.size(); ++i)
        fprintf(stderr, "pair %zu: verify %.3f s, sha256 %.3f s\n", i, p.oursTimes[i],
                p.floorTimes[i]);
    bench::figure("7", "codesign --verify, " + std::to_string(payloadMiB()) + " MB package",
                  static_cast<long>(payloadMiB()), p, 1.25, "<= 1.25x one SHA-256 pass");
    bench::removeTree(kDir);
    return 0;
}
