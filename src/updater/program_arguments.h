// The process's command-line arguments as UTF-8 text.
#pragma once

#include <string>
#include <vector>

namespace updater {

// Every argument after the program name, as UTF-8. On Windows they are read from the wide
// command line, since `argv` there is in the ANSI code page and may lose characters of a path.
std::vector<std::string> program_arguments(int argc, char** argv);

}  // namespace updater
