/*
 * Records events and outgoing mails as log records instead of delivering them. Both functions
 * build one text, hand it to appendRecord, and answer 0, or -1 after setErr.
 */
#include <json/json.h>
#include <stdio.h>

#include <string>

#include "internal.h"
#include "tavoplatform/misc.h"

using namespace tavoplat;

static const char kSrc[] = "eventlog";

extern "C" {

int TAVOLogSet1(int type, int level, unsigned int event, const char *p1, const char *p2,
                const char *p3, const char *p4) {
    // With both numbers at their widest the head takes 60 characters, so it is not cut off.
    char head[96];
    snprintf(head, sizeof(head), "type=%d level=%d event=0x%08X params=[", type, level, event);
    std::string line = head;
    // A null parameter still keeps its place between the bars, so the position of the others tells
    // which they are.
    line += std::string(p1 ? p1 : "") + "|" + (p2 ? p2 : "") + "|" + (p3 ? p3 : "") + "|" +
            (p4 ? p4 : "") + "]";
    if (!appendRecord("events.log", line)) {
        setErr(kErrSystem, kSrc, __LINE__);
        return -1;
    }
    return 0;
}

int TAVOMailSendMessageWithoutBlock(const char *tmpl, PTLIBSZHASH params, int /*flags*/,
                                    int /*reserved*/) {
    if (!tmpl || !*tmpl) {
        setErr(kErrInvalid, kSrc, __LINE__);
        return -1;
    }
    Json::Value rec(Json::objectValue);
    rec["template"] = tmpl;
    Json::Value values(Json::objectValue);
    if (params)
        for (int i = 0; i < params->nItem; ++i) values[params->ppszKey[i]] = params->ppszValue[i];
    // Without a hash, params is still written, as an object with no members.
    rec["params"] = values;
    Json::StreamWriterBuilder w;
    w["indentation"] = "";
    if (!appendRecord("mail.log", Json::writeString(w, rec))) {
        setErr(kErrSystem, kSrc, __LINE__);
        return -1;
    }
    return 0;
}
}
