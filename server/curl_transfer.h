#pragma once

// Transport internals shared by the server client's source files.

#include <curl/curl.h>
#include <tavoplatform/hash.h>

#include "tavopkg/errcode.h"

namespace TAVOPackageTool {
namespace Server {

// One transfer: global init, an easy handle configured for a URL, and the
// matching clean-ups on every path.
class CurlTransfer {
  public:
    CurlTransfer() = default;
    ~CurlTransfer();
    CurlTransfer(const CurlTransfer &) = delete;
    CurlTransfer &operator=(const CurlTransfer &) = delete;
    // Initialises libcurl and a handle configured for url; false (logged) on failure.
    bool open(const char *url);
    CURL *get() const { return curl_; }

  private:
    CURL *curl_ = nullptr;
    bool global_ = false;
};

// Appends the URL-encoded key=value pairs of params to *buf, joined by "&".
bool CurlEncodeParams(CURL *curl, TLIBSZHASH *params, char **buf, int *size);
// Name-resolution failures and time-outs are worth another attempt.
bool IsRetriedCurlCode(CURLcode code);

}  // namespace Server
}  // namespace TAVOPackageTool
