// Makes one write of the atomic writer or of one of its users, so that a test can trace it:
//   write-probe KIND PATH
// KIND: whole, pieces, keep-mode (the writer); json (toFile); set-key, remove-key, replace (the
// key-file writers). Exits 0 when the write succeeded.

#include <errno.h>
#include <json/json.h>
#include <stdio.h>
#include <string.h>
#include <tavoplatform/file.h>
#include <tavoplatform/keyfile.h>

#include <functional>
#include <map>
#include <string>

#include "tavopkg/json_util.h"

int main(int argc, char **argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: write-probe KIND PATH\n");
        return 2;
    }
    const char *path = argv[2];
    const std::map<std::string, std::function<bool()>> writes = {
        {"whole", [&] { return TLIBCFileWriteAtomic(path, "whole\n", 6, 0644) == 0; }},
        {"pieces",
         [&] {
             TLIBC_ATOMIC_FILE *f = TLIBCFileAtomicOpen(path, 0644);
             return f && TLIBCFileAtomicWrite(f, "pie", 3) == 0 &&
                    TLIBCFileAtomicWrite(f, "ces\n", 4) == 0 && TLIBCFileAtomicCommit(f) == 0;
         }},
        {"keep-mode",
         [&] {
             return TLIBCFileWriteAtomic(path, "kept\n", 5, 0600 | TLIBC_WRITE_KEEP_MODE) == 0;
         }},
        {"json",
         [&] {
             Json::Value v;
             v["json"] = 1;
             return TAVOPackageTool::toFile(v, path, 0644);
         }},
        {"set-key", [&] { return TLIBCFileSetKeyValue(path, "key", "value", nullptr) == 0; }},
        {"remove-key", [&] { return TLIBCFileRemoveKey(path, "gone") == 0; }},
        {"replace", [&] { return TLIBCFileReplaceSubStr(path, "old", "new") > 0; }},
    };
    const auto write = writes.find(argv[1]);
    if (write == writes.end()) {
        fprintf(stderr, "write-probe: no write %s\n", argv[1]);
        return 2;
    }
    if (!write->second()) {
        fprintf(stderr, "write-probe: %s of %s failed: %s\n", argv[1], path, strerror(errno));
        return 1;
    }
    return 0;
}
