// Preloaded into the package center by its HTTP test: appends the setting of every crypt_r
// call to the file named by TAVO_CRYPT_LOG, so the test sees which logins cost a hash.
#define _GNU_SOURCE
#include <crypt.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

__attribute__((visibility("default"))) char *crypt_r(const char *phrase, const char *setting,
                                                     struct crypt_data *data) {
    char *(*real)(const char *, const char *, struct crypt_data *) =
        (char *(*)(const char *, const char *, struct crypt_data *))dlsym(RTLD_NEXT, "crypt_r");
    const char *log = getenv("TAVO_CRYPT_LOG");
    if (log && setting) {
        const int fd = open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
        if (fd >= 0) {
            if (write(fd, setting, strlen(setting)) < 0 || write(fd, "\n", 1) < 0) {
            }
            close(fd);
        }
    }
    return real ? real(phrase, setting, data) : NULL;
}
