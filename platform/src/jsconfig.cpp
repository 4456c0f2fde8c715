/*
 * Gathers the JSON "config" file of each entry in the third-party directory into one object keyed
 * by entry name. Parse has to run first: until then GetJSConfigs gives an empty object.
 */
#include <dirent.h>

#include <memory>
#include <string>

#include "internal.h"
#include "tavoplatform/misc.h"

using namespace tavoplat;

static const char kThirdPartyDir[] = "/usr/tavo/tavoman/webman/3rdparty";

namespace TAVO {
namespace THB {

JSConfigParser::JSConfigParser(const std::string &lang)
    : m_lang(lang), m_configs(Json::objectValue) {}

// Starts afresh on each call, dropping earlier results. False means either that the directory
// could not be opened or that no entry gave a usable object.
bool JSConfigParser::Parse() {
    m_configs = Json::Value(Json::objectValue);
    DIR *d = opendir(kThirdPartyDir);
    if (!d) return false;
    bool any = false;
    while (struct dirent *e = readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        std::string text;
        // A plain file, or a directory without a config, fails to read here and is passed over.
        if (!readFile(std::string(kThirdPartyDir) + "/" + name + "/config", text)) continue;
        Json::CharReaderBuilder b;
        Json::Value v;
        std::string errs;
        std::unique_ptr<Json::CharReader> r(b.newCharReader());
        // A broken file is one group less, not a failed desktop.
        if (!r->parse(text.data(), text.data() + text.size(), &v, &errs) || !v.isObject()) continue;
        m_configs[name] = v;
        any = true;
    }
    closedir(d);
    return any;
}

Json::Value JSConfigParser::GetJSConfigs() const { return m_configs; }

}  // namespace THB
}  // namespace TAVO
