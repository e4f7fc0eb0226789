// Text for the console: the usage message of a malformed command line and the version line.
#pragma once

#include <string>

namespace updater {

enum class ConsoleStream { output, error };

// Writes `text` (UTF-8) to the standard output or error stream. A Windows GUI program has none
// of its own, so there it goes to a handle that was handed over (a pipe or a file) or else to the
// console of the program that started the updater, when it has one; otherwise nowhere.
void write_to_console(ConsoleStream stream, const std::string& text);

}  // namespace updater
