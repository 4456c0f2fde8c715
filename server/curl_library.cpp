// libcurl, loaded at the first transfer instead of at every start of a program that links the
// library: libcurl and the thirty libraries it needs (TLS, Kerberos, LDAP, IDN) took most of
// the start of a command that never talks to a server. These are the entry points the
// transport calls, with libcurl's own names and meaning; they stay local to the library.

#include <curl/curl.h>
#include <dlfcn.h>
#include <stdarg.h>

#include "util/log.h"

static const char kLogSource[] = "pkgcurltool";

namespace {

// The name libcurl's interface has had since 7.16.
const char kLibcurl[] = "libcurl.so.4";

struct Libcurl {
    bool loaded = false;
    CURLcode (*globalInit)(long) = nullptr;
    void (*globalCleanup)() = nullptr;
    CURL *(*easyInit)() = nullptr;
    void (*easyCleanup)(CURL *) = nullptr;
    CURLcode (*easySetopt)(CURL *, CURLoption, ...) = nullptr;
    CURLcode (*easyGetinfo)(CURL *, CURLINFO, ...) = nullptr;
    CURLcode (*easyPerform)(CURL *) = nullptr;
    const char *(*easyStrerror)(CURLcode) = nullptr;
    char *(*easyEscape)(CURL *, const char *, int) = nullptr;
    void (*free)(void *) = nullptr;
};

template <typename F>
bool bind(void *lib, const char *name, F &fn) {
    fn = reinterpret_cast<F>(dlsym(lib, name));
    return fn != nullptr;
}

Libcurl load() {
    Libcurl c;
    // Never unloaded: a handle of it may live as long as the process.
    void *lib = dlopen(kLibcurl, RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        const char *why = dlerror();
        PKG_LOG("%s:%d Failed to load %s: %s; no transfer can be made", kLibcurl,
                why ? why : "unknown error");
        return c;
    }
    c.loaded = bind(lib, "curl_global_init", c.globalInit) &&
               bind(lib, "curl_global_cleanup", c.globalCleanup) &&
               bind(lib, "curl_easy_init", c.easyInit) &&
               bind(lib, "curl_easy_cleanup", c.easyCleanup) &&
               bind(lib, "curl_easy_setopt", c.easySetopt) &&
               bind(lib, "curl_easy_getinfo", c.easyGetinfo) &&
               bind(lib, "curl_easy_perform", c.easyPerform) &&
               bind(lib, "curl_easy_strerror", c.easyStrerror) &&
               bind(lib, "curl_easy_escape", c.easyEscape) && bind(lib, "curl_free", c.free);
    if (!c.loaded) PKG_LOG("%s:%d %s lacks a function the transport calls", kLibcurl);
    return c;
}

// Loaded once, by whichever thread asks first.
const Libcurl &libcurl() {
    static const Libcurl c = load();
    return c;
}

}  // namespace

extern "C" {

CURLcode curl_global_init(long flags) {
    const Libcurl &c = libcurl();
    return c.loaded ? c.globalInit(flags) : CURLE_FAILED_INIT;
}

void curl_global_cleanup(void) {
    const Libcurl &c = libcurl();
    if (c.loaded) c.globalCleanup();
}

CURL *curl_easy_init(void) {
    const Libcurl &c = libcurl();
    return c.loaded ? c.easyInit() : nullptr;
}

void curl_easy_cleanup(CURL *curl) {
    const Libcurl &c = libcurl();
    if (c.loaded && curl) c.easyCleanup(curl);
}

// The option's number tells the type of its one argument, as libcurl reads it.
CURLcode curl_easy_setopt(CURL *curl, CURLoption option, ...) {
    const Libcurl &c = libcurl();
    if (!c.loaded) return CURLE_FAILED_INIT;
    va_list ap;
    va_start(ap, option);
    CURLcode rc;
    // curl_off_t is long on 64-bit systems only, so the first and third branch differ elsewhere.
    if (option < CURLOPTTYPE_OBJECTPOINT) {  // NOLINT(bugprone-branch-clone)
        rc = c.easySetopt(curl, option, va_arg(ap, long));
    } else if (option >= CURLOPTTYPE_FUNCTIONPOINT && option < CURLOPTTYPE_OFF_T) {
        rc = c.easySetopt(curl, option, va_arg(ap, void (*)()));
    } else if (option >= CURLOPTTYPE_OFF_T && option < CURLOPTTYPE_BLOB) {
        rc = c.easySetopt(curl, option, va_arg(ap, curl_off_t));
    } else {
        // Objects, strings, lists, callbacks' data and blobs.
        rc = c.easySetopt(curl, option, va_arg(ap, void *));
    }
    va_end(ap);
    return rc;
}

// Every kind of information is answered through a pointer.
CURLcode curl_easy_getinfo(CURL *curl, CURLINFO info, ...) {
    const Libcurl &c = libcurl();
    if (!c.loaded) return CURLE_FAILED_INIT;
    va_list ap;
    va_start(ap, info);
    void *out = va_arg(ap, void *);
    va_end(ap);
    return c.easyGetinfo(curl, info, out);
}

CURLcode curl_easy_perform(CURL *curl) {
    const Libcurl &c = libcurl();
    return c.loaded ? c.easyPerform(curl) : CURLE_FAILED_INIT;
}

const char *curl_easy_strerror(CURLcode code) {
    const Libcurl &c = libcurl();
    return c.loaded ? c.easyStrerror(code) : "libcurl could not be loaded";
}

char *curl_easy_escape(CURL *curl, const char *text, int length) {
    const Libcurl &c = libcurl();
    return c.loaded ? c.easyEscape(curl, text, length) : nullptr;
}

void curl_free(void *p) {
    const Libcurl &c = libcurl();
    if (c.loaded) c.free(p);
}

}  // extern "C"
