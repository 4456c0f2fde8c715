/*
 * Answers questions about groups and the domain from plain files: local groups from /etc/group,
 * the domain state from files in the state directory. The calls that return names gather them in a
 * vector, then refill the caller's list and return the count, or -1 on failure. Two further calls
 * append app privileges for a user or a group to a common log.
 */
#include "tavoplatform/user.h"

#include <errno.h>
#include <string.h>

#include <string>
#include <vector>

#include "internal.h"

using namespace tavoplat;

static const char kSrc[] = "user";

namespace {

// The members of group in /etc/group; false when the group has no entry or the file is unreadable.
bool groupMembers(const char *group, std::vector<std::string> &members) {
    members.clear();
    std::string data;
    if (!readFile("/etc/group", data)) return false;
    size_t pos = 0;
    while (pos < data.size()) {
        size_t nl = data.find('\n', pos);
        std::string line = data.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        pos = nl == std::string::npos ? data.size() : nl + 1;
        // name:password:gid:member,member
        size_t c1 = line.find(':');
        // The whole name must match: "admin" does not find the line of "administrators". A line
        // without a colon is skipped.
        if (c1 == std::string::npos || line.compare(0, c1, group) != 0 || c1 != strlen(group))
            continue;
        size_t c2 = line.find(':', c1 + 1);
        size_t c3 = c2 == std::string::npos ? c2 : line.find(':', c2 + 1);
        // The first line with this name decides; when it lacks fields, later lines are not tried.
        if (c3 == std::string::npos) return false;
        std::string list = line.substr(c3 + 1);
        size_t p = 0;
        // After the last name p is one past the end, which stops the loop. "a,,b" gives a and b;
        // an empty list gives no members but still counts as found.
        while (p <= list.size()) {
            size_t comma = list.find(',', p);
            if (comma == std::string::npos) comma = list.size();
            if (comma > p) members.push_back(list.substr(p, comma - p));
            p = comma + 1;
        }
        return true;
    }
    return false;
}

int fillList(PTLIBSZLIST *pList, const std::vector<std::string> &items) {
    TLIBCSzListRemoveAll(*pList);
    for (const auto &i : items)
        if (TLIBCSzListPush(pList, i.c_str()) < 0) return -1;
    return static_cast<int>(items.size());
}

// Records are one line each: names only need to be free of line breaks.
bool safeWord(const char *s) { return s && *s && !strpbrk(s, "\r\n"); }

}  // namespace

extern "C" {

int TLIBGroupIsAdminGroupMem(const char *user, int /*flags*/) {
    if (!user || !*user) return 0;
    std::vector<std::string> members;
    // An unreadable file or a missing group reads as "not a member", with no error set here. The
    // entry's member list decides; a user's primary group is not looked at.
    if (!groupMembers("administrators", members)) return 0;
    for (const auto &m : members)
        if (m == user) return 1;
    return 0;
}

int TAVOGroupListMember(const char *group, PTLIBSZLIST *pList) {
    // The list itself must already exist; the caller makes it.
    if (!group || !pList || !*pList) {
        setErr(kErrInvalid, kSrc, __LINE__);
        return -1;
    }
    std::vector<std::string> members;
    if (!groupMembers(group, members)) {
        setErr(kErrNotFound, kSrc, __LINE__);
        return -1;
    }
    return fillList(pList, members);
}

int TAVOGroupDomainAdminListGet(PTLIBSZLIST *pGroups, PTLIBSZLIST * /*pOther*/) {
    if (!pGroups || !*pGroups) {
        setErr(kErrInvalid, kSrc, __LINE__);
        return -1;
    }
    std::string data;
    if (!readFile(statePath("domain-admin-groups"), data)) {
        setErr(kErrNotFound, kSrc, __LINE__);
        return -1;
    }
    std::vector<std::string> groups;
    size_t pos = 0;
    while (pos < data.size()) {
        size_t nl = data.find('\n', pos);
        if (nl == std::string::npos) nl = data.size();
        std::string g = data.substr(pos, nl - pos);
        // Files with CRLF line ends read the same, and blank lines name no group.
        if (!g.empty() && g.back() == '\r') g.pop_back();
        if (!g.empty()) groups.push_back(g);
        pos = nl + 1;
    }
    return fillList(pGroups, groups);
}

// The file's presence decides; its content is not read.
int TAVOLDAPIsBinded(int /*flags*/) { return exists(statePath("ldap-suffix")) ? 1 : 0; }

int TAVOLDAPLoginSuffixGet(char *buf, int size) {
    if (!buf || size <= 0) {
        setErr(kErrInvalid, kSrc, __LINE__);
        return -1;
    }
    // From here on a failing call leaves an empty string in buf.
    buf[0] = '\0';
    std::string path = statePath("ldap-suffix");
    std::string data;
    // This read just tests that the file is readable; the text returned comes from firstLine().
    if (!readFile(path, data)) {
        setErr(kErrNotFound, kSrc, __LINE__);
        return -1;
    }
    std::string suffix = firstLine(path);
    // The NUL needs room too: a suffix of 10 characters takes a size of at least 11, and 10 is
    // returned.
    if (suffix.size() + 1 > static_cast<size_t>(size)) {
        setErr(kErrRange, kSrc, __LINE__);
        return -1;
    }
    memcpy(buf, suffix.c_str(), suffix.size() + 1);
    return static_cast<int>(suffix.size());
}

int TAVOWinsIsJoined(void) { return exists(statePath("domain-admin-groups")) ? 1 : 0; }

int TLIBAppPrivUserAddOne(const char *user, const char *app) {
    if (!safeWord(user) || !safeWord(app)) {
        setErr(kErrInvalid, kSrc, __LINE__);
        return -1;
    }
    // The first word tells user records from group records, as both kinds share the log.
    return appendRecord("app-privileges.log", std::string("user ") + user + " " + app) ? 0 : -1;
}

int TLIBAppPrivGroupAddOne(const char *group, const char *app) {
    if (!safeWord(group) || !safeWord(app)) {
        setErr(kErrInvalid, kSrc, __LINE__);
        return -1;
    }
    return appendRecord("app-privileges.log", std::string("group ") + group + " " + app) ? 0 : -1;
}
}
