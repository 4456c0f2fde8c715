#include "registry/scratch.h"

#include <dirent.h>
#include <sys/stat.h>
#include <tavoplatform/volume.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "registry/journal.h"
#include "registry/registry_private.h"
#include "tavopkg/registry_paths.h"
#include "util/log.h"
#include "util/process_stamp.h"
#include "util/raii.h"

static const char kLogSource[] = "pkgtool";

namespace TAVOPackageTool {

std::vector<std::string> PMSTemporaryPlaces() {
    std::vector<std::string> places;
    Json::Value list;
    Volume vols(1);
    if (vols.VolumeListGet(list, false) && list.isObject() && list["volumes"].isArray()) {
        for (const Json::Value &vol : list["volumes"]) {
            if (vol.isObject() && vol["volume_path"].isString())
                places.push_back(PMSVolumeTmpDir(vol["volume_path"].asString()));
        }
    }
    places.push_back(PMSSystemTmpDir());
    places.push_back(PMSRootTmpDir());
    places.push_back("/tmp");
    return places;
}

namespace {

// Constant-initialised, so a registration from another static initialiser is never lost.
void (*g_sweeps[4])() = {nullptr, nullptr, nullptr, nullptr};

}  // namespace

void PMSAddScratchSweep(void (*sweep)()) {
    for (auto &slot : g_sweeps) {
        if (!slot || slot == sweep) {
            slot = sweep;
            return;
        }
    }
}

namespace {

// What an operation cut short still needs (its working directory, its copy of the package
// file): a journal that names it is pending, and the place stays until that is done.
std::vector<std::string> namedByJournals() {
    std::vector<std::string> named;
    for (const std::string &name : JournalNames()) {
        Journal j;
        if (!LoadJournal(name, j)) continue;
        if (!j.workDir.empty()) named.push_back(j.workDir);
        if (!j.file.empty()) named.push_back(j.file);
    }
    return named;
}

bool holdsAny(const std::string &path, const std::vector<std::string> &named) {
    for (const std::string &n : named)
        if (n == path || (n.size() > path.size() && n.compare(0, path.size(), path) == 0 &&
                          n[path.size()] == '/'))
            return true;
    return false;
}

}  // namespace

void PMSSweepScratch() {
    const std::vector<std::string> named = namedByJournals();
    for (const std::string &place : PMSTemporaryPlaces()) {
        std::vector<std::string> gone;
        {
            Util::Dir d(opendir(place.c_str()));
            if (!d) continue;
            while (struct dirent *e = readdir(d.get())) {
                const std::string entry = e->d_name;
                struct stat st;
                const std::string path = PMSJoinPath(place, entry);
                if (entry[0] == '.' || !Util::TaggedByGoneProcess(entry) ||
                    lstat(path.c_str(), &st) != 0 || st.st_uid != geteuid() ||
                    S_ISLNK(st.st_mode) || holdsAny(path, named))
                    continue;
                gone.push_back(path);
            }
        }
        for (const std::string &path : gone) {
            PKG_LOG("%s:%d Removing %s, left by a process that is gone", path.c_str());
            PMSRemovePath(path);
        }
    }
    for (auto sweep : g_sweeps)
        if (sweep) sweep();
}

}  // namespace TAVOPackageTool
