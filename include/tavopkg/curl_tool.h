#pragma once

// HTTP transport to package servers, on libcurl's easy interface. The handles are libcurl's
// own; a caller that makes them includes <curl/curl.h> and links libcurl itself, while
// programs that only use the rest of the library need neither.

#include <tavoplatform/hash.h>

#include <string>

#include "tavopkg/errcode.h"
#include "tavopkg/export.h"

// As <curl/curl.h> declares it for its callers.
typedef void CURL;

namespace TAVOPackageTool {

// Applies the fixed transfer configuration (agent, redirects, TLS, time-outs) for url.
TAVOPKG_API bool PMSCurlSetupConfig(CURL *curl, const char *url);
// Encodes params into *buf (grown as needed) and makes the handle POST it.
TAVOPKG_API bool PMSCurlSetPostField(CURL *curl, TLIBSZHASH *params, char **buf, int *size);
// url = baseUrl followed by "?" or "&" and the encoded params.
TAVOPKG_API bool PMSCurlGetQueryURL(CURL *curl, const char *baseUrl, TLIBSZHASH *params,
                                    std::string &url);
// Requests url (GET or POST with params); true for HTTP 200 with a non-empty body in reply.
TAVOPKG_API bool PMSDownloadSendRequest(const char *url, bool post, std::string &reply,
                                        TLIBSZHASH *params);
// Downloads url into path under its file lock; optional content type, final URL and time-out.
TAVOPKG_API bool PMSDownloadFile(const char *url, const char *path, std::string *contentType,
                                 std::string *effectiveUrl, int *timeout);
// The text after the last "/" of url, cut before its first "?".
TAVOPKG_API void PMSParseUrlToFileName(const std::string &url, std::string &name);
// Opens path and flocks it (exclusive or shared); the descriptor, negative when not opened.
TAVOPKG_API int PMSLockFile(const char *path, bool exclusive);
// Releases and closes a descriptor from PMSLockFile; a negative one is ignored.
TAVOPKG_API void PMSUnlockFile(int fd);
// The result of the last failed PMSDownloadFile (0 until one fails).
TAVOPKG_API PKG_ERRCODE getResult();

}  // namespace TAVOPackageTool
