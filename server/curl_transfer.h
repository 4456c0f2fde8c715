#pragma once

// Transport internals shared by the server client's source files.

#include <curl/curl.h>
#include <stdint.h>
#include <stdio.h>
#include <tavoplatform/hash.h>

#include <optional>

#include "tavopkg/curl_tool.h"
#include "tavopkg/errcode.h"
#include "util/raii.h"

namespace TAVOPackageTool {
namespace Server {

// A libcurl easy handle (from curl_easy_init).
using CurlEasy = Util::Owner<CURL *, &curl_easy_cleanup>;

// A file flocked with PMSLockFile, unlocked and closed at scope exit.
using FileLock = Util::Owner<int, &PMSUnlockFile, -1>;

// libcurl's global state, initialised for the life of the scope.
class CurlGlobal {
  public:
    CurlGlobal() { curl_global_init(CURL_GLOBAL_ALL); }
    ~CurlGlobal() { curl_global_cleanup(); }
    CurlGlobal(const CurlGlobal &) = delete;
    CurlGlobal &operator=(const CurlGlobal &) = delete;
};

// One transfer: global init, an easy handle configured for a URL, and the
// matching clean-ups on every path.
class CurlTransfer {
  public:
    // Initialises libcurl and a handle configured for url; false (logged) on failure.
    bool open(const char *url);
    CURL *get() const { return curl_.get(); }

  private:
    // Declared before the handle, so that the handle is cleaned up first.
    std::optional<CurlGlobal> global_;
    CurlEasy curl_;
};

// What a package server may send, from kDownloadLimitsFile: key="value" lines, bytes or
// seconds; a missing file or key, or a value that is not a number, gives the default.
//   reply_max_size        a catalogue or feed reply (held in memory)       32 MiB
//   image_max_size        a package image                                  10 MiB
//   package_size_margin   a package beyond the size its catalogue names    1 MiB
//   package_max_size      a package whose catalogue names no size          4 GiB
//   transfer_stall_time   seconds below 128 bytes a second that end a transfer   60
struct DownloadLimits {
    uint64_t replyBytes;
    uint64_t imageBytes;
    uint64_t packageMargin;
    uint64_t packageBytes;
    long stallSeconds;
};
extern const char kDownloadLimitsFile[];
DownloadLimits ReadDownloadLimits();

// A body written to a file, ended (write error) once it would pass cap bytes (0: no cap).
struct FileSink {
    FILE *fp = nullptr;
    uint64_t cap = 0;
    uint64_t written = 0;
    bool over = false;
};
// libcurl write function for a FileSink.
size_t WriteToSink(char *data, size_t size, size_t nmemb, void *sink);
// Gives the handle a limit of cap bytes for the body (ends it early when the length is told).
void LimitBody(CURL *curl, uint64_t cap);
// Logs what the code of a failed transfer does not say itself: a body over its limit of cap
// bytes, a refused redirect, a stalled or timed-out transfer, one that ended short.
void ExplainFailure(CURL *curl, const char *url, CURLcode code, bool overCap, uint64_t cap);

// Appends the URL-encoded key=value pairs of params to *buf, joined by "&".
bool CurlEncodeParams(CURL *curl, TLIBSZHASH *params, char **buf, int *size);
// Name-resolution failures and time-outs are worth another attempt.
bool IsRetriedCurlCode(CURLcode code);

}  // namespace Server
}  // namespace TAVOPackageTool
