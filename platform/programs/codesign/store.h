#pragma once

// The key store of the simulated NAS: the system's own publisher, other known publishers, the
// publishers that feed keyrings bring, and the revocation list.

#include <cstdint>
#include <string>
#include <vector>

namespace codesign {

extern const char kStoreDir[];  // "/var/tavo/platform/codesign/store"

struct Key {
    std::string name;
    std::string kind;  // "system", "known" or "feed"
    std::string feed;  // the feed's URL, for kind "feed"
    std::string id;    // hex SHA-256 of the public key
    std::string algorithm;
    std::string publicPem;
    int64_t created = 0;
    int64_t expires = 0;  // seconds; 0 never
    bool hasPrivate = false;
};

struct Revocation {
    std::string id;
    std::string name;
    int64_t at = 0;
};

// An open store directory; every file of it is opened relative to it, without following links.
class Store {
  public:
    Store() = default;
    Store(const Store &) = delete;
    Store &operator=(const Store &) = delete;
    ~Store();

    // Opens the store; with create, makes it when missing. Answers false with why when it is
    // missing (absent set) or refused (owner, mode, unreadable).
    bool open(bool create, bool &absent, std::string &why);
    // Takes the store's lock for a change; held until destruction.
    bool lock(std::string &why);
    // Reads keys.json; false with why when it is refused or does not parse.
    bool load(std::string &why);
    // Writes keys.json atomically.
    bool save(std::string &why);

    bool readPrivate(const std::string &id, std::string &pem, std::string &why);
    bool writePrivate(const std::string &id, const std::string &pem, std::string &why);

    std::vector<Key> keys;
    std::vector<Revocation> revoked;

  private:
    int dir_ = -1;
    int lock_ = -1;
};

// Reads exactly out.size() bytes from fd into out, again after EINTR.
bool ReadExactly(int fd, std::string &out);
bool IsRevoked(const Store &store, const std::string &id);
bool IsExpired(const Key &key, int64_t now);

}  // namespace codesign
