/* The least a command over the registry has to do, as a lean C process (libc only):
 *
 *   bench_floor read     opens and reads every INFO, prints each package's name and version
 *   bench_floor fields   reads every INFO, prints the two fields an order needs as tsort pairs
 *                        ("name name" and "name dependency" lines)
 *   bench_floor peak CMD ARGS...
 *                        runs CMD (its output to /dev/null) and prints its peak resident size in
 *                        bytes: a process started by this small one starts small, where one
 *                        started by a large process would count that one's pages
 *
 * The registry is /var/packages, or the directory in BENCH_REGISTRY.
 */
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

static char buf[1 << 17];

/* The value of key="value" at the start of a line of text, without its quotes. */
static const char *field(const char *text, size_t n, const char *key, size_t *len) {
    const size_t k = strlen(key);
    const char *p = text, *end = text + n;
    while (p < end) {
        const char *nl = memchr(p, '\n', (size_t)(end - p));
        const char *line_end = nl ? nl : end;
        if ((size_t)(line_end - p) > k + 1 && memcmp(p, key, k) == 0 && p[k] == '=') {
            const char *v = p + k + 1, *e = line_end;
            if (v < e && *v == '"') ++v;
            if (e > v && e[-1] == '"') --e;
            *len = (size_t)(e - v);
            return v;
        }
        p = line_end + 1;
    }
    return NULL;
}

static int peak(char **argv) {
    const pid_t pid = fork();
    if (pid < 0) return 2;
    if (pid == 0) {
        const int null = open("/dev/null", O_WRONLY);
        if (null >= 0) dup2(null, 1);
        execv(argv[0], argv);
        _exit(127);
    }
    int status = 0;
    struct rusage ru;
    if (wait4(pid, &status, 0, &ru) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return 1;
    printf("%ld\n", ru.ru_maxrss * 1024L);
    return 0;
}

int main(int argc, char **argv) {
    if (argc > 2 && strcmp(argv[1], "peak") == 0) return peak(argv + 2);
    const int pairs = argc > 1 && strcmp(argv[1], "fields") == 0;
    const char *root = getenv("BENCH_REGISTRY");
    if (!root) root = "/var/packages";
    DIR *d = opendir(root);
    if (!d) return 2;
    static char out[1 << 16];
    setvbuf(stdout, out, _IOFBF, sizeof out);
    struct dirent *e;
    while ((e = readdir(d))) {
        if (e->d_name[0] == '.' || e->d_name[0] == '@') continue;
        char path[4096];
        snprintf(path, sizeof path, "%s/%s/INFO", root, e->d_name);
        int fd = open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        size_t n = 0;
        ssize_t r;
        while (n < sizeof buf && (r = read(fd, buf + n, sizeof buf - n)) > 0) n += (size_t)r;
        close(fd);
        size_t nlen = 0, vlen = 0;
        const char *name = field(buf, n, "package", &nlen);
        if (!name) continue;
        if (!pairs) {
            const char *version = field(buf, n, "version", &vlen);
            printf("%.*s %.*s\n", (int)nlen, name, (int)vlen, version ? version : "");
            continue;
        }
        printf("%.*s %.*s\n", (int)nlen, name, (int)nlen, name);
        size_t dlen = 0;
        const char *deps = field(buf, n, "install_dep_packages", &dlen);
        while (deps && dlen > 0) {
            const char *colon = memchr(deps, ':', dlen);
            const size_t item = colon ? (size_t)(colon - deps) : dlen;
            size_t bare = 0;
            while (bare < item && !strchr("<>=", deps[bare])) ++bare;
            if (bare) printf("%.*s %.*s\n", (int)nlen, name, (int)bare, deps);
            if (!colon) break;
            dlen -= item + 1;
            deps = colon + 1;
        }
    }
    closedir(d);
    return fflush(stdout) == 0 ? 0 : 1;
}
