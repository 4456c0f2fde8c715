#include <dirent.h>
#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <tavoplatform/file.h>
#include <tavoplatform/process_runner.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "metadata/info_fields.h"
#include "metadata/listing_index.h"
#include "metadata/system_language.h"
#include "registry/failed_run.h"
#include "registry/package_archive.h"
#include "registry/package_records.h"
#include "registry/registry_private.h"
#include "tavopkg/info_file.h"
#include "tavopkg/package_listing.h"
#include "tavopkg/package_log.h"
#include "tavopkg/package_manager.h"
#include "tavopkg/registry_paths.h"
#include "tavopkg/script_env.h"
#include "tavopkg/wizard.h"
#include "util/barrier.h"
#include "util/cores.h"
#include "util/fs.h"
#include "util/log.h"
#include "util/raii.h"

static const char kLogSource[] = "pkgtool";

namespace TAVOPackageTool {

namespace {

// Readers of INFO files at most: a read is an open, a read and a close in the kernel, which
// threads contend for. On a busy machine of fifteen processors twelve took 0.85 of the time
// eight took; sixteen took longer again.
const size_t kReadThreads = 12;

// A directory entry that may be a package: a directory other than "." and "..".
bool isCandidate(const std::string &parent, const struct dirent *entry) {
    if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) return false;
    if (entry->d_type == DT_DIR) return true;
    if (entry->d_type != DT_UNKNOWN) return false;
    // Some file systems do not fill in the entry type.
    return Util::IsDirNoFollow(PMSJoinPath(parent, entry->d_name));
}

template <typename Fn>
bool forEachCandidate(const char *dir, Fn fn) {
    Util::Dir d(opendir(dir));
    if (!d) return false;
    // One reading of the system language for the whole listing.
    SystemLanguageScope language;
    while (struct dirent *entry = readdir(d.get()))
        if (isCandidate(dir, entry)) fn(std::string(entry->d_name));
    return true;
}

// The package directories below dir, in the directory's order; false when it cannot be read.
bool candidates(const char *dir, std::vector<std::string> &names) {
    Util::Dir d(opendir(dir));
    if (!d) return false;
    while (struct dirent *entry = readdir(d.get()))
        if (isCandidate(dir, entry)) names.emplace_back(entry->d_name);
    return true;
}

// The package directories below dir, read by a thread of its own while the caller reads the
// listing index; take() waits for them.
class CandidatesAhead {
  public:
    explicit CandidatesAhead(const std::string &dir) : dir_(dir) {
        try {
            thread_ = std::thread([this] { read(); });
        } catch (...) {
            read();
        }
    }
    ~CandidatesAhead() {
        if (thread_.joinable()) thread_.join();
    }
    CandidatesAhead(const CandidatesAhead &) = delete;
    CandidatesAhead &operator=(const CandidatesAhead &) = delete;

    // false when the directory could not be read (errno says why).
    bool take(std::vector<std::string> &names) {
        if (thread_.joinable()) thread_.join();
        // What the thread threw is thrown here: a thread must not end the process.
        if (thrown_) std::rethrow_exception(thrown_);
        names.swap(names_);
        errno = errno_;
        return ok_;
    }

  private:
    void read() {
        try {
            ok_ = candidates(dir_.c_str(), names_);
            errno_ = errno;
        } catch (...) {
            thrown_ = std::current_exception();
        }
    }
    std::string dir_;
    std::vector<std::string> names_;
    bool ok_ = false;
    int errno_ = 0;
    std::exception_ptr thrown_;
    std::thread thread_;  // last: it starts once the rest is there
};

// Runs work(i) for every i of items, several threads at a time when there are many (reading
// INFO files is most of a listing that its index does not answer), each helper thread in a
// SystemLanguageScope of its own; the calling thread takes its share in its own scope. The
// items go in small pieces to whichever thread is free: on a busy machine a thread that waits
// for a processor does not hold up the others. inOrder(i), when given, is called by the
// calling thread for every i in the order of items once work(i) is done, while the helpers go
// on with the rest (the caller works on a piece no one took rather than wait).
void inParallel(const std::vector<size_t> &items, const std::function<void(size_t)> &work,
                const std::function<void(size_t)> &inOrder = nullptr) {
    const size_t kPiece = 16;
    const size_t pieces = (items.size() + kPiece - 1) / kPiece;
    const size_t threads =
        items.size() < 64 ? 1 : std::min<size_t>({kReadThreads, Util::UsableCores(), items.size()});
    std::atomic<size_t> next{0};  // the next piece no one took
    std::mutex doneMutex;
    std::condition_variable doneChanged;
    std::vector<char> done(inOrder ? pieces : 0, 0);
    bool failed = false;  // a thread threw: the pieces it took may never be done
    auto piece = [&](size_t p) {
        const size_t end = std::min(items.size(), (p + 1) * kPiece);
        for (size_t k = p * kPiece; k < end; ++k) work(items[k]);
        if (!inOrder) return;
        {
            const std::lock_guard<std::mutex> lock(doneMutex);
            done[p] = 1;
        }
        doneChanged.notify_one();
    };
    auto share = [&] {
        for (size_t p; (p = next.fetch_add(1)) < pieces;) piece(p);
    };
    auto fail = [&] {
        next.store(pieces);  // the others stop too
        {
            const std::lock_guard<std::mutex> lock(doneMutex);
            failed = true;
        }
        doneChanged.notify_one();
    };
    // What a helper throws is thrown again here, once all are back: a thread must not end
    // the process.
    std::vector<std::exception_ptr> thrown(threads);
    std::vector<std::thread> helpers;
    for (size_t t = 1; t < threads; ++t) {
        try {
            helpers.emplace_back([&share, &thrown, &fail, t] {
                try {
                    const SystemLanguageScope own;
                    share();
                } catch (...) {
                    thrown[t] = std::current_exception();
                    fail();
                }
            });
        } catch (...) {
            break;  // the ones there are share the work
        }
    }
    try {
        if (!inOrder) share();
        for (size_t p = 0; inOrder && p < pieces; ++p) {
            for (;;) {
                {
                    const std::lock_guard<std::mutex> lock(doneMutex);
                    if (done[p] || failed) break;
                }
                const size_t q = next.fetch_add(1);
                if (q < pieces) {
                    piece(q);
                    continue;
                }
                std::unique_lock<std::mutex> lock(doneMutex);
                doneChanged.wait(lock, [&] { return done[p] || failed; });
                break;
            }
            {
                const std::lock_guard<std::mutex> lock(doneMutex);
                if (!done[p]) break;
            }
            const size_t end = std::min(items.size(), (p + 1) * kPiece);
            for (size_t k = p * kPiece; k < end; ++k) inOrder(items[k]);
        }
    } catch (...) {
        thrown[0] = std::current_exception();
        fail();
    }
    for (std::thread &h : helpers) h.join();
    for (const std::exception_ptr &e : thrown)
        if (e) std::rethrow_exception(e);
}

// Before a listing reads the INFO at at of names (the index does not answer it): the stats the
// index will keep of it, then its entries' state (the reading takes the target volume from
// it), each below this thread's own descriptor of the registry.
void stampAndState(ListingIndex &index, size_t at, const std::string &name, ListingDraft &draft) {
    const int dir = PMSScopeRegistryFd();
    index.stampFor(at, name, dir);
    draft.state = index.stateNow(name, dir);
    draft.stated = true;
}

// The readings' drafts into the index, in the listing's order, while the others are read.
std::function<void(size_t)> recordInOrder(bool indexed, const std::vector<std::string> &names,
                                          std::vector<ListingDraft> &drafts) {
    if (!indexed) return nullptr;
    return [&names, &drafts](size_t i) { PMSRecordListed(i, names[i], drafts[i]); };
}

// A registry entry whose INFO could not be loaded: a directory without one is no package, and
// anything at its INFO's place (a link that leads nowhere too) makes the entry a broken one.
bool hasInfoEntry(const std::string &pkgDir) {
    struct stat st;
    return lstat((pkgDir + "/INFO").c_str(), &st) == 0;
}

}  // namespace

bool PMSPackageFileTempDir(const std::string &path, Util::TempDir &tmp) {
    if (path.empty()) {
        PKG_LOG("%s:%d Wrong parameters");
        return false;
    }
    if (!PMSMakeTempDir(tmp)) {
        PKG_LOG("%s:%d Failed to generate temp filename");
        return false;
    }
    return true;
}

bool PackageManager::getPackageInfoByPath(const char *dir, PackageInfo &info,
                                          const char *lang) try {
    if (!dir) return false;
    const bool loaded = PMSLoadPKGInfoFile(dir, info, lang);
    const std::string base(dir);
    info.scriptMask = PMGetScriptMask(base + "/scripts");
    const auto it = g_UIFileMapping.find(PKG_UNINSTALL);
    const std::string wizard = it == g_UIFileMapping.end() ? std::string() : it->second;
    info.hasUninstallWizard = TLIBCFileExist((base + "/WIZARD_UIFILES/" + wizard).c_str()) == 1;
    return loaded;
} catch (...) {
    return PKG_ESCAPED(false);
}

bool PackageManager::getPackageInfoByPathAndName(const char *root, const std::string &name,
                                                 PackageInfo &info, const char *lang) try {
    if (!root) return false;
    return getPackageInfoByPath(PMSJoinPath(root, name).c_str(), info, lang);
} catch (...) {
    return PKG_ESCAPED(false);
}

bool PackageManager::getInstallPackageInfo(const std::string &name, PackageInfo &info,
                                           const char *lang) try {
    if (!PMSCheckNameOrNotInstalled(nullptr, name)) return false;
    return getPackageInfoByPathAndName(PMSRegistryRoot().c_str(), name, info, lang);
} catch (...) {
    return PKG_ESCAPED(false);
}

bool PackageManager::getPackageInfo(const std::string &name, PackageInfo &info,
                                    const char *lang) try {
    if (getInstallPackageInfo(name, info, lang)) {
        setResult(PKG_ERR_NONE);
        return true;
    }
    return Fail(*this, PKG_ERR_NOT_INSTALLED);
} catch (...) {
    return PKG_ESCAPED_FOR(*this, false);
}

bool PackageManager::getPackageInfo(const std::vector<std::string> &names,
                                    std::vector<PackageInfo> &out, const char *lang) try {
    bool ok = true;
    for (const std::string &name : names) {
        PackageInfo info;
        if (!getPackageInfo(name, info, lang)) {
            PKG_LOG("%s:%d get %s pkginfo failed ... [%m]", name.c_str());
            ok = false;
        } else if (!lang) {
            PMSKeepScopedRecord(name, info);
        }
        out.push_back(info);
    }
    return ok;
} catch (...) {
    return PKG_ESCAPED_FOR(*this, false);
}

PackageBasicInfoMap PackageManager::enumPackageMap() try {
    PackageBasicInfoMap map;
    forEachCandidate(PMSRegistryRoot().c_str(), [&map](const std::string &name) {
        PackageInfo info;
        if (PMSLoadPKGInfoFile(PMSRegistryDir(name), info, nullptr))
            map.insertPackagae(name, info.version, info.hasReportUrl, PKG_VERSION_ANY);
    });
    return map;
} catch (...) {
    return PKG_ESCAPED(PackageBasicInfoMap());
}

std::vector<std::string> PackageManager::enumPackages(const std::set<std::string> &volumes) try {
    std::vector<std::string> names;
    forEachCandidate(PMSRegistryRoot().c_str(), [&](const std::string &name) {
        PackageInfo info;
        if (!PMSLoadPKGInfoFile(PMSRegistryDir(name), info, nullptr)) return;
        const std::string target = PMSReadLink(PMSRegistryTargetLink(name));
        if (target.empty() || volumes.empty()) {
            names.push_back(name);
            return;
        }
        for (const std::string &vol : volumes) {
            const std::string prefix = (!vol.empty() && vol.back() == '/') ? vol : vol + "/";
            if (target.compare(0, prefix.size(), prefix) == 0) {
                names.push_back(name);
                return;
            }
        }
    });
    return names;
} catch (...) {
    return PKG_ESCAPED_FOR(*this, std::vector<std::string>());
}

std::vector<std::string> PackageManager::enumPackages(const char *volume) try {
    std::set<std::string> volumes;
    if (volume) volumes.insert(volume);
    return enumPackages(volumes);
} catch (...) {
    return PKG_ESCAPED_FOR(*this, std::vector<std::string>());
}

void PackageManager::enumPackageInfoMap(std::map<std::string, PackageInfo> &out,
                                        const char *lang) try {
    forEachCandidate(PMSRegistryRoot().c_str(), [&](const std::string &name) {
        PackageInfo info;
        if (PMSLoadPKGInfoFile(PMSRegistryDir(name), info, lang)) {
            std::string key = info.package;
            out.emplace(std::move(key), std::move(info));
        }
    });
} catch (...) {
    PKG_ESCAPED_VOID();
}

namespace {

// A registry entry is its package's: one whose INFO names another (or a name cut short by a
// NUL) would list that one twice and itself never.
bool namesItsEntry(const std::string &entry, const std::string &package) {
    if (package == entry) return true;
    PKG_LOG("%s:%d %s/INFO names the package [%s]", entry.c_str(), package.c_str());
    return false;
}

// The end of a listing into out (names[i] loaded into out[first + i] when loaded[i]): the
// entries that loaded and are their package's (owned) stay, in order; the others are broken when
// they loaded or have an INFO at all.
template <typename T, typename Owned>
bool keepListed(PackageManager &mgr, std::vector<T> &out, size_t first,
                const std::vector<std::string> &names, const std::vector<char> &loaded,
                const std::vector<char> &hasInfo, std::vector<std::string> &broken, Owned owned) {
    size_t kept = first;
    for (size_t i = 0; i < names.size(); ++i) {
        if (loaded[i] && owned(out[first + i], names[i])) {
            if (kept != first + i) out[kept] = std::move(out[first + i]);
            ++kept;
        } else if (loaded[i] || hasInfo[i]) {
            broken.push_back(names[i]);
        }
    }
    out.resize(kept);
    if (broken.empty()) return true;
    return Fail(mgr, PKG_ERR_ENUM);
}

bool enumByPath(PackageManager &mgr, const char *dir, std::vector<PackageInfo> &out,
                std::vector<std::string> &broken, const char *lang, InfoFields fields) {
    if (!dir) {
        return Fail(mgr, PKG_ERR_ENUM);
    }
    const std::string base(dir);
    const bool registry = base == PMSRegistryRoot();
    // The index is of the registry's packages, in the system language, with every field (a
    // listing without the icons leaves them out of its records).
    const bool indexed = !lang && fields != InfoFields::Dependencies && registry;
    // One reading of the system language for the whole listing.
    SystemLanguageScope language;
    if (indexed) language.openListingIndex();
    std::vector<std::string> names;
    if (!candidates(dir, names)) {
        return PKG_FAIL(mgr, PKG_ERR_ENUM, "%s:%d Failed to opendir: %s, %m", dir);
    }
    if (indexed) language.stampListing(names);
    // Loaded in place: a record is large, and is not moved in afterwards.
    const size_t first = out.size();
    out.resize(first + names.size());
    std::vector<char> loaded(names.size(), 0), hasInfo(names.size(), 0);
    std::vector<size_t> unanswered;
    for (size_t i = 0; i < names.size(); ++i) {
        if (indexed &&
            PMSFindListedPKGInfo(i, PMSJoinPath(base, names[i]), names[i], out[first + i], fields))
            loaded[i] = 1;
        else
            unanswered.push_back(i);
    }
    std::vector<ListingDraft> drafts(indexed && !unanswered.empty() ? names.size() : 0);
    inParallel(
        unanswered,
        [&](size_t i) {
            const std::string pkgDir = PMSJoinPath(base, names[i]);
            PackageInfo &info = out[first + i];
            ListingIndex *index = indexed ? language.listingIndex() : nullptr;
            if (index) stampAndState(*index, i, names[i], drafts[i]);
            loaded[i] = index ? PMSLoadDraftedPKGInfo(pkgDir, names[i], info, fields, drafts[i])
                              : PMSLoadPKGInfoFields(pkgDir, info, lang, fields);
            // What a short listing shows of the entries, for the index to answer it.
            if (index && drafts[i].ok) index->draftBody(drafts[i]);
            // Only a failed load needs telling apart: a directory without INFO
            // is skipped, one whose INFO is rejected is broken.
            if (!loaded[i]) hasInfo[i] = hasInfoEntry(pkgDir);
        },
        recordInOrder(indexed, names, drafts));
    if (indexed) language.closeListingIndex();
    return keepListed(mgr, out, first, names, loaded, hasInfo, broken,
                      [&](const PackageInfo &p, const std::string &name) {
                          return !registry || namesItsEntry(name, p.package);
                      });
}

}  // namespace

bool PackageManager::enumPackageInfoByPath(const char *dir, std::vector<PackageInfo> &out,
                                           std::vector<std::string> &broken, const char *lang) try {
    return enumByPath(*this, dir, out, broken, lang, InfoFields::All);
} catch (...) {
    return PKG_ESCAPED_FOR(*this, false);
}

bool PMSEnumPackageInfoWithoutIcons(PackageManager &mgr, const char *dir,
                                    std::vector<PackageInfo> &out, std::vector<std::string> &broken,
                                    const char *lang) try {
    return enumByPath(mgr, dir, out, broken, lang, InfoFields::AllButIcons);
} catch (...) {
    return PKG_ESCAPED(false);
}

void PMSEnumPackageDependencies(PackageManager &mgr, std::vector<PackageInfo> &out) {
    std::vector<std::string> broken;
    enumByPath(mgr, PMSRegistryRoot().c_str(), out, broken, nullptr, InfoFields::Dependencies);
}

bool PMSListPackages(PackageManager &mgr, std::vector<PackageListing> &out,
                     std::vector<std::string> &broken, const char *lang) try {
    const std::string base = PMSRegistryRoot();
    // The index is of the system language.
    const bool indexed = !lang;
    // The registry is read while the index is.
    CandidatesAhead ahead(base);
    SystemLanguageScope language;
    if (indexed) language.openListingIndex(true);
    std::vector<std::string> names;
    if (!ahead.take(names))
        return PKG_FAIL(mgr, PKG_ERR_ENUM, "%s:%d Failed to opendir: %s, %m", base.c_str());
    if (indexed) language.stampListing(names);
    ListingIndex *index = language.listingIndex();
    const size_t first = out.size();
    std::vector<char> loaded(names.size(), 0), hasInfo(names.size(), 0);
    if (index)
        index->findListings(names, out, first, loaded);
    else
        out.resize(first + names.size());
    std::vector<size_t> unanswered;
    for (size_t i = 0; i < names.size(); ++i)
        if (!loaded[i]) unanswered.push_back(i);
    std::vector<ListingDraft> drafts(index && !unanswered.empty() ? names.size() : 0);
    inParallel(
        unanswered,
        [&](size_t i) {
            const std::string pkgDir = PMSJoinPath(base, names[i]);
            PackageInfo info;
            if (index) stampAndState(*index, i, names[i], drafts[i]);
            loaded[i] = index ? PMSLoadDraftedPKGInfo(pkgDir, names[i], info,
                                                      InfoFields::AllButIcons, drafts[i])
                              : PMSLoadPKGInfoFields(pkgDir, info, lang, InfoFields::AllButIcons);
            if (!loaded[i]) {
                hasInfo[i] = hasInfoEntry(pkgDir);
                return;
            }
            PackageListing &listing = out[first + i];
            PMSListingOf(info, listing);
            if (index) {
                index->draftBody(drafts[i]);
                listing.enabled = index->enabledOf(names[i], drafts[i].state);
                listing.hasTarget = index->hasTargetOf(names[i], drafts[i].state);
            } else {
                PMSListingStateOf(names[i], listing);
            }
        },
        recordInOrder(index != nullptr, names, drafts));
    if (index) language.closeListingIndex();
    return keepListed(mgr, out, first, names, loaded, hasInfo, broken,
                      [](const PackageListing &p, const std::string &name) {
                          return namesItsEntry(name, p.name);
                      });
} catch (...) {
    return PKG_ESCAPED(false);
}

void PackageManager::enumPackageInfo(std::vector<PackageInfo> &out, const char *lang) try {
    std::vector<std::string> broken;
    enumPackageInfoByPath(PMSRegistryRoot().c_str(), out, broken, lang);
} catch (...) {
    PKG_ESCAPED_FOR_VOID(*this);
}

namespace {

// shown: the name the log gives the file.
bool queryPackageFile(PackageManager &mgr, const std::string &file, const std::string &shown,
                      PackageInfo &info, PKG_INSTALLATION_TYPE type, const char *lang, bool wizard,
                      bool payload = true) {
    // Read by path several times (tar, the signing tool, before a wizard script runs): a file
    // that others can change is read from a private copy of what was opened.
    HeldPackageFile held;
    std::string unheld;
    const std::string &path =
        !file.empty() && PMSHoldPackageFile(file, held, unheld) ? held.path : file;
    // Before anything is extracted: a file that cannot install is refused with its cause, and
    // a mangled name never reaches the record. The name INFO gives labels the log entries of
    // the extractions below, also when the load then fails.
    PackageFileDiagnosis diagnosis;
    if (!path.empty()) diagnosis = PMSDiagnosePackageFileWith(path, false, payload);
    if (info.package.empty()) info.package = diagnosis.package;
    Util::TempDir tmp;
    if (!PMSPackageFileTempDir(path, tmp)) {
        return false;
    }
    const std::string work = tmp.path() + "/";
    const char *w = work.c_str();
    auto extract = [&](const std::vector<std::string> &members) {
        std::vector<std::string> argv = Archive::ExtractArgs(path, work, members);
        TAVOUtils::ProcessRunner runner(argv[0].c_str(), argv[0].c_str());
        runner.addArguments(std::vector<std::string>(argv.begin() + 1, argv.end()));
        return runner;
    };

    auto logged = [&](TAVOUtils::ProcessRunner &runner) {
        return PMSRunAndWriteScriptLog(info, type, runner, -1);
    };

    bool ok = false;
    do {
        PMSLogPackageFileDiagnosis(diagnosis, type, shown);
        if (diagnosis.code == PKG_ERR_BROKEN) {
            for (const PackageFileFinding &f : diagnosis.findings)
                if (f.error) mgr.insertMapParam("reason", f.message);
            PKG_LOG("%s:%d Failed to extract package INFO to %s", w);
            break;
        }
        // What the record needs, in one extraction of the members the file holds (a package
        // need not have conf, scripts or LICENSE). The install's record is INFO's alone: the
        // install reads the rest from its own extraction.
        static const char *const kScripts[] = {"start-stop-status", "preinst",    "postinst",
                                               "preuninst",         "postuninst", "preupgrade",
                                               "postupgrade"};
        std::vector<std::string> wanted = {"INFO", "conf"};
        if (wizard) {
            for (const char *script : kScripts) wanted.push_back(std::string("scripts/") + script);
            wanted.push_back("LICENSE");
        }
        std::vector<Archive::Member> members;
        std::string why;
        const std::vector<std::string> present = Archive::CheckPackageFile(path, why, &members)
                                                     ? Archive::MembersPresent(members, wanted)
                                                     : std::vector<std::string>();
        {
            // What tar says goes to the package log under the name and into the manager's
            // report of the failed run.
            TAVOUtils::ProcessRunner runner = extract(present);
            if (present.empty() || present[0] != "INFO" ||
                PMSRunLoggedFor(&mgr, info, type, runner, -1) != 0) {
                PKG_LOG("%s:%d Failed to extract package INFO to %s", w);
                PKG_LOG("%s:%d %s", runner.toString().c_str());
                if (!why.empty()) PKG_LOG("%s:%d %s", why.c_str());
                break;
            }
        }
        const bool loaded = PMSLoadPKGInfoFile(work, info, lang);
        info.scriptMask = 0;
        if (!loaded) break;

        info.scriptMask = PMGetScriptMask(work + "/scripts");

        {
            const std::string license = work + "/LICENSE";
            // Only a plain file counts: a link would show whatever it points to.
            struct stat lst;
            const bool plain = lstat(license.c_str(), &lst) == 0 && S_ISREG(lst.st_mode);
            if (plain && !PMReadFile(license.c_str(), 1048576, info.license, nullptr)) {
                PKG_LOG("%s:%d Failed to read license file LICENSE in %s", license.c_str());
                break;
            }
        }

        if (!wizard) {
            ok = true;
            break;
        }
        PKG_INSTALLATION_TYPE wizardType = type;
        if (wizardType == PKG_NONE)
            wizardType = PMSCheckPackage(info.package) ? PKG_UPGRADE : PKG_INSTALL;
        ok = mgr.parseUIFile(path, work, wizardType, info, lang);
    } while (false);

    // Removed here, not only at scope exit, so that the package log has the removal.
    if (Util::IsDir(tmp.path())) {
        TAVOUtils::ProcessRunner runner("/bin/rm", "/bin/rm", "-rf", tmp.path().c_str());
        logged(runner);
    }
    return ok;
}

}  // namespace

bool PackageManager::queryPackageFileInfo(const std::string &path, PackageInfo &info,
                                          PKG_INSTALLATION_TYPE type, const char *lang) try {
    return queryPackageFile(*this, path, path, info, type, lang, true);
} catch (...) {
    return PKG_ESCAPED_FOR(*this, false);
}

bool PMSQueryPackageFileRecord(PackageManager &mgr, const std::string &path,
                               const std::string &shown, PackageInfo &info, const char *lang) {
    // The install reads the payload once, as it unpacks it.
    return queryPackageFile(mgr, path, shown, info, PKG_NONE, lang, false, false);
}

}  // namespace TAVOPackageTool
