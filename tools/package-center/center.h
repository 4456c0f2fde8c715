#pragma once

// The package center: a web page for a NAS's administrators, served on 127.0.0.1.

#include <string>

namespace tavocenter {

// Serves the page and its API on 127.0.0.1:port until the process is told to end. tool is the
// tavopkg program that runs the operations; clockFile, when not empty, the file whose number is
// the center's clock (for tests). The exit status.
int RunCenter(int port, const std::string &tool, const std::string &clockFile);

// Whether file may serve as the center's clock: a regular file of root's that only root may
// write; why not otherwise.
bool ClockFileUsable(const std::string &file, std::string &why);

}  // namespace tavocenter
