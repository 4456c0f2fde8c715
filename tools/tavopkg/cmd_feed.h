#pragma once

// What feed and feed serve share: the layout of a feed folder, the place it is written through
// and the address it is tried at.

#include <cstdint>
#include <string>

namespace tavocli {

// A feed folder holds these and nothing else.
inline constexpr char kFeedFile[] = "feed.json";
inline constexpr char kFeedKeyring[] = "keyring.pem";
inline constexpr char kFeedPackages[] = "packages";
inline constexpr char kFeedThumbnails[] = "thumbnails";

// feed serve's port when none is given, and so the base URL of a feed made without one.
inline constexpr int kFeedServePort = 5088;

// A feed folder being written: a fresh private folder beside OUT (a name nobody can guess,
// mode 0700) that takes OUT's place whole when it is committed, or goes when it is not. Every
// file in it is made new (never through a link) and synced.
class FeedStage {
  public:
    FeedStage() = default;
    FeedStage(const FeedStage &) = delete;
    FeedStage &operator=(const FeedStage &) = delete;
    ~FeedStage();

    // Checks that OUT may be replaced (it is missing, an empty folder or a feed folder, and no
    // link) and makes the stage beside it; false with why.
    bool open(const std::string &out, std::string &why);
    // The stage's absolute path and its open folder.
    const std::string &path() const { return path_; }
    int fd() const { return fd_; }
    // A new folder in the stage (rel: a name, or a path below a folder made here).
    bool makeDir(const std::string &rel, std::string &why);
    // A new file rel of the stage holding data, mode 0644.
    bool writeFile(const std::string &rel, const std::string &data, std::string &why);
    // Copies what fd holds into the new file rel (mode 0600), hashing it on the way: md5
    // receives the MD5 in hexadecimal, size the bytes.
    bool copyIn(int fd, const std::string &rel, std::string &md5, uint64_t &size, std::string &why);
    // Removes the file or folder rel of the stage (links not followed).
    void remove(const std::string &rel);
    // Puts the stage in OUT's place: renamed to OUT, or exchanged with the OUT that stands
    // there, whose old feed is then removed. False with why, OUT as it was.
    bool commit(std::string &why);
    // The folder OUT as given, and where an old feed was left when it could not be removed.
    const std::string &out() const { return out_; }
    const std::string &leftOver() const { return leftOver_; }

  private:
    std::string out_;
    std::string parentPath_;  // OUT's folder, resolved
    std::string base_;        // OUT's own name in it
    std::string name_;        // the stage's name in it
    std::string path_;
    std::string leftOver_;
    int parent_ = -1;
    int fd_ = -1;
    bool committed_ = false;
};

// MD5 of the file at path in hexadecimal (size receives its bytes); empty when it cannot be
// read.
std::string FeedFileMd5(const std::string &path, uint64_t &size);
// MD5 of data in hexadecimal.
std::string FeedMd5Hex(const std::string &data);

}  // namespace tavocli
