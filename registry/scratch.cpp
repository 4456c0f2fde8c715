#include "registry/scratch.h"

#include <dirent.h>
#include <sys/stat.h>
#include <tavoplatform/volume.h>
#include <unistd.h>

#include <string>
#include <vector>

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

void PMSSweepScratch() {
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
                    lstat(path.c_str(), &st) != 0 || st.st_uid != geteuid() || S_ISLNK(st.st_mode))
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
