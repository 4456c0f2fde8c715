#pragma once

// The system language as the INFO loader reads it when no language is given.
// A listing loads every installed package's INFO; while a SystemLanguageScope
// lives, those loads share one reading of the setting instead of reopening
// the configuration file per package.

#include <string>

namespace TAVOPackageTool {

class SystemLanguageScope {
  public:
    SystemLanguageScope();
    ~SystemLanguageScope();
    SystemLanguageScope(const SystemLanguageScope &) = delete;
    SystemLanguageScope &operator=(const SystemLanguageScope &) = delete;

  private:
    std::string language_;
    const std::string *outer_;
};

// Copies the system language into buf (empty when it is not set).
void PMSReadSystemLanguage(char *buf, size_t size);

}  // namespace TAVOPackageTool
