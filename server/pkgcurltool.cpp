// HTTP transport: one fixed libcurl configuration, parameter encoding,
// in-memory requests and file downloads.

#include <fcntl.h>
#include <json/json.h>
#include <strings.h>
#include <sys/file.h>
#include <tavoplatform/keyfile.h>
#include <tavoplatform/misc.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "server/curl_transfer.h"
#include "tavopkg/curl_tool.h"
#include "util/barrier.h"
#include "util/log.h"
#include "util/raii.h"

// Sends HTTP requests through libcurl, either into a string in memory or into a file. Each request
// opens a fresh CurlTransfer, which PMSCurlSetupConfig sets up for one URL; a size limit is then
// set, and the request is tried up to three times when the error is a time-out or a failed name
// lookup. The write callbacks stop a body that passes its limit, and ExplainFailure logs why. The
// limits are read from their file again for each request. Only PMSDownloadFile records an error
// code, in a variable that getResult reads.
static const char kLogSource[] = "pkgcurltool";

namespace TAVOPackageTool {

namespace {

const char kCaBundle[] = "/etc/ssl/certs/ca-certificates.crt";
const int kParamBufSize = 1024;
const int kAttempts = 3;

// One value for the whole process, set only where PMSDownloadFile fails and not cleared by a
// success, so it has meaning only right after a false return.
PKG_ERRCODE g_transferResult = PKG_ERR_NONE;

// These can pass on their own. An HTTP error status is not among them: libcurl reports such a
// reply as CURLE_OK, so a 404 or 503 is not tried again.
bool isRetried(CURLcode code) {
    return code == CURLE_COULDNT_RESOLVE_PROXY || code == CURLE_COULDNT_RESOLVE_HOST ||
           code == CURLE_OPERATION_TIMEDOUT;
}

// Reply body in a heap block that is always one byte longer than the data.
struct ReplyBuffer {
    char *data = nullptr;
    size_t len = 0;
    size_t cap = 0;      // bytes allocated
    uint64_t limit = 0;  // the most the body may hold
    bool over = false;
    ~ReplyBuffer() { free(data); }
};

// Called back by curl: nothing may be thrown through it.
size_t appendReply(char *chunk, size_t size, size_t nmemb, void *userp) try {
    ReplyBuffer *buf = static_cast<ReplyBuffer *>(userp);
    if (nmemb != 0 && size > SIZE_MAX / nmemb) return 0;
    const size_t n = size * nmemb;
    // A server may not make the library hold more than the limit, nor more than this build
    // can count (the body and its end byte in size_t).
    if (static_cast<uint64_t>(buf->len) + n > buf->limit || n >= SIZE_MAX - buf->len) {
        buf->over = true;
        return 0;
    }
    if (buf->len + n + 1 > buf->cap) {
        // Doubling keeps a large reply from being copied once per chunk.
        const size_t doubled = buf->cap > SIZE_MAX / 2 ? SIZE_MAX : buf->cap * 2;
        const size_t want = std::max(buf->len + n + 1, doubled);
        char *grown = static_cast<char *>(realloc(buf->data, want));
        if (!grown) {
            free(buf->data);
            buf->data = nullptr;
            buf->len = 0;
            buf->cap = 0;
            return 0;
        }
        buf->data = grown;
        buf->cap = want;
    }
    memcpy(buf->data + buf->len, chunk, n);
    buf->len += n;
    buf->data[buf->len] = '\0';
    return n;
} catch (...) {
    return PKG_ESCAPED(size_t(0));  // the transfer stops
}

// Heap buffer of the encoded parameters; libcurl keeps a pointer to a POST body.
struct ParamBuffer {
    Util::Owner<char *, &free> data;
    int size = 0;
    bool alloc() {
        data.reset(static_cast<char *>(calloc(1, kParamBufSize)));
        size = data ? kParamBufSize : 0;
        return static_cast<bool>(data);
    }
};

// Gives def when the key is missing or empty, or when its text is not wholly a number that fits; 0
// is a valid value and is returned.
uint64_t limitValue(const char *key, uint64_t def) {
    char buf[32] = {0};
    if (TLIBCFileGetKeyValue(Server::kDownloadLimitsFile, key, buf, sizeof buf) <= 0 || !buf[0])
        return def;
    char *end = nullptr;
    errno = 0;
    const unsigned long long v = strtoull(buf, &end, 10);
    // strtoull accepts a minus sign and wraps the result, so -1 would turn into the largest limit
    // there is.
    if (errno != 0 || *end != '\0' || buf[0] == '-') {
        PKG_LOG("%s:%d Ignoring %s=%s in %s", key, buf, Server::kDownloadLimitsFile);
        return def;
    }
    return v;
}

// Redirects go to http or https only, and a transfer begun over https stays on it.
bool limitProtocols(CURL *curl, const char *url) {
    const bool secure = strncasecmp(url, "https:", 6) == 0;
    CURLcode rc = curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    if (rc == CURLE_OK)
        rc = curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, secure ? "https" : "http,https");
    if (rc != CURLE_OK) {
        PKG_LOG("%s:%d Failed to set curl opt error:(%d)%s", rc, curl_easy_strerror(rc));
        return false;
    }
    return true;
}

}  // namespace

namespace Server {

const char kDownloadLimitsFile[] = "/usr/tavo/etc/packages/<download_limits>";

DownloadLimits ReadDownloadLimits() {
    DownloadLimits l;
    l.replyBytes = limitValue("reply_max_size", 32ull << 20);
    l.imageBytes = limitValue("image_max_size", 10ull << 20);
    l.packageMargin = limitValue("package_size_margin", 1ull << 20);
    l.packageBytes = limitValue("package_max_size", 4ull << 30);
    const uint64_t stall = limitValue("transfer_stall_time", 60);
    // Only 1 to 86399 seconds are taken. 0 would turn libcurl's stall check off, and the upper
    // bound also keeps the value within long.
    l.stallSeconds = stall > 0 && stall < 86400 ? static_cast<long>(stall) : 60;
    return l;
}

// Called back by curl: nothing may be thrown through it.
size_t WriteToSink(char *data, size_t size, size_t nmemb, void *userp) try {
    FileSink *sink = static_cast<FileSink *>(userp);
    const size_t n = size * nmemb;
    if (sink->cap > 0 && sink->written + n > sink->cap) {
        sink->over = true;
        return 0;
    }
    const size_t w = fwrite(data, 1, n, sink->fp);
    sink->written += w;
    return w;
} catch (...) {
    return PKG_ESCAPED(size_t(0));  // the transfer stops
}

// libcurl checks this against the length the server announces; a body without one is caught by the
// count in the write callbacks.
void LimitBody(CURL *curl, uint64_t cap) {
    if (cap > 0) curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(cap));
}

// overCap is tested first because a callback's refusal reaches here as CURLE_WRITE_ERROR, the same
// code a failed write to disk gives. Codes with no branch log nothing here; the caller still logs
// code and text.
void ExplainFailure(CURL *curl, const char *url, CURLcode code, bool overCap, uint64_t cap) {
    if (overCap || code == CURLE_FILESIZE_EXCEEDED) {
        PKG_LOG("%s:%d Failed to download %s: the reply is larger than %llu bytes", url,
                (unsigned long long)cap);
    } else if (code == CURLE_UNSUPPORTED_PROTOCOL) {
        char *to = nullptr;
        curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &to);
        PKG_LOG("%s:%d Failed to download %s: refused the redirect to %s", url, to ? to : "");
    } else if (code == CURLE_OPERATION_TIMEDOUT) {
        PKG_LOG("%s:%d Failed to download %s: the transfer stalled or timed out", url);
    } else if (code == CURLE_PARTIAL_FILE) {
        PKG_LOG("%s:%d Failed to download %s: the transfer ended short of its length", url);
    }
}

// Global init is done before the handle is made. A second call keeps it and replaces only the
// handle. After a false return the handle may still be set, and the destructor frees it.
bool CurlTransfer::open(const char *url) {
    if (!global_) global_.emplace();
    curl_.reset(curl_easy_init());
    if (!curl_) {
        PKG_LOG("%s:%d Failed to init curl.");
        return false;
    }
    if (!PMSCurlSetupConfig(curl_.get(), url)) {
        PKG_LOG("%s:%d Failed to set curl.");
        return false;
    }
    return true;
}

// *buf must already hold a terminated string, which the zeroed block of ParamBuffer does. No keys
// gives true with the buffer unchanged. A failure part-way leaves the pairs added so far.
bool CurlEncodeParams(CURL *curl, TLIBSZHASH *params, char **buf, int *size) {
    Util::SzList keys(1024);
    if (!keys) return false;
    PTLIBSZHASH hash = params;
    int n = TLIBCSzHashEnumKey(hash, keys.addr());
    if (n < 0) return false;
    for (int i = 0; i < n; ++i) {
        const char *key = TLIBCSzListGet(keys.get(), i);
        const char *value = key ? TLIBCSzHashGetValue(hash, key) : nullptr;
        if (!value) {
            PKG_LOG("%s:%d No value for hash key (%s)[0x%04X %s:%d]", key ? key : "", PKG_ERR_ARGS);
            return false;
        }
        char *escaped = curl_easy_escape(curl, value, 0);
        if (!escaped) {
            PKG_LOG("%s:%d URL encoding failed: %s", value);
            return false;
        }
        // Stops at the first append that fails. With a=1 and b="x y" the buffer gets a=1&b=x%20y,
        // in the order the hash lists its keys.
        bool ok = (i == 0 || TLIBCStrCat(buf, size, "&") >= 0) &&
                  TLIBCStrCat(buf, size, key) >= 0 && TLIBCStrCat(buf, size, "=") >= 0 &&
                  TLIBCStrCat(buf, size, escaped) >= 0;
        curl_free(escaped);
        if (!ok) {
            PKG_LOG("%s:%d Fail to concat string");
            return false;
        }
    }
    return true;
}

bool IsRetriedCurlCode(CURLcode code) { return isRetried(code); }

}  // namespace Server

bool PMSCurlSetupConfig(CURL *curl, const char *url) try {
    if (!curl || !url) return false;

    char agent[512] = {0};
    if (TLIBHbinfoUserAgentGet("package", agent, sizeof agent) < 0) {
        PKG_LOG("%s:%d Failed to get UserAgent [0x%04X %s:%d]", PKG_ERR_ARGS);
    } else {
        CURLcode rc = curl_easy_setopt(curl, CURLOPT_USERAGENT, agent);
        if (rc != CURLE_OK) {
            PKG_LOG("%s:%d Failed to set curl opt error:(%d)%s", rc, curl_easy_strerror(rc));
            return false;
        }
    }

    CURLcode rc = curl_easy_setopt(curl, CURLOPT_URL, url);
    if (rc != CURLE_OK) {
        PKG_LOG("%s:%d Failed to set url to %s, code=%d, err=%s", url, rc, curl_easy_strerror(rc));
        return false;
    }
    rc = curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    if (rc != CURLE_OK) {
        PKG_LOG("%s:%d Failed to set %s, code=%d, err=%s", url, rc, curl_easy_strerror(rc));
        return false;
    }
    // A redirect loop must end; this libcurl follows redirects without limit by default.
    rc = curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 30L);
    if (rc != CURLE_OK)
        PKG_LOG("%s:%d Failed to set %s, code=%d, err=%s", url, rc, curl_easy_strerror(rc));
    if (!limitProtocols(curl, url)) return false;

    // Older TLS versions are broken; verification of peer and host stays on.
    struct {
        CURLoption opt;
        long value;
    } tls[] = {{CURLOPT_SSL_VERIFYPEER, 1L},
               {CURLOPT_SSL_VERIFYHOST, 2L},
               {CURLOPT_SSLVERSION, (long)CURL_SSLVERSION_TLSv1_2}};
    for (const auto &t : tls) {
        rc = curl_easy_setopt(curl, t.opt, t.value);
        if (rc != CURLE_OK) {
            PKG_LOG("%s:%d Failed to set curl opt error:(%d)%s", rc, curl_easy_strerror(rc));
            return false;
        }
    }
    rc = curl_easy_setopt(curl, CURLOPT_CAINFO, kCaBundle);
    if (rc != CURLE_OK) {
        PKG_LOG("%s:%d Failed to set curl opt error:(%d)%s", rc, curl_easy_strerror(rc));
        return false;
    }

    rc = curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 128L);
    if (rc != CURLE_OK)
        PKG_LOG("%s:%d Failed to set time-out, return value=%d, err=%s", rc,
                curl_easy_strerror(rc));
    rc = curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, Server::ReadDownloadLimits().stallSeconds);
    if (rc != CURLE_OK)
        PKG_LOG("%s:%d Failed to set time-out, return value=%d, err=%s", rc,
                curl_easy_strerror(rc));

    rc = curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 120L);
    if (rc != CURLE_OK) {
        PKG_LOG("%s:%d Failed to set time-out, return value=%d, err=%s", rc,
                curl_easy_strerror(rc));
        return false;
    }
    return true;
} catch (...) {
    return PKG_ESCAPED(false);
}

bool PMSCurlSetPostField(CURL *curl, TLIBSZHASH *params, char **buf, int *size) try {
    if (!Server::CurlEncodeParams(curl, params, buf, size)) return false;
    CURLcode rc = curl_easy_setopt(curl, CURLOPT_POSTFIELDS, *buf);
    if (rc == CURLE_OK) rc = curl_easy_setopt(curl, CURLOPT_POST, 1L);
    if (rc != CURLE_OK) {
        PKG_LOG("%s:%d Failed to set POST parameters, code=%d, err=%s", rc, curl_easy_strerror(rc));
        return false;
    }
    return true;
} catch (...) {
    return PKG_ESCAPED(false);
}

bool PMSCurlGetQueryURL(CURL *curl, const char *baseUrl, TLIBSZHASH *params, std::string &url) try {
    if (!baseUrl) return false;
    ParamBuffer buf;
    if (!buf.alloc()) {
        PKG_LOG("%s:%d Fail to allocate");
        return false;
    }
    if (!Server::CurlEncodeParams(curl, params, buf.data.addr(), &buf.size)) return false;
    url = baseUrl;
    url += strchr(baseUrl, '?') ? "&" : "?";
    url += buf.data.get();
    return true;
} catch (...) {
    return PKG_ESCAPED(false);
}

bool PMSDownloadSendRequest(const char *url, bool post, std::string &reply,
                            TLIBSZHASH *params) try {
    if (!url) return false;
    Server::CurlTransfer transfer;
    if (!transfer.open(url)) return false;
    CURL *curl = transfer.get();

    ParamBuffer buf;
    if (params) {
        if (!buf.alloc()) {
            PKG_LOG("%s:%d Fail to allocate");
            return false;
        }
        if (post) {
            if (!PMSCurlSetPostField(curl, params, buf.data.addr(), &buf.size)) {
                PKG_LOG("%s:%d %s, Failed to CurlSetPostField", url);
                return false;
            }
        } else {
            if (!Server::CurlEncodeParams(curl, params, buf.data.addr(), &buf.size)) {
                PKG_LOG("%s:%d %s, Failed to set get parameters", url);
                return false;
            }
            std::string full = url;
            full += strchr(url, '?') ? "&" : "?";
            full += buf.data.get();
            CURLcode rc = curl_easy_setopt(curl, CURLOPT_URL, full.c_str());
            if (rc == CURLE_OK) rc = curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
            if (rc != CURLE_OK) {
                PKG_LOG("%s:%d Failed to set url to %s, code=%d, err=%s", full.c_str(), rc,
                        curl_easy_strerror(rc));
                return false;
            }
        }
    }

    ReplyBuffer body;
    body.limit = Server::ReadDownloadLimits().replyBytes;
    Server::LimitBody(curl, body.limit);
    for (int attempt = 1;; ++attempt) {
        // Each attempt starts from an empty body.
        body.len = 0;
        body.over = false;
        CURLcode rc = curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, appendReply);
        if (rc != CURLE_OK) {
            PKG_LOG("%s:%d Failed to set CURLOPT_WRITEFUNCTION, return value=%d, err=%s", rc,
                    curl_easy_strerror(rc));
        } else if ((rc = curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body)) != CURLE_OK) {
            PKG_LOG("%s:%d Failed to set CURLOPT_WRITEDATA, return value=%d, err=%s", rc,
                    curl_easy_strerror(rc));
        } else if ((rc = curl_easy_perform(curl)) != CURLE_OK) {
            PKG_LOG("%s:%d Failed to curl perform, code=%d, err=%s", rc, curl_easy_strerror(rc));
        }
        if (rc == CURLE_OK) break;
        Server::ExplainFailure(curl, url, rc, body.over, body.limit);
        if (!isRetried(rc)) {
            PKG_LOG("%s:%d Failed to download %s, code=%d, err=%s", url, rc,
                    curl_easy_strerror(rc));
            return false;
        }
        sleep(1);
        if (attempt == kAttempts) {
            PKG_LOG("%s:%d Failed to download %s, code=%d, err=%s", url, rc,
                    curl_easy_strerror(rc));
            Json::Value err;
            err["success"] = false;
            err["sec"] = "common";
            err["key"] = "commfail";
            reply = Json::FastWriter().write(err);
            // FastWriter ends its text with a newline; the reply is the bare object.
            if (!reply.empty() && reply.back() == '\n') reply.pop_back();
            return false;
        }
    }

    long status = 0;
    CURLcode rc = curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    if (rc != CURLE_OK) {
        PKG_LOG("%s:%d %s, Failed to curl_easy_getinfo, code=%d, err=%s", url, rc,
                curl_easy_strerror(rc));
        return false;
    }
    if (status != 200) {
        PKG_LOG("%s:%d %s, Failed to request packages, httpResponseCode=%ld", url, status);
        return false;
    }
    if (!body.data || body.len == 0) return false;
    reply.assign(body.data, body.len);
    return true;
} catch (...) {
    return PKG_ESCAPED(false);
}

bool PMSDownloadFile(const char *url, const char *path, std::string *contentType,
                     std::string *effectiveUrl, int *timeout) try {
    if (!url || !path) {
        g_transferResult = PKG_ERR_FAILED;
        return false;
    }
    Server::CurlTransfer transfer;
    if (!transfer.open(url)) {
        g_transferResult = PKG_ERR_FAILED;
        return false;
    }
    CURL *curl = transfer.get();
    if (timeout) {
        CURLcode rc = curl_easy_setopt(curl, CURLOPT_TIMEOUT, (long)*timeout);
        if (rc != CURLE_OK)
            PKG_LOG("%s:%d Failed to set time-out, return value=%d, err=%s", rc,
                    curl_easy_strerror(rc));
    }

    Server::FileLock lock(PMSLockFile(path, true));

    const uint64_t cap = Server::ReadDownloadLimits().imageBytes;
    Server::LimitBody(curl, cap);
    for (int attempt = 1;; ++attempt) {
        FILE *fp = fopen(path, "w");
        if (!fp) {
            PKG_LOG("%s:%d faile to open %s, %m", path);
            PKG_LOG("%s:%d Failed to download %s, code=%d, err=%s", url, -1,
                    curl_easy_strerror(CURLE_WRITE_ERROR));
            g_transferResult = PKG_ERR_SERVER;
            return false;
        }
        Server::FileSink sink;
        sink.fp = fp;
        sink.cap = cap;
        CURLcode rc = curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Server::WriteToSink);
        if (rc == CURLE_OK) rc = curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
        if (rc != CURLE_OK)
            PKG_LOG("%s:%d Failed to set CURLOPT_WRITEDATA, return value=%d, err=%s", rc,
                    curl_easy_strerror(rc));
        else
            rc = curl_easy_perform(curl);
        if (fclose(fp) != 0 && rc == CURLE_OK) rc = CURLE_WRITE_ERROR;
        if (rc == CURLE_OK) break;
        Server::ExplainFailure(curl, url, rc, sink.over, cap);
        if (isRetried(rc)) {
            sleep(1);
            if (attempt < kAttempts) continue;
        }
        g_transferResult = PKG_ERR_SERVER;
        PKG_LOG("%s:%d Failed to download %s, code=%d, err=%s", url, rc, curl_easy_strerror(rc));
        return false;
    }

    long status = 0;
    CURLcode rc = curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    if (rc != CURLE_OK) {
        g_transferResult = PKG_ERR_SERVER;
        PKG_LOG("%s:%d %s, Failed to curl_easy_getinfo, code=%d, err=%s", url, rc,
                curl_easy_strerror(rc));
        return false;
    }
    if (status != 200) {
        g_transferResult = PKG_ERR_SERVER;
        PKG_LOG("%s:%d %s, Failed to request packages, httpResponseCode=%ld", url, status);
        return false;
    }
    if (contentType) {
        char *type = nullptr;
        rc = curl_easy_getinfo(curl, CURLINFO_CONTENT_TYPE, &type);
        if (rc != CURLE_OK) {
            g_transferResult = PKG_ERR_FAILED;
            PKG_LOG("%s:%d %s, err in CURLINFO_CONTENT_TYPE, code=%d, err=%s", url, rc,
                    curl_easy_strerror(rc));
            return false;
        }
        if (type) *contentType = type;
    }
    if (effectiveUrl) {
        char *eff = nullptr;
        rc = curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &eff);
        if (rc != CURLE_OK) {
            g_transferResult = PKG_ERR_FAILED;
            PKG_LOG("%s:%d %s, err in CURLINFO_EFFECTIVE_URL, code=%d, err=%s", url, rc,
                    curl_easy_strerror(rc));
            return false;
        }
        if (eff) *effectiveUrl = eff;
    }
    return true;
} catch (...) {
    return PKG_ESCAPED(false);
}

void PMSParseUrlToFileName(const std::string &url, std::string &name) try {
    size_t slash = url.rfind('/');
    if (slash == std::string::npos) {
        name.clear();
        return;
    }
    name = url.substr(slash + 1);
    size_t q = name.find('?');
    if (q != std::string::npos) name.erase(q);
} catch (...) {
    PKG_ESCAPED_VOID();
}

int PMSLockFile(const char *path, bool exclusive) try {
    if (!path) return -1;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fd;
    while (flock(fd, exclusive ? LOCK_EX : LOCK_SH) != 0) {
        if (errno != EINTR) break;
    }
    return fd;
} catch (...) {
    return PKG_ESCAPED(-1);
}

void PMSUnlockFile(int fd) try {
    if (fd < 0) return;
    flock(fd, LOCK_UN);
    close(fd);
} catch (...) {
    PKG_ESCAPED_VOID();
}

PKG_ERRCODE getResult() try { return g_transferResult; } catch (...) {
    return PKG_ESCAPED(PKG_ERR_FAILED);
}

}  // namespace TAVOPackageTool
