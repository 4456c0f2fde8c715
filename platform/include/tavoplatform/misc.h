#pragma once

// System identity, event log, mail, schedules, hidden entries, Base64, web settings
// and the desktop application configuration.

#include <json/json.h>
#include <stddef.h>
#include <tavoplatform/error.h>
#include <tavoplatform/hash.h>

#include <string>

extern "C" {

// The maker's server configuration (4096 bytes; the base URL comes first).
typedef struct _tag_TAVOMYHBSERVERCONFIG {
    char szServerUrl[2048];
    char szReserved[2048];
} TAVOMYHBSERVERCONFIG, *PTAVOMYHBSERVERCONFIG;

// A job of the system scheduler; days bit 0 is Sunday to bit 6 Saturday.
typedef struct _tag_TAVOSCHEDULE {
    unsigned int weekDays;  // day mask
    int hour;               // hour of the run
    int lastHour;           // last hour of a repeated run (same as hour for one run a day)
    int minute;             // minute of the run
    int repeatMinutes;      // unused here
    int repeatHours;        // unused here
    char szCommand[1024];   // the command line; also the job's identity
} TAVOSCHEDULE, *PTAVOSCHEDULE;

// Fills cfg with the package server base URL ("package_server" of /etc.defaults/tavoinfo.conf); 0,
// or -1.
TAVOPLATFORM_API int TAVOMYHBServerConfigGet(PTAVOMYHBSERVERCONFIG cfg);
// 1 on a model without data volumes, else 0.
TAVOPLATFORM_API int TLIBCIsPocketBox(void);
// 1 when swap is enabled on the swap device or file name, else 0.
TAVOPLATFORM_API int TAVOIsSwapEnable(const char *name);
// Writes the system's user-agent text for component into buf (size bytes); its length, or -1.
TAVOPLATFORM_API int TLIBHbinfoUserAgentGet(const char *component, char *buf, int size);
// Replaces the text in the growable buffer *pBuf (of *pSize bytes, as TLIBCStrCat) with the
// device token made from it: 32 lowercase hexadecimal digits; 0, or -1.
TAVOPLATFORM_API int TAVOHbtokenGenerateToken(char **pBuf, int *pSize);
// Adds one entry to the system event log with up to four parameters (null: empty); 0, or -1.
TAVOPLATFORM_API int TAVOLogSet1(int type, int level, unsigned int event, const char *p1,
                                 const char *p2, const char *p3, const char *p4);
// Queues the mail of template tmpl with the key/values of params, without waiting; 0, or -1.
TAVOPLATFORM_API int TAVOMailSendMessageWithoutBlock(const char *tmpl, PTLIBSZHASH params,
                                                     int flags, int reserved);
// Sets the scheduler job of sched->szCommand (replacing an earlier one of that command); 0, or -1.
TAVOPLATFORM_API int TAVOScheduleSet(const TAVOSCHEDULE *sched, int flags);
// Removes the scheduler job of command (a missing job is fine); 0, or -1.
TAVOPLATFORM_API int TAVOScheduleRemove(const char *command);
// Non-zero when name is reserved for the platform's hidden metadata directories.
TAVOPLATFORM_API int TAVOEAIsHiddenDir(const char *name);
// Non-zero when name is one of the platform's hidden metadata entries.
TAVOPLATFORM_API int TAVOEAIsHiddenFile(const char *name);
// Decodes len bytes of Base64 text into out; *pLen holds out's size on entry and the
// decoded byte count on return; non-zero on success, 0 on failure.
TAVOPLATFORM_API int TAVOEncodingBase64Decode(const char *text, int len, unsigned char *out,
                                              int *pLen);
// Encodes len bytes as one line of Base64 text in a malloc'ed string (free() it); null on failure.
TAVOPLATFORM_API char *SzBase64EncodeFull(const unsigned char *data, size_t len);
}

// The web server settings of the system.
class TAVOPLATFORM_API TavoConf {
  public:
    // The ports of /etc/tavoinfo.conf, read when constructed; a missing key reads 0.
    struct TAVOPLATFORM_API Info {
        Info();
        int admin_port;
        int secure_admin_port;
        int httpport;
    };
};

namespace WebUtils {
// True when some port from first to last is taken for protocol ("tcp", "udp", or a service
// name, checked as TCP): it cannot be bound on 0.0.0.0 or is reserved by the system.
TAVOPLATFORM_API bool IsPortConflict(const std::string &protocol, int first, int last);
}  // namespace WebUtils

namespace TAVO {
namespace THB {

// The desktop application configuration: one group per desktop package link.
class TAVOPLATFORM_API JSConfigParser {
  public:
    // lang: the language code of the texts (the configuration itself is the same for all).
    explicit JSConfigParser(const std::string &lang);
    // Reads every /usr/tavo/tavoman/webman/3rdparty/*/config; false when none could be read.
    bool Parse();
    // An object of groups (named after their directories), each the JSON of its config file.
    Json::Value GetJSConfigs() const;

  private:
    std::string m_lang;
    Json::Value m_configs;
};

}  // namespace THB
}  // namespace TAVO
