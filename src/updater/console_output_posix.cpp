/*
 * Picks standard output or standard error and flushes at once, leaving no text buffered.
 */
#include <iostream>

#include "console_output.h"

namespace updater {

void write_to_console(ConsoleStream stream, const std::string& text) {
  std::ostream& out = stream == ConsoleStream::output ? std::cout : std::cerr;
  out << text << std::flush;
}

}  // namespace updater
