#pragma once

// The package-server client: catalogue queries and feeds, download and
// install from a server, and the upgrade check of one package.

#include <json/json.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tavopkg/errcode.h"
#include "tavopkg/export.h"
#include "tavopkg/package_info.h"

namespace LMX {
class Task;
}

namespace TAVOPackageServer {

using TAVOPackageTool::PackageInfo;
using TAVOPackageTool::PKG_ERRCODE;

// --- catalogue queries and feeds ---

// Sends the identity query to url (null: the maker's catalogue, GET); reply gets the body.
TAVOPKG_API bool PMSQueryPkgServer(std::string lang, std::string &reply, const char *url, bool post,
                                   const Json::Value &extra);
// The maker's catalogue, from its cache when fresh; on failure result gains "sec" and "key".
TAVOPKG_API bool PMSQueryTavoPkgServer(bool force, const char *lang, Json::Value &result);
// The merged catalogue of the user's feeds (array), from its cache when fresh.
TAVOPKG_API bool PMSQueryOtherPkgServer(bool force, const char *lang, Json::Value &result);
// Hands a feed's keyrings to the code-signing tool, or removes the feed's keys.
TAVOPKG_API bool PMSUpdatePkgServerKey(const std::string &url, Json::Value keyrings);
// The reply of the maker's recommendation script name.
TAVOPKG_API bool PMSGetRecommendPkgList(const char *lang, const char *script, Json::Value &result);
// The server's records of the wanted packages.
TAVOPKG_API bool PMSGetPkgListFromServer(const char *lang, const std::vector<PackageInfo> &wanted,
                                         std::vector<PackageInfo> &found);
// Replaces pkg (name and version given) by the server's record.
TAVOPKG_API bool PMSGetPkgFromServer(const char *lang, PackageInfo &pkg);
// The result last set by the server client.
TAVOPKG_API PKG_ERRCODE getResult();

// --- download and install ---
// Each answers false with the reason in getResult(): 295 for a failed download, else the
// install entry's code (263 until the work succeeds). A SIGTERM (RegisterCancel) stops a
// transfer under way and removes the partial file.

// Starts an installed package, else downloads and installs it.
TAVOPKG_API bool StartOrDownloadInstall(const char *user, const char *lang, const char *volume,
                                        const char *wizard, const PackageInfo &pkg);
// Downloads and installs the catalogue record.
TAVOPKG_API bool DownloadInstatll(const char *user, const char *lang, const char *volume,
                                  const char *wizard, const PackageInfo &pkg);
// Downloads and installs a package under its task record "@TAVOPKG_DOWNLOAD_" + name. Takes
// the package lock (one-second attempts for the download, up to 3 h for the install).
TAVOPKG_API bool BackgroundInstall(const char *user, const char *volume, const char *name,
                                   const char *dname, const char *wizard, const char *lang,
                                   uint64_t size, const char *link, const char *md5, bool start);
// Whether another live run owns the task of name, or its download is complete.
TAVOPKG_API bool IsInstalling(const char *name);
// Writes the initial task data and progress.
TAVOPKG_API bool InitDownload(LMX::Task *task, const char *name, uint64_t size, const char *link,
                              const char *dir, bool blqinst, int pid);
// Downloads the package file into dir with progress; file receives its path. Takes the
// package lock (one-second attempts until a cancel) and keeps it for the install.
TAVOPKG_API bool DownloadPackage(LMX::Task *task, const char *user, const char *dname,
                                 const char *link, const char *md5, bool keepTask, const char *dir,
                                 const char *lang, std::string &file);
// Installs the downloaded file of the task. Takes the package lock (waits up to 3 h).
TAVOPKG_API bool Install(LMX::Task *task, const char *user, const char *volume, const char *name,
                         const char *dir, bool start, const char *wizard, const char *lang);
// Installs the SIGTERM handler that sets the cancel flag.
TAVOPKG_API void RegisterCancel();
// Whether a SIGTERM arrived since the handler was installed.
TAVOPKG_API bool isCanceled() noexcept;

// --- upgrade check ---

// Whether a newer allowed version of the installed package name is offered.
TAVOPKG_API bool PMSCheckUpgrade(bool force, const char *name, const char *lang);

}  // namespace TAVOPackageServer
