// Where the usage message of a malformed command line goes.
#pragma once

#include <string>

namespace updater {

// Writes `text` (UTF-8) to the standard error stream. A Windows GUI program has none of its own,
// so there it goes to the console of the program that started the updater, when it has one, or
// to a standard error handle that was handed over (a pipe or a file); otherwise nowhere.
void show_usage(const std::string& text);

}  // namespace updater
