#pragma once

// Loads of INFO that fill only some fields of the record. A dependency order
// reads every installed package's INFO but needs only the name and the
// dependencies; the rest of a record (texts, icons, the target volume) is
// most of the cost of a load. A listing shows no icon, and the three base64
// icons are most of the bytes of a typical INFO.

#include <string>

#include "tavopkg/package_info.h"

namespace TAVOPackageTool {

struct PackageListing;
struct ListingDraft;

enum class InfoFields {
    All,           // what PMSLoadPKGInfoFile fills
    Dependencies,  // package and install_dep_packages only
    AllButIcons,   // All but package_icon, package_icon_120 and package_icon_256
};

// PMSLoadPKGInfoFile, filling the fields named; a package loads (or fails, with the same log
// line) exactly as with a load of everything, so a listing of either kind has the same packages.
bool PMSLoadPKGInfoFields(const std::string &dir, PackageInfo &info, const char *lang,
                          InfoFields fields);

// A listing of the registry in the system language goes in three steps while its
// SystemLanguageScope has the listing index open (its entries stamped, each named by its place
// at): the packages the index holds unchanged (PMSFindListedPKGInfo one after another; a short
// listing takes them from the index at once, ListingIndex::findListings); the others
// read from their INFO, several at once, each thread in a SystemLanguageScope of its own, with
// the drafts of what the readings give the index (PMSLoadDraftedPKGInfo); and those drafts
// into the index, in the listing's order (PMSRecordListed). The same checks and the same
// records as PMSLoadPKGInfoFields, for All or AllButIcons.
bool PMSFindListedPKGInfo(size_t at, const std::string &dir, const std::string &name,
                          PackageInfo &info, InfoFields fields);
bool PMSLoadDraftedPKGInfo(const std::string &dir, const std::string &name, PackageInfo &info,
                           InfoFields fields, ListingDraft &draft);
void PMSRecordListed(size_t at, const std::string &name, ListingDraft &draft);
// The short listing's fields of a loaded record (moved out of it).
void PMSListingOf(PackageInfo &info, PackageListing &out);
// Whether name's enabled marker is there and its target leads to a directory, asked now.
void PMSListingStateOf(const std::string &name, PackageListing &out);

}  // namespace TAVOPackageTool
