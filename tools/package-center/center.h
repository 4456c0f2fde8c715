#pragma once

// The package center: a web page for a NAS's administrators, served on 127.0.0.1.

#include <string>

namespace tavocenter {

// Serves the page and its API on 127.0.0.1:port until the process is told to end.
// tool is the tavopkg program that runs the operations. The exit status.
int RunCenter(int port, const std::string &tool);

}  // namespace tavocenter
