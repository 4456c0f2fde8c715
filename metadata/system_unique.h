#pragma once

// The system's identity ("unique": vendor, arch and model) as the arch and
// model checks read it. A boot start checks every package against it; while
// a SystemUniqueScope lives, those checks share one reading of the setting
// instead of reopening the configuration file several times per package.

#include <string>

namespace TAVOPackageTool {

class SystemUniqueScope {
  public:
    SystemUniqueScope();
    ~SystemUniqueScope();
    SystemUniqueScope(const SystemUniqueScope &) = delete;
    SystemUniqueScope &operator=(const SystemUniqueScope &) = delete;

  private:
    std::string unique_;
    const std::string *outer_;
};

}  // namespace TAVOPackageTool
