#pragma once

// The system language as the INFO loader reads it when no language is given.
// A listing loads every installed package's INFO; while a SystemLanguageScope
// lives, those loads share one reading of the setting instead of reopening
// the configuration file per package.

#include <memory>
#include <string>
#include <vector>

#include "metadata/info_fields.h"
#include "util/raii.h"

namespace TAVOPackageTool {

struct InfoKeyRequest;
class ListingIndex;

// Also keeps the keys those loads ask of each INFO, made once for the scope.
class SystemLanguageScope {
  public:
    SystemLanguageScope();
    ~SystemLanguageScope();
    SystemLanguageScope(const SystemLanguageScope &) = delete;
    SystemLanguageScope &operator=(const SystemLanguageScope &) = delete;

    // The keys a load of fields in the scope's language asks.
    InfoKeyRequest &request(InfoFields fields);
    // The registry directory, opened once for the scope (-1 when it could not be).
    int registryFd() const { return registry_.get(); }
    // The listing index of the registry, for a listing of every field in the scope's language
    // (PMSLoadListedPKGInfo); closed by closeListingIndex, which writes it when it was stale.
    // Opened before the registry is read: the stats of the packages it holds begin at once
    // (for a short listing, its lookups too).
    void openListingIndex(bool shortListing = false);
    ListingIndex *listingIndex() const { return index_.get(); }
    // The stats of the listing's packages, taken at once before the first is looked up.
    void stampListing(const std::vector<std::string> &names);
    void closeListingIndex();

  private:
    friend void PMSReadSystemLanguage(char *buf, size_t size);

    // The registry directory of the innermost live scope of this thread; -1 for none.
    int PMSScopeRegistryFd();
    std::string language_;
    SystemLanguageScope *outer_;
    std::unique_ptr<InfoKeyRequest> requests_[3];  // by InfoFields
    Util::Fd registry_;
    std::unique_ptr<ListingIndex> index_;
};

// Copies the system language into buf (empty when it is not set).
void PMSReadSystemLanguage(char *buf, size_t size);

// The registry directory of the innermost live scope of this thread; -1 for none.
int PMSScopeRegistryFd();

}  // namespace TAVOPackageTool
