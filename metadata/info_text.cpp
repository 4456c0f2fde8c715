// The text rules of key="value" files as authors write them. The system's reader takes a line
// as it stands: no blank is trimmed, only double quotes wrapping the whole value are taken off,
// and a CR at the end stays in the value. What it would take otherwise than meant is found here.

#include "tavopkg/info_text.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>

#include "tavopkg/info_file.h"
#include "util/barrier.h"

static const char kLogSource[] = "pkgtool";

namespace TAVOPackageTool {

namespace {

// A CR is not a blank here; PMSCheckLineChars deals with it. The set must stay the same as the one
// trimmed() searches for.
bool isBlank(char c) { return c == ' ' || c == '\t'; }

std::string trimmed(const std::string &s) {
    const size_t b = s.find_first_not_of(" \t");
    if (b == std::string::npos) return std::string();
    // Both ends are inclusive, hence the + 1: for "  a b " the first is 2 and the last 4, so 3
    // characters are kept.
    return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

void add(std::vector<KeyTextFinding> &out, KeyTextFault fault, int line, const std::string &key,
         const std::string &text = std::string()) {
    KeyTextFinding f;
    f.fault = fault;
    f.line = line;
    f.key = key;
    f.text = text;
    out.push_back(f);
}

}  // namespace

const std::vector<std::string> &PMSRequiredInfoKeys() try {
    static const std::vector<std::string> keys = {"package", "version", "description",
                                                  "maintainer"};
    return keys;
} catch (...) {
    PKG_ESCAPED_VOID();
    // The function returns a reference, so the empty fallback must outlive the call too.
    static const std::vector<std::string> kNone;
    return kNone;
}

// An empty result means that no problem was found; otherwise the text is the reason to show.
std::string PMSNameProblem(const std::string &value, const char *illegal) try {
    if (const char *why = PMSIllegalNameReason(value.c_str(), illegal)) {
        // Names the first offending character instead of the general reason. "." and ".." keep the
        // general one, since there the whole name is at fault.
        const size_t bad = illegal ? value.find_first_of(illegal) : std::string::npos;
        if (bad != std::string::npos && value != "." && value != "..")
            return std::string("it contains '") + value[bad] + "' (none of " + illegal +
                   " is allowed)";
        return why;
    }
    // Taken as unsigned so that UTF-8 bytes from 0x80 up pass; as signed char they would be
    // negative and count as below 0x20.
    for (unsigned char c : value)
        if (c < 0x20 || c == 0x7f) return "it holds a control character";
    // front() and back() need at least one character, so an empty name must have left through the
    // reason check above.
    if (isBlank(value.front()) || isBlank(value.back()))
        return "it begins or ends with a blank, which becomes part of the name";
    return std::string();
} catch (...) {
    return PKG_ESCAPED(std::string());
}

// Changes line in place: CRs at its end are cut off so that the later quote checks see the real
// last character. "a=1\r\r" becomes "a=1" with one finding.
void PMSCheckLineChars(int n, std::string &line, std::vector<KeyTextFinding> &out) try {
    if (!line.empty() && line.back() == '\r') {
        while (!line.empty() && line.back() == '\r') line.pop_back();
        add(out, KeyTextFault::CarriageReturn, n, std::string());
    }
    for (unsigned char c : line) {
        // A tab is below 0x20 and so is reported here, as is a CR in the middle of the line. The
        // first such character ends the check, which keeps it to one finding a line.
        if (c < 0x20 || c == 0x7f) {
            add(out, KeyTextFault::ControlCharacter, n, std::string(),
                std::string(1, static_cast<char>(c)));
            return;
        }
    }
} catch (...) {
    PKG_ESCAPED_VOID();
}

// False means that no key could be taken from the line. A line with faulty blanks or quotes still
// gives true, with misread set and the value as it was probably meant.
bool PMSSplitKeyLine(int n, const std::string &line, std::vector<KeyTextFinding> &out,
                     KeyTextLine &read) try {
    read = KeyTextLine();
    read.line = n;
    if (!line.empty() && std::all_of(line.begin(), line.end(), [](char c) { return c == ' '; })) {
        add(out, KeyTextFault::BlankLine, n, std::string());
        return false;
    }
    // The first '=' divides the line, so later ones stay in the value, as in helpurl="x?a=b".
    const size_t eq = line.find('=');
    if (eq == std::string::npos) {
        add(out, KeyTextFault::NotKeyLine, n, std::string(), line);
        return false;
    }
    const std::string key = line.substr(0, eq);
    std::string value = line.substr(eq + 1);
    if (key.empty()) {
        add(out, KeyTextFault::NoKey, n, std::string());
        return false;
    }
    read.key = trimmed(key);
    // For version = "1" the key is "version " and the value begins with a blank. Trimming the
    // value here lets the quote checks below see its opening quote, and misread stays set although
    // the value comes out as 1.
    if (isBlank(key.front()) || isBlank(key.back()) || (!value.empty() && isBlank(value[0]))) {
        add(out, KeyTextFault::BlanksAroundEquals, n, read.key, key);
        read.misread = true;
        value = trimmed(value);
    }
    if (value.size() >= 2 && value[0] == '\'') {
        add(out, KeyTextFault::SingleQuotes, n, read.key);
        read.misread = true;
        // Without a closing single quote the opening one stays in the value.
        if (value.back() == '\'') value = value.substr(1, value.size() - 2);
    } else if (!value.empty() && value[0] == '"') {
        // The value without its trailing blanks, to tell a quote closed too early from one left
        // open: "a" followed by two blanks is 5 characters, closed is 3, and the value becomes a.
        const std::string closed = value.substr(0, value.find_last_not_of(" \t") + 1);
        if (closed.size() >= 2 && closed.back() == '"' && closed.size() < value.size()) {
            add(out, KeyTextFault::QuoteThenBlanks, n, read.key);
            read.misread = true;
            value = closed.substr(1, closed.size() - 2);
        } else if (value.size() < 2 || value.back() != '"') {
            // Also reached by a lone double quote, whose value becomes empty. PMSCheckInfoText
            // looks for this finding to know that the value may go on over the next lines.
            add(out, KeyTextFault::OpenQuote, n, read.key);
            read.misread = true;
            value.erase(0, 1);
        } else {
            value = value.substr(1, value.size() - 2);
        }
    }
    read.value = value;
    return true;
} catch (...) {
    return PKG_ESCAPED(false);
}

namespace {

// UTF-16 text: a byte-order mark of its own, or an ASCII text with a NUL beside every letter.
bool isUtf16(const std::string &text) {
    if (text.compare(0, 2, "\xff\xfe") == 0 || text.compare(0, 2, "\xfe\xff") == 0) return true;
    if (text.size() < 4) return false;
    size_t evenNul = 0, oddNul = 0;
    // Looks at no more than 256 bytes, rounded down to whole pairs so that text[i + 1] stays
    // inside the sample.
    const size_t n = std::min<size_t>(text.size(), 256) & ~size_t(1);
    for (size_t i = 0; i < n; i += 2) {
        evenNul += text[i] == '\0';
        oddNul += text[i + 1] == '\0';
    }
    // True when three quarters of the pairs have their NUL on the same side: of 256 bytes there
    // are 128 pairs, and 96 are enough.
    return evenNul * 4 >= n * 3 / 2 || oddNul * 4 >= n * 3 / 2;
}

}  // namespace

InfoTextCheck PMSCheckInfoText(const std::string &text) try {
    InfoTextCheck c;
    // Nothing else is checked in such a text, since nearly every line would only add NUL findings.
    if (isUtf16(text)) {
        add(c.findings, KeyTextFault::Utf16, 1, std::string());
        return c;
    }
    size_t pos = 0;
    if (text.compare(0, 3, "\xef\xbb\xbf") == 0) {
        add(c.findings, KeyTextFault::ByteOrderMark, 1, std::string());
        pos = 3;
    }
    // Lines whose key the system reads with blanks: for it they do not hold the key.
    std::vector<bool> keyRead;
    int n = 0;
    bool openQuote = false;  // the last key line opened a quote it did not close
    int continued = 0;       // lines since then that hold no key (none is empty or a comment)
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string::npos) nl = text.size();
        std::string line = text.substr(pos, nl - pos);
        pos = nl + 1;
        ++n;
        const size_t nul = line.find('\0');
        if (nul != std::string::npos) {
            add(c.findings, KeyTextFault::NulByte, n, std::string());
            // Cut before the line checks, so a CR or control character behind the NUL is not
            // reported.
            line.erase(nul);  // what the system reads of the line
        }
        const size_t before = c.findings.size();
        PMSCheckLineChars(n, line, c.findings);
        // Works because PMSCheckLineChars adds its CR finding ahead of a control character
        // finding.
        if (c.findings.size() > before && c.findings[before].fault == KeyTextFault::CarriageReturn)
            ++c.crLines;
        if (line.empty() || line[0] == '#') continue;
        KeyTextLine read;
        const size_t split = c.findings.size();
        // A line with '=' is read as a key line even while a quote is open; the OpenQuote finding
        // then stays as it is.
        if (openQuote && line.find('=') == std::string::npos) {
            // The rest of a quoted value that began on an earlier line.
            ++continued;
            const bool closes = !line.empty() && line.back() == '"';
            if (closes) {
                // The quote did close, so the earlier finding is turned into ValueOverLines with
                // the number of lines counted: a value begun on one line and closed two lines on
                // gives "3". c.lines.back() is the line that opened the quote, since openQuote is
                // set just before that line is stored.
                for (KeyTextFinding &f : c.findings)
                    if (f.fault == KeyTextFault::OpenQuote && f.line == c.lines.back().line) {
                        f.fault = KeyTextFault::ValueOverLines;
                        f.text = std::to_string(continued + 1);
                    }
                openQuote = false;
            }
            continue;
        }
        continued = 0;
        if (!PMSSplitKeyLine(n, line, c.findings, read)) continue;
        openQuote = false;
        for (size_t i = split; i < c.findings.size(); ++i)
            openQuote = openQuote || c.findings[i].fault == KeyTextFault::OpenQuote;
        bool blanks = false;
        for (size_t i = split; i < c.findings.size(); ++i)
            blanks = blanks || c.findings[i].fault == KeyTextFault::BlanksAroundEquals;
        c.lines.push_back(read);
        // Must grow together with c.lines, as last() uses one index for both.
        keyRead.push_back(!blanks);
    }
    // Searches from the end, so the last line of a repeated key counts. With wellRead, lines with
    // faulty quotes are passed over as well. The pointer stays valid because c.lines no longer
    // changes.
    auto last = [&](const std::string &key, bool wellRead) -> const KeyTextLine * {
        for (size_t i = c.lines.size(); i > 0; --i) {
            const KeyTextLine &l = c.lines[i - 1];
            if (l.key == key && keyRead[i - 1] && (!wellRead || !l.misread)) return &l;
        }
        return nullptr;
    };
    for (const std::string &key : PMSRequiredInfoKeys()) {
        // A key written with blanks around '=' is not found here, so version = "1" gives both
        // BlanksAroundEquals and MissingKey.
        const KeyTextLine *l = last(key, false);
        if (!l)
            add(c.findings, KeyTextFault::MissingKey, 0, key);
        else if (!l->misread && l->value.empty())
            add(c.findings, KeyTextFault::EmptyKey, l->line, key);
    }
    if (const KeyTextLine *l = last("package", true)) {
        const std::string why = PMSNameProblem(l->value, ":/<>=");
        if (!why.empty()) add(c.findings, KeyTextFault::IllegalName, l->line, "package", why);
    }
    std::stable_sort(c.findings.begin(), c.findings.end(),
                     [](const KeyTextFinding &a, const KeyTextFinding &b) {
                         // Findings without a line (0) go last; the stable sort keeps those of one
                         // line in the order they were found.
                         return (a.line ? a.line : INT_MAX) < (b.line ? b.line : INT_MAX);
                     });
    return c;
} catch (...) {
    // What could not be checked does not pass.
    InfoTextCheck failed;
    // Building the message can throw as well, for example when memory is short, so it has a
    // handler of its own.
    try {
        failed.findings.push_back({KeyTextFault::NotKeyLine, 0, std::string(),
                                   "the check of INFO stopped by an internal error"});
    } catch (...) {
        failed.crLines = 1;  // no room to say why: one fault all the same
    }
    return PKG_ESCAPED(std::move(failed));
}

}  // namespace TAVOPackageTool
