#pragma once

// The system language as the INFO loader reads it when no language is given.
// A listing loads every installed package's INFO; while a SystemLanguageScope
// lives, those loads share one reading of the setting instead of reopening
// the configuration file per package.

#include <memory>
#include <string>

#include "metadata/info_fields.h"

namespace TAVOPackageTool {

struct InfoKeyRequest;

// Also keeps the keys those loads ask of each INFO, made once for the scope.
class SystemLanguageScope {
  public:
    SystemLanguageScope();
    ~SystemLanguageScope();
    SystemLanguageScope(const SystemLanguageScope &) = delete;
    SystemLanguageScope &operator=(const SystemLanguageScope &) = delete;

    // The keys a load of fields in the scope's language asks.
    InfoKeyRequest &request(InfoFields fields);

  private:
    friend void PMSReadSystemLanguage(char *buf, size_t size);
    std::string language_;
    SystemLanguageScope *outer_;
    std::unique_ptr<InfoKeyRequest> requests_[2];  // InfoFields::All, InfoFields::Dependencies
};

// Copies the system language into buf (empty when it is not set).
void PMSReadSystemLanguage(char *buf, size_t size);

}  // namespace TAVOPackageTool
