#pragma once

// What a package file may hold, and how its members are extracted as root; not exported.
//
// Every extraction keeps no owner and no mode bits of the archive beyond 0755 (no setuid,
// setgid or sticky bit, nothing writable by others); device, FIFO and socket members are
// refused, and so are links in the places whose files the library reads or runs as root:
// INFO, scripts/, conf/, WIZARD_UIFILES/, the icons, LICENSE, package.tgz and package.

#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace TAVOPackageTool {
namespace Archive {

// The tar command line that extracts members (all when empty) of archive into dir; gzip for
// a compressed archive (package.tgz).
std::vector<std::string> ExtractArgs(const std::string &archive, const std::string &dir,
                                     const std::vector<std::string> &members = {},
                                     bool gzip = false);

// One member header of a package file: its name as stored, kind, mode and where its data is.
struct Member {
    std::string name;  // as stored
    std::string path;  // as tar extracts it: no leading "/", "./" or "." parts
    char type = '0';   // '0' file, '1' hard link, '2' link, '3' '4' device, '5' folder, '6' FIFO
    unsigned mode = 0;
    uint64_t offset = 0;  // of its data in the file
    uint64_t size = 0;
    std::string link;  // of a link
};

// Reads the member headers of a package file before anything of it is extracted. False with
// why set when it is no tar archive, or holds a member refused above. members, when given,
// receives every member read (also those before a refusal).
// The tar reader shared with the signing tool refuses every header sequence that readers may
// read differently, and a member that leaves the package's folder or lies below a link.
bool CheckPackageFile(const std::string &path, std::string &why,
                      std::vector<Member> *members = nullptr);
// The same of a file open at fd, size bytes long.
bool CheckPackageFile(int fd, uint64_t size, std::string &why,
                      std::vector<Member> *members = nullptr);

// Reads the payload archive (size bytes at offset of the open package file) to its end without
// unpacking anything: false with why set when gzip or tar would fail on it (damaged, cut short,
// compressed twice, more than gzip data), when the tar reader refuses it, or when it holds a
// device or FIFO or a member that leaves its folder.
// tops, when given, receives the first part of every member's name (" (a file)" added for a
// file at the top).
bool CheckPayload(int fd, uint64_t offset, uint64_t size, std::string &why,
                  std::set<std::string> *tops = nullptr);

// Reads the payload archive as CheckPayload does, with the same refusals, and writes all of its
// tar data (inflated) to out as it goes, for tar's standard input: the payload is read once, and
// what tar unpacks is what was checked. A refusal stops the writing; outClosed tells whether out
// stopped taking the data first (tar ended). tops: as CheckPayload's.
bool StreamPayload(int fd, uint64_t offset, uint64_t size, int out, std::string &why,
                   bool &outClosed, std::set<std::string> *tops = nullptr);

// The names of wanted that an extraction from an archive of these members finds (a name is
// matched as stored; a directory's name also by the members below it), in wanted's order.
std::vector<std::string> MembersPresent(const std::vector<Member> &members,
                                        const std::vector<std::string> &wanted);

// The tar command line that extracts the tar data on its standard input (StreamPayload's) into
// dir and lists each member on its standard output as it goes, for CheckPayloadListing.
std::vector<std::string> PayloadExtractArgs(const std::string &dir);

// Refuses device and FIFO members (and kinds tar does not know) in what the extraction of
// PayloadExtractArgs listed. tar has made them by then: the caller extracts into a place no
// one else can reach and removes it on refusal.
bool CheckPayloadListing(const std::string &listing, std::string &why);

// After an extraction into dir: dir and every file and directory in it owned by this process's
// user and limited to 0755, no special file left, and (packageLayout) no link in the places named
// above. False with why set; a special file is removed.
bool SecureTree(const std::string &dir, bool packageLayout, std::string &why);

// Whether rel (a path inside an extracted package file) is one of the places that must hold
// no link.
bool IsLinkFreePlace(const std::string &rel);

}  // namespace Archive
}  // namespace TAVOPackageTool
