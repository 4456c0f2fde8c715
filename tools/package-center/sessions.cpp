// Logins against the NAS's users, and the sessions they open.
//
// Every answer to a login costs the same work: a name without a usable hash is checked against
// a setting of the same kind as the users' own, so that the time of an answer does not tell
// which names exist. Failed logins back off per name typed and per client; a client that has
// logged in as a user before is not held back by others' failures on that name, so nobody can
// lock the owner out. Each user's sessions are capped on their own: one user's logins never end
// another user's session.

#include <crypt.h>
#include <shadow.h>
#include <tavoplatform/user.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "tools/package-center/center_internal.h"

namespace tavocenter {

namespace {

const char kCookie[] = "tpc_session";
const int64_t kSessionIdleSeconds = int64_t{8} * 3600;
const size_t kSessionsPerUser = 16;  // beyond them a user's oldest session ends
const int kUserFreeTries = 5;        // failures in a row before a name backs off
const int kClientFreeTries = 10;     // the same for a client, over all names it types
const int64_t kFirstBackOff = 15;    // seconds, doubled with every further failure
const int64_t kLongestBackOff = 900;
const size_t kMaxRecords = 4096;  // failure records kept; the stalest go first

// A user name of this NAS: what useradd takes, and the domain forms.
bool PlausibleName(const std::string &user) {
    if (user.empty() || user.size() > 64 || user[0] == '-') return false;
    for (unsigned char c : user)
        if (!(isalnum(c) || c == '.' || c == '_' || c == '-' || c == '@' || c == '$')) return false;
    return true;
}

// The hash of user in /etc/shadow; empty when there is none that can match.
std::string ShadowHash(const std::string &user) {
    static std::mutex shadowMutex;  // getspnam is not reentrant
    std::lock_guard<std::mutex> g(shadowMutex);
    const struct spwd *sp = getspnam(user.c_str());
    std::string hash = sp && sp->sp_pwdp ? sp->sp_pwdp : "";
    if (hash.empty() || hash[0] == '!' || hash[0] == '*') return "";
    return hash;
}

// A crypt setting of the same method and cost as the users' hashes: the first usable one in
// /etc/shadow without its hash part, or the system's default method.
std::string DummySetting() {
    std::string found;
    setspent();
    while (const struct spwd *sp = getspent()) {
        const std::string hash = sp->sp_pwdp ? sp->sp_pwdp : "";
        const size_t last = hash.rfind('$');
        if (hash.size() > 1 && hash[0] == '$' && last != std::string::npos && last > 0) {
            found = hash.substr(0, last);
            break;
        }
    }
    endspent();
    if (!found.empty()) return found;
    char out[CRYPT_GENSALT_OUTPUT_SIZE];
    return crypt_gensalt_rn(nullptr, 0, nullptr, 0, out, sizeof out) ? out : "$6$tavopkgcenter";
}

// The session id of a Cookie header: exactly our cookie's value.
std::string CookieId(const std::string &cookies) {
    const std::string prefix = std::string(kCookie) + "=";
    std::string id;
    size_t pos = 0;
    while (pos <= cookies.size()) {
        size_t end = cookies.find(';', pos);
        if (end == std::string::npos) end = cookies.size();
        std::string one = cookies.substr(pos, end - pos);
        while (!one.empty() && one[0] == ' ') one.erase(0, 1);
        if (one.compare(0, prefix.size(), prefix) == 0) id = one.substr(prefix.size());
        pos = end + 1;
    }
    return id;
}

int64_t BackOff(int failures, int freeTries) {
    const int over = std::min(failures - freeTries, 16);
    return std::min(kLongestBackOff, kFirstBackOff << std::max(0, over));
}

template <typename Map>
void Prune(Map &records, int64_t now) {
    if (records.size() < kMaxRecords) return;
    for (auto it = records.begin(); it != records.end();)
        it = it->second.until <= now ? records.erase(it) : std::next(it);
    while (records.size() >= kMaxRecords) {
        auto stalest = records.begin();
        for (auto it = records.begin(); it != records.end(); ++it)
            if (it->second.last < stalest->second.last) stalest = it;
        records.erase(stalest);
    }
}

}  // namespace

Logins::Logins(const Clock &clock) : clock_(clock), dummySetting_(DummySetting()) {}

bool Logins::checkPassword(const std::string &user, const std::string &password) {
    // A NUL would cut the password (or name) short where the C library reads it.
    const bool usable = PlausibleName(user) && password.find('\0') == std::string::npos;
    const std::string hash = usable ? ShadowHash(user) : "";
    struct crypt_data data;
    memset(&data, 0, sizeof data);
    const char *out =
        crypt_r(password.c_str(), hash.empty() ? dummySetting_.c_str() : hash.c_str(), &data);
    return !hash.empty() && out && out[0] != '*' && SameSecret(out, hash);
}

bool Logins::lockedOut(const std::string &user, Client client, int64_t now, int64_t &wait) {
    wait = 0;
    auto c = byClient_.find(client);
    if (c != byClient_.end() && c->second.until > now) wait = c->second.until - now;
    auto u = byUser_.find(user);
    if (u != byUser_.end() && u->second.until > now && !proven_.count({client, user}))
        wait = std::max(wait, u->second.until - now);
    return wait > 0;
}

void Logins::recordFailure(Attempts &a, int freeTries, int64_t now) {
    a.last = now;
    if (a.failures >= freeTries) a.until = now + BackOff(a.failures, freeTries);
}

Logins::Outcome Logins::login(const std::string &user, const std::string &password, Client client,
                              Session &s, int64_t &wait) {
    const int64_t now = clock_.now();
    {
        std::lock_guard<std::mutex> g(mutex_);
        if (lockedOut(user, client, now, wait)) return kBackOff;
        Prune(byUser_, now);
        Prune(byClient_, now);
        // Counted before the check: logins sent side by side cannot pass the limit.
        ++byUser_[user].failures;
        ++byClient_[client].failures;
    }
    const bool matches = checkPassword(user, password);
    std::lock_guard<std::mutex> g(mutex_);
    if (!matches) {
        recordFailure(byUser_[user], kUserFreeTries, now);
        recordFailure(byClient_[client], kClientFreeTries, now);
        return kWrong;
    }
    // A name under back-off stays so for the others until its time runs out.
    auto u = byUser_.find(user);
    if (u != byUser_.end() && u->second.until <= now) byUser_.erase(u);
    byClient_.erase(client);
    proven_.insert({client, user});
    s.user = user;
    s.admin = TLIBGroupIsAdminGroupMem(user.c_str(), 0) == 1;
    s.csrf = RandomToken();
    s.lastUse = now;
    s.serial = ++serial_;
    s.id = RandomToken();
    if (s.id.empty() || s.csrf.empty()) return kNoRandom;
    for (auto it = sessions_.begin(); it != sessions_.end();)
        it = now - it->second.lastUse > kSessionIdleSeconds ? sessions_.erase(it) : std::next(it);
    // Only the user's own oldest session makes room.
    for (;;) {
        auto oldest = sessions_.end();
        size_t count = 0;
        for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
            if (it->second.user != user) continue;
            ++count;
            if (oldest == sessions_.end() || it->second.lastUse < oldest->second.lastUse ||
                (it->second.lastUse == oldest->second.lastUse &&
                 it->second.serial < oldest->second.serial))
                oldest = it;
        }
        if (count < kSessionsPerUser) break;
        sessions_.erase(oldest);
    }
    sessions_[s.id] = s;
    return kIn;
}

bool Logins::find(const std::string &cookieHeader, Session &out) {
    const std::string id = CookieId(cookieHeader);
    const int64_t now = clock_.now();
    std::lock_guard<std::mutex> g(mutex_);
    auto it = id.empty() ? sessions_.end() : sessions_.find(id);
    if (it == sessions_.end()) return false;
    if (now - it->second.lastUse > kSessionIdleSeconds) {
        sessions_.erase(it);
        return false;
    }
    it->second.lastUse = std::max(it->second.lastUse, now);
    it->second.serial = ++serial_;
    out = it->second;
    return true;
}

void Logins::logout(const std::string &id) {
    std::lock_guard<std::mutex> g(mutex_);
    sessions_.erase(id);
}

std::string SessionCookie(const std::string &id) {
    return std::string(kCookie) + "=" + id + "; Path=/; HttpOnly; SameSite=Strict";
}

std::string ExpiredCookie() {
    return std::string(kCookie) + "=; Path=/; HttpOnly; SameSite=Strict; Max-Age=0";
}

}  // namespace tavocenter
