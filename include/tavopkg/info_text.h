#pragma once

// The text rules of key="value" files as authors write them (INFO, the dependency files): what
// the system's reader takes otherwise than the author meant. The package-file diagnosis and the
// package-folder lint both check INFO with these, each in its own words.

#include <string>
#include <vector>

#include "tavopkg/export.h"

namespace TAVOPackageTool {

enum class KeyTextFault {
    ByteOrderMark,       // INFO begins with a UTF-8 byte-order mark, read as part of the first key
    CarriageReturn,      // the line ends in CR, which the value keeps
    ControlCharacter,    // another control character in the line (text: that character)
    BlankLine,           // the line holds only blanks
    NotKeyLine,          // no "=" in the line (text: the line)
    NoKey,               // nothing before "="
    BlanksAroundEquals,  // blanks around "=" (text: the key as the system reads it)
    SingleQuotes,        // the value is in single quotes, which it keeps
    OpenQuote,           // the value opens a double quote that it does not close
    MissingKey,          // a key every package needs is not there (line 0)
    EmptyKey,            // a key every package needs is empty
    IllegalName,         // the package name is not legal (text: why)
    QuoteThenBlanks,     // blanks follow the closing quote, so the quotes stay in the value
    ValueOverLines,      // a quoted value goes on over the next lines (text: how many in all);
                         // the system reads the first line alone, with its opening quote
    NulByte,             // a NUL byte, where the system's reader ends the value
    Utf16,               // the text is UTF-16, not UTF-8 (line 1; nothing else is checked)
};

struct KeyTextFinding {
    KeyTextFault fault;
    int line = 0;     // 1-based; 0 for the file as a whole
    std::string key;  // the key the finding is about, as the author meant it; may be empty
    std::string text;
};

// One key line as the author meant it: blanks around "=" dropped, the quotes taken off.
struct KeyTextLine {
    std::string key;
    std::string value;
    int line = 0;
    bool misread = false;  // the system reads another key or another value from it
};

// What a whole INFO text holds: the findings in line order (those about the file as a whole
// last) and every key line.
struct InfoTextCheck {
    std::vector<KeyTextFinding> findings;
    std::vector<KeyTextLine> lines;
    int crLines = 0;  // how many lines end in CR
};

// The keys every package's INFO needs: package, version, description, maintainer.
TAVOPKG_API const std::vector<std::string> &PMSRequiredInfoKeys();

// Checks an INFO text: UTF-16, the byte-order mark, NUL bytes, each line as PMSCheckLineChars and
// PMSSplitKeyLine check it, values over lines, the required keys, and the package name
// (PMSNameProblem with ":/<>=").
TAVOPKG_API InfoTextCheck PMSCheckInfoText(const std::string &text);

// Checks the characters of line n: a CR at its end (dropped from line, so that the other
// checks see the line the author meant) and the first other control character.
TAVOPKG_API void PMSCheckLineChars(int n, std::string &line, std::vector<KeyTextFinding> &out);

// Splits line n, neither empty nor a comment, into key and value as the author meant them,
// reporting what the system reads otherwise. False when the line holds no key at all; true
// with read.misread set when the system reads another key or value from it.
TAVOPKG_API bool PMSSplitKeyLine(int n, const std::string &line, std::vector<KeyTextFinding> &out,
                                 KeyTextLine &read);

// Why value cannot be a name for a key whose names must hold none of illegal (":/<>=" for
// package, ":/" for lmxuidir): the loader's rule (PMSIllegalNameReason), naming the character
// found, a control character in it, or a blank at its start or end (which the system keeps, so
// that it names another package than meant); empty when it is legal.
TAVOPKG_API std::string PMSNameProblem(const std::string &value, const char *illegal);

}  // namespace TAVOPackageTool
