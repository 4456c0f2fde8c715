// try --keep DIR: what the simulated NAS changed goes into a folder the caller alone controls.
// The folder is opened once, through no link, and written through that descriptor: a link
// planted later, or the folder moved away, cannot send the copy elsewhere.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tools/tavopkg/try.h"

namespace tavocli {
namespace trying {

namespace {

std::vector<std::string> Components(const std::string &path) {
    std::vector<std::string> out;
    size_t at = 0;
    while (at <= path.size()) {
        size_t slash = path.find('/', at);
        if (slash == std::string::npos) slash = path.size();
        const std::string c = path.substr(at, slash - at);
        if (!c.empty() && c != ".") out.push_back(c);
        at = slash + 1;
    }
    return out;
}

bool IsLinkAt(int dir, const std::string &name) {
    struct stat st;
    return fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

bool IsEmptyDir(int fd) {
    const int dup = openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dup < 0) return false;
    DIR *d = fdopendir(dup);
    if (!d) {
        close(dup);
        return false;
    }
    bool empty = true;
    while (struct dirent *e = readdir(d))
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) empty = false;
    closedir(d);
    return empty;
}

// Takes the setuid and setgid bits off every regular file below dir (a folder only the caller
// may enter while this runs): a program the package made set-id root in its own machine would
// run as root here for whoever starts it.
bool DropSetIds(int dir) {
    const int dup = openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dup < 0) return false;
    DIR *d = fdopendir(dup);
    if (!d) {
        close(dup);
        return false;
    }
    bool ok = true;
    while (struct dirent *e = readdir(d)) {
        if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
        struct stat st;
        if (fstatat(dup, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            ok = false;
        } else if (S_ISREG(st.st_mode) && (st.st_mode & (S_ISUID | S_ISGID))) {
            ok = fchmodat(dup, e->d_name, st.st_mode & 0777, 0) == 0 && ok;
        } else if (S_ISDIR(st.st_mode)) {
            const int sub = openat(dup, e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            ok = sub >= 0 && DropSetIds(sub) && ok;
            if (sub >= 0) close(sub);
        }
    }
    closedir(d);
    return ok;
}

}  // namespace

KeepDir::~KeepDir() {
    if (fd_ >= 0) close(fd_);
}

bool KeepDir::open(const std::string &given, std::string &error) {
    path_ = given;
    const std::string shown = "--keep " + given + ": ";
    const std::string path = Absolute(given);
    const std::vector<std::string> parts = Components(path);
    if (parts.empty()) {
        error = shown + "name a new folder, or an empty one of yours";
        return false;
    }
    int dir = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    std::string reached;
    for (size_t i = 0; dir >= 0 && i + 1 < parts.size(); ++i) {
        reached += "/" + parts[i];
        const int next =
            openat(dir, parts[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0) {
            error = shown + (IsLinkAt(dir, parts[i]) ? reached +
                                                           " is a link; name a folder "
                                                           "that is reached through none"
                                                     : reached + ": " + strerror(errno));
            close(dir);
            return false;
        }
        close(dir);
        dir = next;
    }
    if (dir < 0) {
        error = shown + strerror(errno);
        return false;
    }
    const std::string &last = parts.back();
    const bool made = last != ".." && mkdirat(dir, last.c_str(), 0700) == 0;
    if (!made && errno != EEXIST && last != "..") {
        error = shown + strerror(errno);
        close(dir);
        return false;
    }
    fd_ = openat(dir, last.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd_ < 0) {
        error = shown + (IsLinkAt(dir, last) ? "it is a link; name a folder that is reached "
                                               "through none"
                                             : std::string(strerror(errno)));
        close(dir);
        return false;
    }
    close(dir);
    // A folder others may write in could gain a link before the copy reaches it.
    struct stat st;
    if (fstat(fd_, &st) != 0) {
        error = shown + strerror(errno);
    } else if (st.st_uid != geteuid()) {
        error = shown + "the folder is owned by uid " + std::to_string(st.st_uid) +
                ", not by the caller (uid " + std::to_string(geteuid()) +
                "); name a new folder, or an empty one of yours";
    } else if (st.st_mode & 022) {
        error = shown +
                "others may write in the folder; name a new folder, or an empty one "
                "that only you may write in";
    } else if (!IsEmptyDir(fd_)) {
        error = shown + "the folder is not empty; name a new folder, or an empty one of yours";
    } else {
        return true;
    }
    close(fd_);
    fd_ = -1;
    return false;
}

bool KeepDir::fill(const std::string &from, std::string &error) const {
    // The folder is the caller's alone until the copy holds no set-id program; its own mode
    // is the caller's, not that of the machine's root.
    struct stat own;
    if (fstat(fd_, &own) != 0 || fchmod(fd_, 0700) != 0) {
        error = "cannot close " + path_ + " to others during the copy: " + strerror(errno);
        return false;
    }
    std::vector<std::string> args = {"cp", "-a", "--no-preserve=xattr", "--"};
    if (DIR *d = opendir(from.c_str())) {
        while (struct dirent *e = readdir(d))
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
                args.push_back(from + "/" + e->d_name);
        closedir(d);
    }
    args.push_back(".");
    bool ok = true;
    if (args.size() > 5) {
        std::vector<char *> argv;
        argv.reserve(args.size() + 1);
        for (std::string &a : args) argv.push_back(&a[0]);
        argv.push_back(nullptr);
        const pid_t pid = fork();
        if (pid == 0) {
            // "." is the folder opened above, wherever its name now leads. No extended
            // attribute comes along: a file capability is root's power too.
            if (fchdir(fd_) != 0) _exit(126);
            execv("/bin/cp", argv.data());
            _exit(127);
        }
        int st = 0;
        ok = pid > 0 && waitpid(pid, &st, 0) == pid && WIFEXITED(st) && WEXITSTATUS(st) == 0;
    }
    const bool dropped = DropSetIds(fd_);
    if (!dropped) {
        // a program that may still be set-id stays where only the caller reaches it
        error = "could not take the setuid and setgid bits off everything kept in " + path_ +
                "; it stays open to you alone";
        return false;
    }
    if (fchmod(fd_, own.st_mode & 07777) != 0) {
        error = "cannot give " + path_ + " its own mode back: " + strerror(errno) +
                "; it stays open to you alone";
        return false;
    }
    if (!ok) {
        error = "could not copy all of the simulated NAS's changes into " + path_;
        return false;
    }
    return true;
}

}  // namespace trying
}  // namespace tavocli
