/*
 * Reads the configured web ports from the platform's info file and tells whether a range of ports
 * clashes with one that is reserved or in use. Each port is looked up in the reserved list first
 * and then tried with a real bind.
 */
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "internal.h"
#include "tavoplatform/keyfile.h"
#include "tavoplatform/misc.h"

using namespace tavoplat;

namespace {

int portKey(const char *key) {
    char buf[64] = {0};
    // A missing or empty key gives port 0.
    if (TLIBCFileGetKeyValue(TAVO_INFO_FILE, key, buf, sizeof(buf)) <= 0) return 0;
    return atoi(buf);
}

bool reserved(int port) {
    std::vector<std::string> lines;
    if (!readLines(statePath("reserved-ports"), lines)) return false;
    for (const std::string &line : lines)
        if (atoi(line.c_str()) == port) return true;
    return false;
}

// True when something holds the port: binding it fails with "address in use".
bool taken(int port, bool udp) {
    int fd = socket(AF_INET, (udp ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    int one = 1;
    // Connections lingering in TIME_WAIT do not make a port busy.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    struct sockaddr_in sa;
    memset(&sa, 0, sizeof(sa));
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_ANY);
    sa.sin_port = htons(static_cast<uint16_t>(port));
    // Other failures, such as EACCES on a low port, do not count as busy. errno is read before
    // close() can change it.
    bool busy =
        bind(fd, reinterpret_cast<struct sockaddr *>(&sa), sizeof(sa)) != 0 && errno == EADDRINUSE;
    close(fd);
    return busy;
}

}  // namespace

TavoConf::Info::Info()
    : admin_port(portKey("admin_port")),
      secure_admin_port(portKey("secure_admin_port")),
      httpport(portKey("httpport")) {}

namespace WebUtils {

bool IsPortConflict(const std::string &protocol, int first, int last) {
    // A last below first means a single port: 80 and 0 test just port 80.
    if (last < first) last = first;
    if (first < 1 || last > 65535) return false;
    bool udp = protocol == "udp";
    for (int p = first; p <= last; ++p)
        if (reserved(p) || taken(p, udp)) return true;
    return false;
}

}  // namespace WebUtils
