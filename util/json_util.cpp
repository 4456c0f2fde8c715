#include "tavopkg/json_util.h"

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>

namespace TAVOPackageTool {

namespace {

// Deep enough for every real document, shallow enough that hostile nesting
// cannot exhaust the stack.
const int kMaxDepth = 1000;

bool parse(Json::Value &value, const char *begin, const char *end) {
    Json::CharReaderBuilder builder;
    builder["collectComments"] = false;
    builder["stackLimit"] = kMaxDepth;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value parsed;
    std::string errs;
    try {
        if (!reader->parse(begin, end, &parsed, &errs)) return false;
    } catch (...) {
        return false;
    }
    value.swap(parsed);
    return true;
}

}  // namespace

bool fromString(Json::Value &value, const std::string &text) {
    return parse(value, text.data(), text.data() + text.size());
}

bool fromFile(Json::Value &value, const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream ss;
    ss << in.rdbuf();
    if (in.bad()) return false;
    return fromString(value, ss.str());
}

std::string toString(const Json::Value &value) {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    builder["emitUTF8"] = true;
    return Json::writeString(builder, value);
}

bool toFile(const Json::Value &value, const std::string &path) {
    const std::string tmp = path + ".tmp." + std::to_string(getpid());
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        if (!out) return false;
        out << toString(value);
        out.flush();
        if (!out) {
            out.close();
            unlink(tmp.c_str());
            return false;
        }
    }
    if (rename(tmp.c_str(), path.c_str()) != 0) {
        unlink(tmp.c_str());
        return false;
    }
    return true;
}

}  // namespace TAVOPackageTool
