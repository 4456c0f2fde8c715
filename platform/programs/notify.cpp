// Desktop notification tool: records each call as one JSON array line
// (the program's base name, then its arguments).

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

static const char kStateDir[] = "/var/tavo/platform";

// Builds a quoted JSON string byte by byte. The bytes are read as unsigned because UTF-8 bytes of
// 0x80 and up could be negative as plain char and would then take the control-character branch
// below.
static std::string jsonString(const char *s) {
    std::string out = "\"";
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(s); *p; ++p) {
        switch (*p) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (*p < 0x20) {
                    char buf[8];
                    snprintf(buf, sizeof(buf), "\\u%04x", *p);
                    out += buf;
                } else {
                    out += static_cast<char>(*p);
                }
        }
    }
    return out + "\"";
}

int main(int argc, char **argv) {
    const char *base = strrchr(argv[0], '/');
    base = base ? base + 1 : argv[0];
    std::string line = "[" + jsonString(base);
    for (int i = 1; i < argc; ++i) line += "," + jsonString(argv[i]);
    line += "]\n";

    // Parent first, since mkdir makes one level. The results are ignored: an existing directory is
    // the usual case, and one that could not be made shows up when the open below fails.
    mkdir("/var/tavo", 0755);
    mkdir(kStateDir, 0755);
    std::string path = std::string(kStateDir) + "/notifications.log";
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) {
        fprintf(stderr, "%s: cannot open %s: %s\n", base, path.c_str(), strerror(errno));
        return 1;
    }
    // One write keeps each record whole.
    ssize_t n = write(fd, line.data(), line.size());
    close(fd);
    // A short write counts as failure too, though part of the line may already be in the log.
    return n == static_cast<ssize_t>(line.size()) ? 0 : 1;
}
