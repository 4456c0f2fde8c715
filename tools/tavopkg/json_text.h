#pragma once

// JSON text as the tool prints it, in the layout of jsoncpp's styled writer with two-space
// indentation (scripts and tests read that layout), written by the tool so that a string's bytes
// that are not valid UTF-8 are escaped (each as \u00XX, the byte read as Latin-1) and strict
// parsers accept every answer. Values are written in order as they come: a long listing is not
// built as a tree first.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace Json {
class Value;
}

namespace tavocli {

class JsonText {
  public:
    explicit JsonText(std::string &out) : out_(out) {}

    // A whole value; its object members in jsoncpp's order (sorted by name).
    void value(const Json::Value &v);
    // An object's members are written as key() then their value.
    void beginObject();
    void key(std::string_view name);
    void endObject();
    void beginArray();
    void endArray();
    void string(std::string_view s);
    void boolean(bool b);
    void integer(int64_t n);
    void null();

  private:
    struct Frame {
        bool array;
        bool opened = false;
        int count = 0;
    };
    void scalar(std::string_view text);
    void startValue();
    void endValue();
    void open(Frame &f);
    void newline(size_t depth);

    std::string &out_;
    std::vector<Frame> frames_;
    bool indented_ = true;
};

// s as a JSON string, quotes included, appended to out.
void AppendJsonString(std::string &out, std::string_view s);

// Writes text to standard output as it is, after what the stream holds, in as few writes as the
// system takes (the stream is line-buffered for progress lines: through it an answer went out a
// line at a time). A reader that went away (a closed pipe) ends the answer.
void WriteStdout(std::string_view text);

}  // namespace tavocli
