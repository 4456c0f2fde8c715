/* A throw-away simulated NAS: runs one command in a copy-on-write view of
 * this machine, provisioned with the NAS image, and exits with its status.
 *
 *   sandbox [--keep DIR] [--] COMMAND [ARGS...]
 *
 * Layout of the private tmpfs W (mounted over an unused directory of the
 * private mount namespace, so the host never sees it):
 *   W/upper, W/work   upper layer of the root overlay
 *   W/image           a copy of the NAS image (stand-in programs)
 *   W/root            the merged root: lower = W/image over the host's "/"
 *   W/mN/...          one more overlay for each other host mount that holds
 *                     the current directory or the command
 * /proc and /sys are the host's (bound), /dev is a tmpfs holding binds of
 * every host device plus the syslog socket /dev/log, whose datagrams this
 * process appends to /var/tavo/platform/syslog.log.
 */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <linux/openat2.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#ifndef TAVOSIM_DEFAULT_NAS_IMAGE
#define TAVOSIM_DEFAULT_NAS_IMAGE ""
#endif

#define PLATFORM_DIR "/var/tavo/platform"
#define SYSLOG_FILE PLATFORM_DIR "/syslog.log"

static const char *g_ws;      /* the private tmpfs */
static char g_root[PATH_MAX]; /* merged root, outside view */
static int g_userns;

static void die(const char *fmt, ...) __attribute__((noreturn, format(printf, 1, 2)));
static void die(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    fputs("sandbox: ", stderr);
    vfprintf(stderr, fmt, ap);
    fputc('\n', stderr);
    va_end(ap);
    exit(125);
}

static void usage(void) {
    fputs("usage: sandbox [--keep DIR] [--] COMMAND [ARGS...]\n", stderr);
    exit(125);
}

static void pathf(char *buf, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
static void pathf(char *buf, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf, PATH_MAX, fmt, ap);
    va_end(ap);
    if (n < 0 || n >= PATH_MAX) die("path too long");
}

static int is_dir(const char *p) {
    struct stat st;
    return stat(p, &st) == 0 && S_ISDIR(st.st_mode);
}

static int is_prefix(const char *dir, const char *path) {
    size_t n = strlen(dir);
    if (n == 1 && dir[0] == '/') return 1;
    return strncmp(dir, path, n) == 0 && (path[n] == '\0' || path[n] == '/');
}

static void mkdirs(const char *path, mode_t mode) {
    char buf[PATH_MAX];
    pathf(buf, "%s", path);
    for (char *p = buf + 1;; ++p) {
        if (*p == '/' || *p == '\0') {
            char c = *p;
            *p = '\0';
            if (mkdir(buf, mode) != 0 && errno != EEXIST) die("mkdir %s: %m", buf);
            *p = c;
            if (c == '\0') break;
        }
    }
}

static void write_file(const char *path, const char *content, mode_t mode) {
    unlink(path); /* replaced, not rewritten: it may belong to a user we cannot map */
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) die("cannot write %s: %m", path);
    size_t len = strlen(content);
    if (write(fd, content, len) != (ssize_t)len) die("cannot write %s: %m", path);
    close(fd);
}

static void write_proc(const char *path, const char *content) {
    int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return;
    ssize_t n = write(fd, content, strlen(content));
    (void)n;
    close(fd);
}

/* Mount point of the host mount that holds path (longest match). */
static void mount_of(const char *path, char *out) {
    strcpy(out, "/");
    FILE *f = fopen("/proc/self/mountinfo", "re");
    if (!f) return;
    char *line = NULL;
    size_t cap = 0;
    size_t best = 1;
    while (getline(&line, &cap, f) > 0) {
        char mp[PATH_MAX];
        if (sscanf(line, "%*s %*s %*s %*s %4095s", mp) != 1) continue;
        /* octal escapes in mountinfo: such paths are not ours to follow */
        if (strchr(mp, '\\')) continue;
        size_t n = strlen(mp);
        if (n > best && is_prefix(mp, path)) {
            best = n;
            strcpy(out, mp);
        }
    }
    free(line);
    fclose(f);
}

static int under_kernel_fs(const char *p) {
    return is_prefix("/proc", p) || is_prefix("/sys", p) || is_prefix("/dev", p);
}

static int mount_overlay(const char *lower, const char *upper, const char *work,
                         const char *target) {
    char opts[4 * PATH_MAX + 64];
    if (strchr(lower, ',')) {
        errno = EINVAL;
        return -1;
    }
    snprintf(opts, sizeof opts, "lowerdir=%s,upperdir=%s,workdir=%s%s", lower, upper, work,
             g_userns ? ",userxattr" : "");
    return mount("overlay", target, "overlay", 0, opts);
}

static void setup_dev(void);
static void copy_image(const char *from, const char *to);
static void bind_kernel_fs(const char *name);

/* As an ordinary user the host's root-owned directories stay read-only even
 * to our namespace's root. A directory already present in an overlay's upper
 * part lends the merged directory its owner, so the system directories the
 * NAS writes are made there first, and the files it edits are copied up. */
static void prepare_user_uppers(void) {
    static const char *dirs[] = {
        "/etc",
        "/etc/php/conf.d",
        "/etc/cron.d",
        "/root",
        "/run",
        "/tmp",
        "/var",
        "/var/log",
        "/var/lib",
        "/var/tmp",
        "/usr",
        "/usr/bin",
        "/usr/local",
        "/usr/local/etc/rc.d",
        "/usr/local/libexec",
        "/usr/sbin",
        "/usr/tavo",
        "/usr/tavo/bin",
        "/usr/tavo/etc/packages",
        "/usr/tavo/tavopkg",
        "/usr/tavo/tavoman/webman/3rdparty",
        "/usr/tavo/tavoman/webman/texts/enu",
        "/etc.defaults",
        "/var/tavo/platform",
        "/volume1",
    };
    static const char *files[] = {"/etc/group", "/etc/passwd", "/etc/shadow", "/etc/hosts"};
    char up[PATH_MAX];
    for (size_t i = 0; i < sizeof dirs / sizeof dirs[0]; ++i) {
        struct stat st;
        /* one that the host lacks can be made freely below a writable parent */
        if (stat(dirs[i], &st) != 0 || !S_ISDIR(st.st_mode)) continue;
        pathf(up, "%s/upper%s", g_ws, dirs[i]);
        mkdirs(up, 0755);
        (void)chmod(up, (st.st_mode & 07777) | 0700);
    }
    for (size_t i = 0; i < sizeof files / sizeof files[0]; ++i) {
        if (access(files[i], R_OK) != 0) continue;
        pathf(up, "%s/upper%s", g_ws, files[i]);
        copy_image(files[i], up);
        (void)chmod(up, 0644);
    }
}

/* The root: a directory of the tmpfs holding one overlay per top-level
 * directory of the host (lower: the image's part over the host's), since a
 * single overlay of "/" cannot be cloned inside a user namespace. */
static void mirror_root(const char *img) {
    char names[256][NAME_MAX + 1];
    int count = 0;
    DIR *d = opendir("/");
    if (!d) die("cannot read /: %m");
    struct dirent *e;
    while ((e = readdir(d)) && count < 256) {
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
            pathf(names[count++], "%s", e->d_name);
    }
    closedir(d);
    if (*img && (d = opendir(img))) {
        while ((e = readdir(d)) && count < 256) {
            if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
            int dup = 0;
            for (int k = 0; k < count; ++k) dup = dup || !strcmp(names[k], e->d_name);
            if (!dup) pathf(names[count++], "%s", e->d_name);
        }
        closedir(d);
    }

    char host[PATH_MAX], in[PATH_MAX], up[PATH_MAX], wk[PATH_MAX], im[PATH_MAX];
    char lower[2 * PATH_MAX + 2];
    for (int k = 0; k < count; ++k) {
        const char *n = names[k];
        pathf(host, "/%s", n);
        pathf(in, "%s/%s", g_root, n);
        pathf(im, "%s/%s", img, n);
        if (!strcmp(n, "proc") || !strcmp(n, "sys")) {
            bind_kernel_fs(n);
            continue;
        }
        if (!strcmp(n, "dev")) {
            setup_dev();
            continue;
        }
        struct stat st;
        int on_host = lstat(host, &st) == 0;
        int in_image = *img && is_dir(im);
        if (on_host && S_ISLNK(st.st_mode)) {
            char t[PATH_MAX];
            ssize_t len = readlink(host, t, sizeof t - 1);
            if (len < 0) continue;
            t[len] = '\0';
            if (symlink(t, in) != 0) die("symlink %s: %m", in);
            continue;
        }
        if (on_host && !S_ISDIR(st.st_mode)) {
            if (S_ISREG(st.st_mode) && st.st_size < (1 << 20)) copy_image(host, in);
            continue;
        }
        mkdirs(in, on_host ? (st.st_mode & 07777) : 0755);
        if (is_prefix(host, g_ws)) continue; /* hidden by our tmpfs: left empty */
        pathf(up, "%s/upper/%s", g_ws, n);
        pathf(wk, "%s/work/%s", g_ws, n);
        mkdirs(up, 0755);
        mkdirs(wk, 0755);
        if (on_host && in_image)
            snprintf(lower, sizeof lower, "%s:%s", im, host);
        else
            snprintf(lower, sizeof lower, "%s", on_host ? host : im);
        if (mount_overlay(lower, up, wk, in) == 0) continue;
        /* e.g. a directory with mounts below it that a user namespace
         * locks: seen read-only rather than not at all */
        if (mount(host, in, NULL, MS_BIND | MS_REC, NULL) == 0 &&
            mount(NULL, in, NULL, MS_REMOUNT | MS_BIND | MS_RDONLY, NULL) == 0)
            continue;
        fprintf(stderr, "sandbox: %s is not visible inside: %m\n", host);
    }
}

/* /dev: host devices one by one on a tmpfs, so /dev/log can be ours. */
static void setup_dev(void) {
    char dev[PATH_MAX], p[PATH_MAX], h[PATH_MAX];
    pathf(dev, "%s/dev", g_root);
    mkdirs(dev, 0755);
    if (mount("tmpfs", dev, "tmpfs", MS_NOSUID | MS_NOEXEC, "mode=0755") != 0)
        die("cannot mount /dev: %m");
    DIR *d = opendir("/dev");
    if (!d) die("cannot read /dev: %m");
    struct dirent *e;
    while ((e = readdir(d))) {
        if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..") || !strcmp(e->d_name, "log"))
            continue;
        pathf(p, "%s/%s", dev, e->d_name);
        pathf(h, "/dev/%s", e->d_name);
        struct stat st;
        if (lstat(h, &st) != 0) continue;
        if (S_ISLNK(st.st_mode)) {
            char t[PATH_MAX];
            ssize_t n = readlink(h, t, sizeof t - 1);
            if (n < 0) continue;
            t[n] = '\0';
            if (symlink(t, p) != 0) die("symlink %s: %m", p);
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            if (mkdir(p, st.st_mode & 07777) != 0) die("mkdir %s: %m", p);
        } else {
            int fd = open(p, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
            if (fd < 0) die("cannot create %s: %m", p);
            close(fd);
        }
        if (mount(h, p, NULL, MS_BIND | MS_REC, NULL) != 0) {
            /* a node that cannot be bound (e.g. vanished) is left out */
            if (S_ISDIR(st.st_mode))
                rmdir(p);
            else
                unlink(p);
        }
    }
    closedir(d);
}

static void bind_kernel_fs(const char *name) {
    char p[PATH_MAX], h[PATH_MAX];
    pathf(p, "%s/%s", g_root, name);
    pathf(h, "/%s", name);
    mkdirs(p, 0555);
    if (mount(h, p, NULL, MS_BIND | MS_REC, NULL) != 0) die("cannot bind %s: %m", h);
}

static void put(const char *rel, const char *content, mode_t mode) {
    char p[PATH_MAX];
    pathf(p, "%s%s", g_root, rel);
    write_file(p, content, mode);
}

static void mk(const char *rel, mode_t mode) {
    char p[PATH_MAX];
    pathf(p, "%s%s", g_root, rel);
    mkdirs(p, mode);
}

static void ensure_admin_group(void) {
    char p[PATH_MAX];
    pathf(p, "%s/etc/group", g_root);
    FILE *f = fopen(p, "re");
    unsigned char used[65536 / 8] = {0};
    if (f) {
        char *line = NULL;
        size_t cap = 0;
        while (getline(&line, &cap, f) > 0) {
            if (!strncmp(line, "administrators:", 15)) {
                free(line);
                fclose(f);
                return;
            }
            char *c = strchr(line, ':');
            if (c) c = strchr(c + 1, ':');
            if (c) {
                long gid = strtol(c + 1, NULL, 10);
                if (gid >= 0 && gid < 65536) used[gid / 8] |= (unsigned char)(1u << (gid % 8));
            }
        }
        free(line);
        fclose(f);
    }
    int gid = 101;
    while (gid < 65535 && (used[gid / 8] & (1 << (gid % 8)))) ++gid;
    f = fopen(p, "ae");
    if (!f) die("cannot write /etc/group: %m");
    fprintf(f, "administrators:x:%d:\n", gid);
    fclose(f);
}

/* The NAS's own configuration and the directories it has before any package. */
static void provision(void) {
    static const char *dirs[] = {
        "/etc.defaults",
        "/etc/php/conf.d",
        "/usr/local/libexec",
        "/usr/local/etc/rc.d",
        "/usr/tavo/bin",
        "/usr/tavo/tavoman/webman/3rdparty",
        "/usr/tavo/tavoman/webman/texts/enu",
        "/usr/tavo/etc/packages",
        "/usr/tavo/tavopkg",
        "/var/log",
        PLATFORM_DIR,
        "/volume1",
    };
    for (size_t i = 0; i < sizeof dirs / sizeof dirs[0]; ++i) mk(dirs[i], 0755);
    mk("/tmp", 01777);
    /* shared with the NAS's local users as on any machine, whatever the host's is */
    {
        char p[PATH_MAX];
        pathf(p, "%s/tmp", g_root);
        if (chmod(p, 01777) != 0) die("chmod %s: %m", p);
    }
    put("/etc.defaults/tavoinfo.conf",
        "unique=\"tavo_x64_sim1\"\n"
        "product=\"LMX Simulator\"\n"
        "support_apparmor=\"no\"\n"
        "package_server=\"http://127.0.0.1:1\"\n",
        0644);
    put("/etc.defaults/VERSION",
        "majorversion=\"7\"\n"
        "minorversion=\"2\"\n"
        "buildnumber=\"64570\"\n",
        0644);
    put("/etc/tavoinfo.conf",
        "language=\"enu\"\n"
        "timezone=\"UTC\"\n"
        "package_update_channel=\"stable\"\n"
        "pkg_source_trust_level=\"2\"\n",
        0644);
    ensure_admin_group();
    /* the lock holder query runs /sbin/lslocks; Debian keeps it in /usr/bin */
    if (access("/sbin/lslocks", X_OK) != 0 && access("/usr/bin/lslocks", X_OK) == 0)
        if (symlink("/usr/bin/lslocks", "/sbin/lslocks") != 0) die("symlink /sbin/lslocks: %m");
}

/* Copies the NAS image onto the private tmpfs: as a lower layer inside the
 * host's "/" it would overlap the root layer, which overlayfs refuses. */
static void copy_image(const char *from, const char *to) {
    struct stat st;
    if (lstat(from, &st) != 0) die("cannot read the NAS image at %s: %m", from);
    if (S_ISDIR(st.st_mode)) {
        if (mkdir(to, st.st_mode & 07777) != 0 && errno != EEXIST) die("mkdir %s: %m", to);
        DIR *d = opendir(from);
        if (!d) die("cannot read %s: %m", from);
        struct dirent *e;
        while ((e = readdir(d))) {
            if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
            char f[PATH_MAX], t[PATH_MAX];
            pathf(f, "%s/%s", from, e->d_name);
            pathf(t, "%s/%s", to, e->d_name);
            copy_image(f, t);
        }
        closedir(d);
        (void)chmod(to, st.st_mode & 07777);
    } else if (S_ISLNK(st.st_mode)) {
        char t[PATH_MAX];
        ssize_t n = readlink(from, t, sizeof t - 1);
        if (n < 0) die("readlink %s: %m", from);
        t[n] = '\0';
        if (symlink(t, to) != 0) die("symlink %s: %m", to);
    } else if (S_ISREG(st.st_mode)) {
        int in = open(from, O_RDONLY | O_CLOEXEC);
        if (in < 0) die("cannot read %s: %m", from);
        int out = open(to, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, st.st_mode & 07777);
        if (out < 0) die("cannot write %s: %m", to);
        char buf[1 << 16];
        ssize_t n;
        while ((n = read(in, buf, sizeof buf)) > 0)
            if (write(out, buf, (size_t)n) != n) die("cannot write %s: %m", to);
        if (n < 0) die("cannot read %s: %m", from);
        (void)fchmod(out, st.st_mode & 07777);
        close(in);
        close(out);
    }
}

static const char *find_image(const char *self) {
    const char *env = getenv("TAVOSIM_NAS_IMAGE");
    if (env && *env) {
        if (!is_dir(env)) die("NAS image %s is not a directory", env);
        return env;
    }
    if (*TAVOSIM_DEFAULT_NAS_IMAGE && is_dir(TAVOSIM_DEFAULT_NAS_IMAGE))
        return TAVOSIM_DEFAULT_NAS_IMAGE;
    /* next to the build: <build>/tools/sandbox-bin -> <build>/nas-image */
    static char guess[PATH_MAX];
    char dir[PATH_MAX];
    pathf(dir, "%s", self);
    char *slash = strrchr(dir, '/');
    if (slash) {
        *slash = '\0';
        pathf(guess, "%s/../nas-image", dir);
        char *real = realpath(guess, NULL);
        if (real && is_dir(real)) {
            pathf(guess, "%s", real);
            free(real);
            return guess;
        }
        free(real);
    }
    return NULL;
}

static void enter_namespace(void) {
    if (geteuid() == 0) {
        if (unshare(CLONE_NEWNS) == 0) return;
        die("cannot create a private mount namespace: %m (a container without CAP_SYS_ADMIN?)");
    }
    uid_t uid = geteuid();
    gid_t gid = getegid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
        die("not root, and this kernel refuses unprivileged user namespaces (%m); run as root or "
            "enable kernel.unprivileged_userns_clone");
    g_userns = 1;
    char map[64];
    write_proc("/proc/self/setgroups", "deny");
    snprintf(map, sizeof map, "0 %u 1\n", (unsigned)uid);
    write_proc("/proc/self/uid_map", map);
    snprintf(map, sizeof map, "0 %u 1\n", (unsigned)gid);
    write_proc("/proc/self/gid_map", map);
}

/* An unused directory to hold the private tmpfs: none of the paths we still
 * need may lie under it. */
static const char *pick_workspace(const char **keep) {
    static const char *cands[] = {"/mnt", "/media", "/srv", "/opt", "/boot", "/home", "/tmp"};
    for (size_t i = 0; i < sizeof cands / sizeof cands[0]; ++i) {
        if (!is_dir(cands[i])) continue;
        int clash = 0;
        for (const char **k = keep; *k; ++k)
            if (**k && is_prefix(cands[i], *k)) clash = 1;
        if (!clash) return cands[i];
    }
    die("no directory free to hold the sandbox's private tmpfs");
}

static void copy_tree(const char *from, const char *to) {
    mkdirs(to, 0755);
    char src[PATH_MAX];
    pathf(src, "%s/.", from);
    pid_t pid = fork();
    if (pid == 0) {
        execl("/bin/cp", "cp", "-a", src, to, (char *)NULL);
        _exit(127);
    }
    int st;
    if (pid < 0 || waitpid(pid, &st, 0) < 0 || !WIFEXITED(st) || WEXITSTATUS(st) != 0)
        fprintf(stderr, "sandbox: could not keep all of the upper layer in %s\n", to);
}

/* The upper layer as one tree: the overlays' upper parts, and the top-level
 * entries made inside, which live on the root's own tmpfs. */
static void keep_upper(const char *to) {
    char up[PATH_MAX];
    pathf(up, "%s/upper", g_ws);
    copy_tree(up, to);
    DIR *d = opendir(g_root);
    if (!d) return;
    struct dirent *e;
    while ((e = readdir(d))) {
        if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
        char host[PATH_MAX], mine[PATH_MAX], dst[PATH_MAX], img[PATH_MAX];
        pathf(host, "/%s", e->d_name);
        pathf(img, "%s/image/%s", g_ws, e->d_name);
        struct stat st;
        if (lstat(host, &st) == 0 || lstat(img, &st) == 0) continue; /* mirrored */
        pathf(mine, "%s/%s", g_root, e->d_name);
        pathf(dst, "%s/%s", to, e->d_name);
        if (lstat(mine, &st) == 0 && S_ISDIR(st.st_mode))
            copy_tree(mine, dst);
        else
            copy_image(mine, dst);
    }
    closedir(d);
}

static int g_rootfd = -1;

/* Opens the log inside the root: a link made inside must not lead out of it. */
static int open_syslog_file(void) {
    struct open_how how = {.flags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC,
                           .mode = 0644,
                           .resolve = RESOLVE_IN_ROOT};
    int fd = (int)syscall(SYS_openat2, g_rootfd, SYSLOG_FILE + 1, &how, sizeof how);
    if (fd < 0 && errno == ENOSYS)
        fd = openat(g_rootfd, SYSLOG_FILE + 1,
                    O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0644);
    return fd;
}

static void log_datagram(const char *buf, ssize_t n) {
    int fd = open_syslog_file();
    if (fd < 0) return;
    while (n > 0 && (buf[n - 1] == '\n' || buf[n - 1] == '\0')) --n;
    char line[65536 + 2];
    ssize_t m = 0;
    for (ssize_t i = 0; i < n && m < (ssize_t)sizeof line - 2; ++i) {
        line[m] = buf[i];
        if (line[m] == '\n' || line[m] == '\0') line[m] = ' ';
        ++m;
    }
    line[m++] = '\n';
    ssize_t w = write(fd, line, (size_t)m);
    (void)w;
    close(fd);
}

static void drain(int sock) {
    char buf[65536];
    ssize_t n;
    while ((n = recv(sock, buf, sizeof buf, MSG_DONTWAIT)) >= 0) log_datagram(buf, n);
}

/* Kills whatever the command left running (daemons reparent to us). */
static void reap_leftovers(void) {
    for (;;) {
        char path[64];
        snprintf(path, sizeof path, "/proc/self/task/%d/children", (int)getpid());
        FILE *f = fopen(path, "re");
        int any = 0;
        if (f) {
            int pid;
            while (fscanf(f, "%d", &pid) == 1) {
                kill(pid, SIGKILL);
                any = 1;
            }
            fclose(f);
        }
        int st;
        pid_t r = waitpid(-1, &st, any ? 0 : WNOHANG);
        if (r < 0 && errno == ECHILD) return;
        /* without the children list (old kernels) they are left alone */
        if (r <= 0 && !any) return;
    }
}

/* The NAS's own programs (tavopkg among them) are found by name, after the
 * host's, so that a stand-in never hides a host program of the same name. */
static void add_nas_path(void) {
    const char *dir = "/usr/tavo/bin";
    const char *path = getenv("PATH");
    if (!path || !*path) path = "/usr/local/bin:/usr/bin:/bin";
    size_t n = strlen(dir);
    for (const char *p = path; (p = strstr(p, dir)) != NULL; p += n)
        if ((p == path || p[-1] == ':') && (p[n] == ':' || p[n] == '\0')) return;
    char buf[8192];
    if (snprintf(buf, sizeof buf, "%s:%s", path, dir) < (int)sizeof buf) setenv("PATH", buf, 1);
}

int main(int argc, char **argv) {
    const char *keep = NULL;
    int i = 1;
    for (; i < argc; ++i) {
        if (!strcmp(argv[i], "--")) {
            ++i;
            break;
        }
        if (!strcmp(argv[i], "--keep")) {
            if (++i >= argc) usage();
            keep = argv[i];
        } else if (!strncmp(argv[i], "--keep=", 7)) {
            keep = argv[i] + 7;
        } else if (argv[i][0] == '-') {
            usage(); /* -h, --help and any option it does not know */
        } else {
            break;
        }
    }
    if (i >= argc) usage();
    char **cmd = argv + i;

    char cwd[PATH_MAX], self[PATH_MAX], cmdpath[PATH_MAX] = "", keepdir[PATH_MAX] = "";
    if (!getcwd(cwd, sizeof cwd)) die("cannot read the current directory: %m");
    ssize_t sn = readlink("/proc/self/exe", self, sizeof self - 1);
    self[sn > 0 ? sn : 0] = '\0';
    if (cmd[0][0] == '/') pathf(cmdpath, "%s", cmd[0]);
    if (keep) {
        if (keep[0] == '/')
            pathf(keepdir, "%s", keep);
        else
            pathf(keepdir, "%s/%s", cwd, keep);
        mkdirs(keepdir, 0755);
    }
    const char *image = find_image(self);

    enter_namespace();
    if (mount(NULL, "/", NULL, MS_REC | MS_PRIVATE, NULL) != 0)
        die("cannot make mounts private: %m");

    const char *needed[] = {cwd, cmdpath, keepdir, image ? image : "", self, NULL};
    g_ws = pick_workspace(needed);
    if (mount("tmpfs", g_ws, "tmpfs", 0, "mode=0755") != 0) die("cannot mount a tmpfs: %m");

    char img[PATH_MAX] = "";
    pathf(g_root, "%s/root", g_ws);
    mkdirs(g_root, 0755);
    /* a mount of its own, so the command can pivot into it (and nest) */
    if (mount(g_root, g_root, NULL, MS_BIND, NULL) != 0) die("cannot bind the root: %m");
    if (image) {
        pathf(img, "%s/image", g_ws);
        copy_image(image, img);
    }
    if (g_userns) prepare_user_uppers();
    mirror_root(img);

    /* deeper host mounts that hold the working directory or the command */
    const char *reach[] = {cwd, cmdpath, NULL};
    char seen[PATH_MAX] = "";
    for (int k = 0; reach[k]; ++k) {
        if (!*reach[k]) continue;
        char mp[PATH_MAX];
        mount_of(reach[k], mp);
        if (!strchr(mp + 1, '/') || under_kernel_fs(mp) || !strcmp(mp, seen)) continue;
        pathf(seen, "%s", mp);
        char u[PATH_MAX], w[PATH_MAX], t[PATH_MAX];
        pathf(u, "%s/m%d/upper", g_ws, k);
        pathf(w, "%s/m%d/work", g_ws, k);
        pathf(t, "%s%s", g_root, mp);
        mkdirs(u, 0755);
        mkdirs(w, 0755);
        mkdirs(t, 0755);
        if (mount_overlay(mp, u, w, t) != 0)
            die("cannot mount the copy-on-write view of %s: %m", mp);
    }

    if (!image)
        fputs("sandbox: no NAS image (set TAVOSIM_NAS_IMAGE); the stand-in programs are missing\n",
              stderr);

    int sock = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock < 0) die("socket: %m");
    struct sockaddr_un addr = {.sun_family = AF_UNIX};
    if (snprintf(addr.sun_path, sizeof addr.sun_path, "%s/dev/log", g_root) >=
        (int)sizeof addr.sun_path)
        die("the syslog socket path is too long");
    if (bind(sock, (struct sockaddr *)&addr, sizeof addr) != 0) die("cannot bind /dev/log: %m");
    (void)chmod(addr.sun_path, 0666);

    prctl(PR_SET_CHILD_SUBREAPER, 1);
    sigset_t mask, old;
    sigemptyset(&mask);
    sigaddset(&mask, SIGCHLD);
    sigaddset(&mask, SIGINT);
    sigaddset(&mask, SIGTERM);
    sigaddset(&mask, SIGHUP);
    sigaddset(&mask, SIGQUIT);
    sigprocmask(SIG_BLOCK, &mask, &old);
    int sfd = signalfd(-1, &mask, SFD_CLOEXEC | SFD_NONBLOCK);
    if (sfd < 0) die("signalfd: %m");

    g_rootfd = open(g_root, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (g_rootfd < 0) die("cannot open the root: %m");
    pid_t child = fork();
    if (child < 0) die("fork: %m");
    if (child == 0) {
        sigprocmask(SIG_SETMASK, &old, NULL);
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        /* a namespace of its own to pivot in, leaving ours (and the
         * listener's paths) as they are */
        if (unshare(CLONE_NEWNS) != 0) die("cannot create the command's mount namespace: %m");
        if (chdir(g_root) != 0 || syscall(SYS_pivot_root, ".", ".") != 0 ||
            umount2(".", MNT_DETACH) != 0 || chdir("/") != 0)
            die("cannot enter the sandbox's root: %m");
        /* from here on paths are the sandbox's own, symbolic links included */
        g_root[0] = '\0';
        provision();
        if (chdir(cwd) != 0 && chdir("/") != 0) die("chdir: %m");
        setenv("TAVOSIM_IN_SANDBOX", "1", 1);
        add_nas_path();
        execvp(cmd[0], cmd);
        fprintf(stderr, "sandbox: cannot run %s: %s\n", cmd[0], strerror(errno));
        _exit(127);
    }

    int status = 0, done = 0;
    struct pollfd fds[2] = {{.fd = sock, .events = POLLIN}, {.fd = sfd, .events = POLLIN}};
    while (!done) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            die("poll: %m");
        }
        if (fds[0].revents & POLLIN) drain(sock);
        if (fds[1].revents & POLLIN) {
            struct signalfd_siginfo si;
            while (read(sfd, &si, sizeof si) == (ssize_t)sizeof si) {
                if (si.ssi_signo != SIGCHLD) {
                    kill(child, (int)si.ssi_signo);
                    continue;
                }
                int st;
                pid_t r;
                while ((r = waitpid(-1, &st, WNOHANG)) > 0)
                    if (r == child) {
                        status = st;
                        done = 1;
                    }
                if (done) break;
            }
        }
    }
    drain(sock);
    reap_leftovers();
    drain(sock);
    if (keepdir[0]) keep_upper(keepdir);
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return 125;
}
