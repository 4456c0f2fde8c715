#pragma once

// What the web desktop sees of a start or stop: notifications to the
// administrators and the desktop link of a package.

#include <string>
#include <vector>

namespace TAVOPackageTool {
namespace Service {

// Runs the desktop-notification program for the administrators with the message
// arguments (a message key and its parameters, or a finished text); waits, outcome ignored.
void notifyAdministrators(const std::vector<std::string> &message);

// "/bin/ln -sf target link"; the program's answer (-1 when it could not be run).
int linkDesktop(const std::string &target, const std::string &link);

}  // namespace Service
}  // namespace TAVOPackageTool
